// X11Clipboard: the Clipboard over the X11 clipboard layer (x11_selection).
// It holds no state; every operation acts on the live CLIPBOARD selection.
#pragma once

#include <memory>

#include "clipboard/clipboard.hpp"
#include "clipboard/x11_selection.hpp"

namespace vup::clipboard {

class X11Clipboard : public Clipboard {
 public:
  // `mode` chooses how watches detect a change: kAuto (owner-change events
  // where the server offers them) or kPoll (the 1-second poll, for
  // comparison).
  explicit X11Clipboard(x11::WatchMode mode = x11::WatchMode::kAuto) : mode_(mode) {}

  // The text on CLIPBOARD, or the empty text when there is none.
  Result<std::string> Read() override;
  // Reports the non-empty text present at the start and that of each later
  // copy, also a copy of a text copied before (never one marked as a
  // password), until `ctx` is cancelled or the X server is lost. A task the
  // backend owns is the stream's only sender and closes it.
  std::shared_ptr<TextStream> Watch(const core::Context& ctx) override;
  // Returns once a detached serving process owns CLIPBOARD with `content`;
  // the text stays pasteable after this process ends. Fails when ownership
  // cannot be taken.
  Status Write(const std::string& content) override;

 private:
  x11::WatchMode mode_;
  WatchTasks tasks_;
};

// Initialises the X11 layer (once per process) and returns a backend, or the
// layer's initialisation error unchanged.
Result<std::unique_ptr<X11Clipboard>> NewX11();

}  // namespace vup::clipboard
