// Clipboard: the one interface through which vup reaches the desktop's text
// clipboard, and New(), which picks the backend for this desktop.
//
// Texts are byte strings, passed unchanged. Watch starts the backend's own
// background work and returns at once; that work is the only sender on the
// returned stream and closes it when it stops, on every way out. Cancelling
// the context stops it; so does destroying the backend, which waits for the
// work of all its watches to end (their streams are then closed).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "core/stream.hpp"

namespace vup::clipboard {

using TextStream = core::Stream<std::string>;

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
  // Called from the watch's task when a text was not reported because it
  // is longer than maxText (its reading was given up there).
  std::function<void()> onTooLong;
  // Called from the watch's task when the watch ends without being
  // cancelled, with what is known of why ("exit status 1: Failed to connect
  // to a Wayland server"); empty when nothing is.
  std::function<void(const std::string& why)> onEnded;
  // An empty text is sent when the owner of the text last handed over goes
  // away with it: X11, its window or its connection is gone (XFixes events
  // only); Wayland, the clipboard became empty (wl-clipboard 2.2 and later
  // say so; before, the clipboard is asked once a second while it holds a
  // text handed over). Never for an owner that cleared the clipboard on
  // purpose where the protocol tells (X11: it gave the selection to no one;
  // Wayland: a state of "clear"), nor for a text not handed over (a secret,
  // one over maxText). For the monitor's keepClipboard.
  bool reportEmptied = false;
  // The vup binary, which the Wayland watch runs for each change in its
  // signal mode (wayland.hpp). Empty: a plain `wc -c` is run instead, which
  // tells changes but not the clipboard's state. Never the running program
  // unless it is vup: the watch starts whatever it names for every change.
  std::string signalProgram;
};

// The background tasks of one backend's watches. Each task is a
// std::jthread that runs `body(ctx, out)` with a context cancelled when the
// caller's context is, or when the task is asked to stop; the task then
// closes `out`, its stream, of which the body is the only sender. Destroying
// the set stops every task and joins it. The body must not use the backend
// object itself (it may be running while the backend is being destroyed).
class WatchTasks {
 public:
  using Body = std::function<void(const core::Context& ctx, TextStream& out)>;

  std::shared_ptr<TextStream> Start(const core::Context& ctx, Body body) {
    auto out = std::make_shared<TextStream>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    // Tasks that have ended are only being left: joining them is immediate.
    std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
    tasks_.push_back(Task{done, std::jthread([out, ctx, done, body = std::move(body)](std::stop_token stop) {
                            core::Context inner;
                            std::stop_callback byCaller(ctx.Token(), [&inner] { inner.Cancel(); });
                            std::stop_callback byOwner(stop, [&inner] { inner.Cancel(); });
                            body(inner, *out);
                            out->Close();
                            done->store(true);
                          })});
    return out;
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;  // last: destroyed (stopped and joined) first
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Result<std::string> Read() = 0;
  virtual std::shared_ptr<TextStream> Watch(const core::Context& ctx) = 0;
  virtual Status Write(const std::string& content) = 0;
  // Puts `content` on the clipboard again as this process's own offer, for
  // the monitor once the owner of a recorded text has gone: as Write for
  // X11 (a detached serving process); for Wayland a `wl-copy --foreground`
  // that the backend started and ends (at the next Offer or when the
  // backend is destroyed; it ends by itself when another client copies).
  virtual Status Offer(const std::string& content) { return Write(content); }
  // How a write reached a clipboard that is not the display's, for the
  // confirmation ("OSC 52"); empty for the display's own clipboard.
  virtual std::string Delivery() const { return {}; }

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

// The backend the copy commands write with. `osc52` (the "clipboard"
// setting "osc52", or the --osc52 flag): the terminal's clipboard
// (osc52.hpp), or its error when there is no controlling terminal.
// Otherwise the terminal's clipboard where no display is reachable but a
// terminal is, in an SSH session (SSH_CONNECTION or SSH_TTY set): neither
// display variable set, or DISPLAY naming an X server that does not open (a
// stale forwarding). Everywhere else, and without a terminal, what New()
// gives, its error unchanged. The monitor never writes through this: it
// watches the display's clipboard through New().
Result<std::unique_ptr<Clipboard>> NewForCopy(bool osc52);

}  // namespace vup::clipboard
