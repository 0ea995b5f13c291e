// WaylandClipboard: the Clipboard over the wl-clipboard tools. Every
// operation runs `wl-paste` or `wl-copy` afresh (looked up on PATH each
// time); their own messages never reach the user.
#pragma once

#include <chrono>
#include <memory>

#include "clipboard/clipboard.hpp"

namespace vup::clipboard {

// How long one `wl-paste` may take before it is killed.
inline constexpr std::chrono::milliseconds kWaylandReadTimeout{5000};
// The MIME type a password manager adds to mark a secret.
inline constexpr const char* kPasswordHintType = "x-kde-passwordManagerHint";

class WaylandClipboard : public Clipboard {
 public:
  // `wl-paste --no-newline`, byte for byte. Never fails: a failing, missing
  // or hanging (killed after kWaylandReadTimeout) tool gives the empty text.
  Result<std::string> Read() override;
  // `wl-paste --watch echo x`; after each signal the clipboard is read
  // afresh and a non-empty text is handed over, unless the offer carries
  // the password hint. One thread is the stream's only sender and closes it
  // when the watcher ends; cancelling `ctx` kills the watcher.
  std::shared_ptr<TextStream> Watch(const platform::Context& ctx) override;
  // `wl-copy` fed with `content`; the run's error ("exit status 1", ...).
  Status Write(const std::string& content) override;
};

// Fails with the lookup error of `wl-paste`, then of `wl-copy`.
Result<std::unique_ptr<WaylandClipboard>> NewWayland();

}  // namespace vup::clipboard
