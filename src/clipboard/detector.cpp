/*
 * Chooses the clipboard backend from environment variables, read anew on each call, and hands it
 * over as the common interface.
 */
#include <cstdlib>

#include "clipboard/clipboard.hpp"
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
  // Tested first because a Wayland session running XWayland usually sets DISPLAY too.
  if (nonEmpty("WAYLAND_DISPLAY")) return DisplayServerWayland;
  if (nonEmpty("DISPLAY")) return DisplayServerX11;
  return DisplayServerUnknown;
}

Result<std::unique_ptr<Clipboard>> New() {
  if (Detect() == DisplayServerWayland) {
    auto w = NewWayland();
    if (!w) return Fail(w.error());
    // Ownership moves to a base pointer; Clipboard's virtual destructor makes deleting through it
    // valid.
    return std::unique_ptr<Clipboard>(std::move(*w));
  }
  auto x = NewX11();
  if (!x) return Fail(x.error());
  return std::unique_ptr<Clipboard>(std::move(*x));
}

}  // namespace vup::clipboard
