/*
 * Adapts the x11 functions to the Clipboard interface; each read, write or watch opens its own
 * display connection.
 */
#include "clipboard/x11.hpp"

namespace vup::clipboard {

Result<std::unique_ptr<X11Clipboard>> NewX11() {
  if (auto s = x11::Init(); !s) return Fail(s.error());
  return std::make_unique<X11Clipboard>();
}

// A timeout or refused conversion also gives the empty text, not an error.
Result<std::string> X11Clipboard::Read() { return x11::ReadText().text.value_or(std::string()); }

Status X11Clipboard::Write(const std::string& content) { return x11::WriteText(content); }

std::shared_ptr<TextStream> X11Clipboard::Watch(const core::Context& ctx) {
  // Mode and options are captured by copy, so the task reads no fields of this object.
  return tasks_.Start(ctx,
                      [mode = mode_, options = watchOptions_](const core::Context& ctx, TextStream& out) {
                        x11::WatchText(ctx, mode, options, out);
                      });
}

}  // namespace vup::clipboard
