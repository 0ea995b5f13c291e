/*
 * Chooses a clipboard backend from environment variables alone, before any display is contacted.
 * New picks between the two display servers, and NewForCopy wraps it with the terminal's OSC 52
 * route, either on request or when the session looks like SSH.
 */
#include <cstdlib>

#include "clipboard/clipboard.hpp"
#include "clipboard/osc52.hpp"
#include "clipboard/wayland.hpp"
#include "clipboard/x11.hpp"

namespace vup::clipboard {
namespace {

bool nonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

DisplayServer Detect() {
  if (nonEmpty("WAYLAND_DISPLAY")) return DisplayServerWayland;
  if (nonEmpty("DISPLAY")) return DisplayServerX11;
  return DisplayServerUnknown;
}

Result<std::unique_ptr<Clipboard>> New() {
  if (Detect() == DisplayServerWayland) {
    auto w = NewWayland();
    if (!w) return Fail(w.error());
    return std::unique_ptr<Clipboard>(std::move(*w));
  }
  // An unknown display server also lands here, so with neither variable set the caller sees
  // NewX11's own error.
  auto x = NewX11();
  if (!x) return Fail(x.error());
  return std::unique_ptr<Clipboard>(std::move(*x));
}

Result<std::unique_ptr<Clipboard>> NewForCopy(bool osc52) {
  if (osc52) {
    auto t = NewOsc52();
    if (!t) return Fail(t.error());
    return std::unique_ptr<Clipboard>(std::move(*t));
  }
  const bool remote = nonEmpty("SSH_CONNECTION") || nonEmpty("SSH_TTY");
  const DisplayServer server = Detect();
  if (remote && server == DisplayServerUnknown) {
    if (auto t = NewOsc52()) return std::unique_ptr<Clipboard>(std::move(*t));
  }
  auto cb = New();
  // DISPLAY can be set but unusable, so the terminal is tried only once X11 has failed. If it
  // fails too, the caller gets the X11 error held in cb.
  if (!cb && remote && server == DisplayServerX11) {
    if (auto t = NewOsc52()) return std::unique_ptr<Clipboard>(std::move(*t));
  }
  return cb;
}

}  // namespace vup::clipboard
