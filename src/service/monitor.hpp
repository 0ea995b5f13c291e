// Monitor: the long-running loop that turns clipboard changes into history
// entries.
//
// Run() registers SIGINT and SIGTERM, starts the signal task, prints the
// banner, starts the backend's watch and then stores every text that the
// backend reports through handleChange, until the first signal.
//
// A watch that ends without being cancelled (the watcher died, the X server
// went away, the compositor offers no clipboard protocol) is restarted after
// a pause that doubles from 1 s up to 30 s, with one line on standard error
// for each restart. After 5 restarts in a row whose watches each lasted less
// than 10 s, Run gives up with an error that says what failed.
//
// Thread contract: Run's own thread is the only one that calls handleChange
// and so the only user of the Database. The signal task touches only the
// signal stream and the cancellation context; the backend's watch work is the
// only sender on the change stream.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "clipboard/clipboard.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "database/database.hpp"
#include "service/state.hpp"

namespace vup::service {

// When and how often a watch that ended by itself is started again.
struct RestartPolicy {
  std::chrono::milliseconds firstPause{1000};  // doubled after every restart
  std::chrono::milliseconds maxPause{30000};
  std::chrono::milliseconds healthy{10000};  // a watch that lasted this long resets the count
  int maxQuickRestarts = 5;
};

class Monitor {
 public:
  // `cfg` and `db` are borrowed and must outlive the monitor. `server` names
  // the kind of backend for the error texts.
  Monitor(const config::Config& cfg, database::Database& db, std::unique_ptr<clipboard::Clipboard> clipboard,
          clipboard::DisplayServer server = clipboard::DisplayServerUnknown, RestartPolicy restart = {});

  // Blocks until the first SIGINT or SIGTERM ("\nShutting down..." is then
  // printed) and returns success. Fails when the signals cannot be
  // registered, or when the watch keeps ending by itself (see above).
  Status Run();

  // Stores `content` unless it is empty, recording is paused, it is longer
  // than MaxEntrySize (when that is > 0) or than a history line can hold,
  // or it is equal to the newest entry of the history file as it is now,
  // and prints "Added [ID]: preview". A text left out for its size gets one
  // line on standard error with its size and the reason, never its content;
  // a paused monitor drops texts without a line. A "skip-next" mark of the
  // pause file takes the next text that would be stored (one line says so).
  // Returns the store's error unchanged.
  Status handleChange(const std::string& content);

  // Called once, from the backend's watch task, when the first watch really
  // watches (the daemon's readiness signal).
  void SetOnReady(std::function<void()> onReady) { onReady_ = std::move(onReady); }

  // The pause file (service/pause.hpp) that handleChange reads before it
  // stores a text; none: never paused. A file that cannot be read counts as
  // a pause.
  void SetPauseFile(std::string path) { pauseFile_ = std::move(path); }

  // The program that the Wayland watch runs for each change (see
  // clipboard::WatchOptions::signalProgram): the vup binary.
  void SetWatchSignalProgram(std::string path) { signalProgram_ = std::move(path); }

  // Where handleChange notes each text it stores or lets go unstored for a
  // reason other than being empty or a repeat (borrowed; may be null).
  void SetState(StateRecorder* state) { state_ = state; }

  // A synced history: each text recorded carries the identity
  // `newIdentity` gives, and `recorded` gets the entry once it is stored.
  // `storeLock` (may be null; must outlive the monitor) is held around
  // every use of the store, which the sync's import thread shares.
  void SetSync(std::function<std::string()> newIdentity, std::function<void(const database::Entry&)> recorded,
               std::mutex* storeLock = nullptr) {
    newSyncIdentity_ = std::move(newIdentity);
    syncRecorded_ = std::move(recorded);
    storeLock_ = storeLock;
  }

  // keepClipboard: the clipboard was emptied by its owner going away (the
  // watch's empty text). When the text it held is the one handleChange last
  // saw and recorded (or found as the newest entry), it is still the newest
  // entry of the history file, and recording is not paused, the backend
  // offers it again (Clipboard::Offer) and "Kept on the clipboard [ID]:
  // preview" is printed. Once per text: an emptying after vup's own offer
  // does nothing until another text comes.
  void offerAgain();

  // The longest text worth reading from the clipboard: one whose history line
  // would reach the store's line limit can never be stored, nor one longer
  // than MaxEntrySize when that is set.
  size_t maxStorableText() const;

 private:
  const config::Config& cfg_;
  database::Database& db_;
  std::mutex* storeLock_ = nullptr;
  std::unique_ptr<clipboard::Clipboard> clipboard_;
  clipboard::DisplayServer server_;
  RestartPolicy restart_;
  std::function<void()> onReady_;
  std::string pauseFile_;
  std::string signalProgram_;
  StateRecorder* state_ = nullptr;
  std::function<std::string()> newSyncIdentity_;
  std::function<void(const database::Entry&)> syncRecorded_;
  // keepClipboard: the text last seen, when it was recorded or was the
  // newest entry; and whether it was offered again already.
  std::optional<std::string> held_;
  bool offeredAgain_ = false;
};

// Picks and initializes the backend. A test seam: the default is clipboard::New.
using ClipboardFactory = std::function<Result<std::unique_ptr<clipboard::Clipboard>>()>;

// A monitor over `cfg`, `db` and the backend from `newClipboard` (for the
// display server that clipboard::Detect names); the
// backend's error comes back as "failed to initialize clipboard: <error>",
// with the backend's error as its cause.
Result<std::unique_ptr<Monitor>> NewMonitor(const config::Config& cfg, database::Database& db,
                                            const ClipboardFactory& newClipboard = clipboard::New);

}  // namespace vup::service
