// WaylandClipboard: the Clipboard over the wl-clipboard tools. Every
// operation runs `wl-paste` or `wl-copy` afresh (looked up on PATH each
// time); their own messages reach the user only in errors (a failed
// `wl-copy`, a watch that ended).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clipboard/clipboard.hpp"
#include "os/process.hpp"

namespace vup::clipboard {

// How long one `wl-paste` may take before it is killed.
inline constexpr std::chrono::milliseconds kWaylandReadTimeout{5000};
// The MIME type a password manager adds to mark a secret.
inline constexpr const char* kPasswordHintType = "x-kde-passwordManagerHint";

// The watch's signal program: `vup __watch-signal TOKEN`, with the same
// TOKEN (fresh and random for each watch) in the environment variable
// kWatchSignalEnv. It reads its standard input (the offered data) to the
// end, prints one line and exits. The line is the value of CLIPBOARD_STATE
// when wl-paste sets it (wl-clipboard 2.2 and later: "data", "nil",
// "clear", "sensitive"), else "x". Draining the input matters: a copying
// client whose data is not read dies of SIGPIPE and leaves the clipboard
// empty. Neither the argument nor the variable alone is enough, so no
// environment a user sets (nor a stray argument) turns a vup command into
// the signal program.
inline constexpr const char* kWatchSignalEnv = "VUP_WATCH_SIGNAL";
inline constexpr const char* kWatchSignalArg = "__watch-signal";

// True when `argv` (of main) asks for the signal program: exactly
// `kWatchSignalArg TOKEN`, with TOKEN the value of kWatchSignalEnv, of at
// least 16 characters.
bool IsWatchSignalCall(int argc, char** argv);

// The signal program; ends the process with status 0. main calls it before
// anything else of vup runs (configuration, history, clipboard).
[[noreturn]] void RunWatchSignal();

// A fresh token for one watch: 32 random hexadecimal digits.
std::string NewWatchToken();

// The line the signal program prints for a CLIPBOARD_STATE value (null: unset).
std::string WatchSignalLine(const char* clipboardState);

// True when a line of the watch's output marks the change as one not to
// record (a clipboard state of "sensitive").
bool WatchLineIsSensitive(std::string_view line);

// Of the MIME types an offer lists (one a line, as `wl-paste --list-types`
// prints them), the text type to read it as, most exact first:
// text/plain;charset=utf-8, UTF8_STRING, text/plain, TEXT, STRING, then any
// other text/plain;charset=... Nothing when no text is offered (an image
// alone) or when the offer carries the password hint.
std::optional<std::string> PickTextType(std::string_view typeList);

class WaylandClipboard : public Clipboard {
 public:
  // `wl-paste --no-newline`, byte for byte. Never fails: a failing, missing
  // or hanging (killed after kWaylandReadTimeout) tool gives the empty text.
  Result<std::string> Read() override;
  // `wl-paste --watch <signal program>` (the watch options' signalProgram
  // in its signal mode, or `wc -c` when none is set); after each
  // signal the offer's types are listed and, when a text type is offered,
  // the clipboard is read afresh as that type and a non-empty text is handed
  // over, unless the offer carries the password hint or the watch called it
  // sensitive. One thread is the stream's only sender and closes it
  // when the watcher ends; cancelling `ctx` kills the watcher, and so does
  // the end of this process, however it ends. A watcher that ends by itself
  // is reported to onEnded with its exit and its own first message.
  std::shared_ptr<TextStream> Watch(const core::Context& ctx) override;
  // `wl-copy` fed with `content`; the run's error ("exit status 1", ...),
  // followed by wl-copy's own first message when it printed one.
  Status Write(const std::string& content) override;
  // `wl-copy --foreground` fed with `content`, kept as this backend's child.
  Status Offer(const std::string& content) override;

 private:
  std::unique_ptr<os::Command> offer_;
  WatchTasks tasks_;
};

// Fails with the lookup error of `wl-paste`, then of `wl-copy`, followed by
// the Debian package that provides them.
Result<std::unique_ptr<WaylandClipboard>> NewWayland();

}  // namespace vup::clipboard
