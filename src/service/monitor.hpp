// Monitor: the long-running loop that turns clipboard changes into history
// entries.
//
// Run() registers SIGINT and SIGTERM, starts the signal task, prints the
// banner, starts the backend's watch and then stores every text that the
// backend reports through handleChange, until the first signal or the end of
// the backend's stream.
//
// Thread contract: Run's own thread is the only one that calls handleChange
// and so the only user of the Database. The signal task touches only the
// signal stream and the cancellation context; the backend's watch work is the
// only sender on the change stream.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clipboard/clipboard.hpp"
#include "config/config.hpp"
#include "database/database.hpp"
#include "platform/error.hpp"

namespace vup::service {

class Monitor {
 public:
  // `cfg` and `db` are borrowed and must outlive the monitor.
  Monitor(const config::Config& cfg, database::Database& db,
          std::unique_ptr<clipboard::Clipboard> clipboard);

  // Blocks until the first SIGINT or SIGTERM ("\nShutting down..." is then
  // printed) or until the backend closes its stream, and returns success.
  // An error only when the signals cannot be registered.
  Status Run();

  // Stores `content` unless it is empty, longer than MaxEntrySize (when that
  // is > 0) or equal to the newest entry of the history file as it is now,
  // and prints "Added [ID]: preview". Returns the store's error unchanged.
  Status handleChange(const std::string& content);

 private:
  const config::Config& cfg_;
  database::Database& db_;
  std::unique_ptr<clipboard::Clipboard> clipboard_;
};

// Picks and initializes the backend. A test seam: the default is clipboard::New.
using ClipboardFactory = std::function<Result<std::unique_ptr<clipboard::Clipboard>>()>;

// A monitor over `cfg`, `db` and the backend from `newClipboard`; the
// backend's error comes back as "failed to initialize clipboard: <error>",
// with the backend's error as its cause.
Result<std::unique_ptr<Monitor>> NewMonitor(const config::Config& cfg, database::Database& db,
                                            const ClipboardFactory& newClipboard = clipboard::New);

// The one-line form of a preview: line feed -> space, carriage return
// removed, every other byte unchanged.
std::string replaceNewlines(std::string_view s);

}  // namespace vup::service
