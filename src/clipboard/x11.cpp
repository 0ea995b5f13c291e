#include "clipboard/x11.hpp"

#include <thread>

namespace vup::clipboard {

Result<std::unique_ptr<X11Clipboard>> NewX11() {
  if (auto s = x11::Init(); !s) return Fail(s.error());
  return std::make_unique<X11Clipboard>();
}

Result<std::string> X11Clipboard::Read() { return x11::ReadText().text.value_or(std::string()); }

Status X11Clipboard::Write(const std::string& content) { return x11::WriteText(content); }

std::shared_ptr<TextStream> X11Clipboard::Watch(const platform::Context& ctx) {
  return WatchWith(ctx, x11::WatchMode::kAuto);
}

std::shared_ptr<TextStream> X11Clipboard::WatchWith(const platform::Context& ctx, x11::WatchMode mode) {
  auto out = std::make_shared<TextStream>();
  std::thread([out, ctx, mode, options = watchOptions_] {
    auto reports = x11::WatchText(ctx, mode, options);
    std::string text;
    while (reports->Receive(ctx, text) == platform::Got::kValue) {
      if (text.empty()) continue;
      if (!out->Send(std::move(text), ctx)) break;
      text.clear();
    }
    out->Close();
  }).detach();
  return out;
}

}  // namespace vup::clipboard
