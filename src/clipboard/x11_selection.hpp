// The X11 clipboard layer: the CLIPBOARD selection through Xlib, which is
// loaded at run time with dlopen ("libX11.so.6", then "libX11.so"), so vup
// runs without libX11 as long as it never needs X11. libXfixes is loaded the
// same way for change notifications; without it the watch polls once a
// second.
//
// Texts travel as the UTF8_STRING target. Large texts go both ways with the
// INCR protocol of the ICCCM. Every wait for another client is bounded, so
// an owner that never answers cannot hang vup.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "clipboard/clipboard.hpp"
#include "core/error.hpp"
#include "core/stream.hpp"

namespace vup::clipboard::x11 {

// How long a read waits for each answer of the selection's owner.
inline constexpr std::chrono::milliseconds kReadTimeout{5000};

// How long a new connection waits for the X server's answer: a server that
// accepts connections but does not answer them (a stopped one) fails the
// initialisation after this long, and a process serving a copy gives up.
inline constexpr std::chrono::milliseconds kAnswerTimeout{3000};

// The target a password manager adds to mark a secret.
inline constexpr const char* kPasswordHintTarget = "x-kde-passwordManagerHint";

// Loads Xlib and checks that the display named by DISPLAY opens. Done once
// per process; later calls return the first outcome. The error's text is the
// long "clipboard unavailable: Failed to initialize the X11 display, ..."
// message; when libX11 itself cannot be loaded, a line naming the Debian
// package follows it. A server that does not answer within kAnswerTimeout
// gives "clipboard unavailable: the X display \":5\" does not answer
// (waited 3 s)" instead. The display is opened in a child process, which is
// killed and reaped when it waits longer.
Status Init();

struct Reading {
  std::optional<std::string> text;  // nothing: no owner, a refusal, or a failure
  bool sensitive = false;  // the owner marked it as a password, or its targets could not be read whole
  bool tooLong = false;    // longer than the limit: reading stopped there
};

// Reads CLIPBOARD as UTF8_STRING on a connection of its own. With
// `checkHint`, the owner's TARGETS are asked first and a text marked with
// the password hint is not converted (sensitive is set instead); so is a
// text whose TARGETS cannot be read whole (more than 64 KiB, no answer, not
// a list of atoms), which may hide the hint. With a
// `maxText` above 0, a text longer than that is not read to its end: the
// reading stops (an INCR transfer is abandoned) once the limit is passed, and
// tooLong is set instead of text.
Reading ReadText(bool checkHint = false, std::chrono::milliseconds timeout = kReadTimeout,
                 size_t maxText = 0);

// Puts `text` on CLIPBOARD. A detached serving process (own session, standard
// streams on the null device) takes ownership and serves the text until
// another client takes the selection; WriteText returns once ownership is
// confirmed. Fails when no display opens, the UTF8_STRING atom cannot be
// had, or ownership is refused; the error names the cause.
Status WriteText(const std::string& text);

enum class WatchMode { kAuto, kPoll };

// Watches CLIPBOARD on one connection, on the calling thread: the text
// present at the start and that of each later copy, when it is non-empty
// and not marked as a password, is sent on `out`, of which the caller is
// the only sender. A copy of the same text again is reported too (whether
// it adds an entry is the history's rule). kAuto uses XFixes owner-change
// events when libXfixes is there, each change of owner being a copy, and
// falls back to a 1-second poll, which sees a copy as a text or an owner
// other than the last poll's. Returns when `ctx`
// is cancelled, a send is refused, or the connection to the X server is lost
// (or cannot be opened); closing `out` is left to the caller.
// `options` (see WatchOptions): onWatching is called once the connection is
// open and the present text has been read, before it is sent; texts longer
// than maxText are skipped without being read to their end.
void WatchText(const core::Context& ctx, WatchMode mode, const WatchOptions& options,
               core::Stream<std::string>& out);

// The long initialisation error text for `cause`.
std::string InitErrorText(const std::string& cause);

}  // namespace vup::clipboard::x11
