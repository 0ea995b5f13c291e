// Clipboard: the one interface through which vup reaches the desktop's text
// clipboard, and New(), which picks the backend for this desktop.
//
// Texts are byte strings, passed unchanged. Watch starts the backend's own
// background work and returns at once; that work is the only sender on the
// returned stream and closes it when it stops, on every way out. Cancelling
// the context stops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "platform/stream.hpp"

namespace vup::clipboard {

using TextStream = platform::Stream<std::string>;

// What a watch's owner asks of the watches it starts afterwards.
struct WatchOptions {
  // Called from the watch's own task once it really watches: the X11
  // connection is open and the present text read; `wl-paste --watch` has
  // signalled its start. Called at most once per watch.
  std::function<void()> onWatching;
  // A text longer than this is not reported (0: no limit beyond the
  // backend's own). Backends that read in pieces stop reading there, so a
  // text that could never be stored costs no more memory than this.
  size_t maxText = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Result<std::string> Read() = 0;
  virtual std::shared_ptr<TextStream> Watch(const platform::Context& ctx) = 0;
  virtual Status Write(const std::string& content) = 0;

  // Applies to the watches started after the call.
  void SetWatchOptions(WatchOptions options) { watchOptions_ = std::move(options); }

 protected:
  WatchOptions watchOptions_;
};

enum DisplayServer : int64_t {
  DisplayServerUnknown = 0,
  DisplayServerX11 = 1,
  DisplayServerWayland = 2,
};

// WAYLAND_DISPLAY non-empty: Wayland; else DISPLAY non-empty: X11; else Unknown.
DisplayServer Detect();

// The backend for Detect(): Wayland, else X11 (also for Unknown). The
// constructor's error is passed up unchanged; there is no fallback.
Result<std::unique_ptr<Clipboard>> New();

}  // namespace vup::clipboard
