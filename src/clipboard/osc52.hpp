// Osc52Clipboard: the terminal's clipboard. A text is sent to the
// controlling terminal (/dev/tty, never standard output) as an OSC 52
// sequence, "ESC ] 52 ; c ; <base64> BEL", and the terminal on the user's
// own desktop sets its clipboard: the way to copy over SSH, where no display
// is reachable. A terminal does not answer, so a write that went out is all
// that can be known.
//
// Inside tmux ($TMUX set) the route is tmux's own: with `set-clipboard on`
// tmux takes the sequence from its pane, keeps the text as a paste buffer
// and passes it on to the terminal it runs in; with `allow-passthrough on`
// (and set-clipboard not on) the sequence is wrapped in tmux's passthrough
// ("ESC P tmux; ... ESC \") and reaches that terminal unread. With neither,
// tmux drops the sequence, so the write fails and says what to set.
//
// Reading and watching are not possible: the terminal's clipboard is only
// ever written.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "clipboard/clipboard.hpp"
#include "os/fs.hpp"

namespace vup::clipboard {

// The longest text sent: its sequence, base64 taking 4 bytes for every 3,
// stays below the 1 MiB over which tmux drops an OSC 52 sequence unseen.
inline constexpr size_t kOsc52MaxText = 750000;

enum class Osc52Route {
  kDirect,           // the terminal itself
  kTmuxClipboard,    // tmux's set-clipboard on
  kTmuxPassthrough,  // tmux's allow-passthrough, wrapped
  kTmuxClosed,       // tmux with neither: it would drop the sequence
};

// The bytes sent for `text` on `route` (kTmuxClosed: as kDirect).
std::string Osc52Sequence(std::string_view text, Osc52Route route);

// The route tmux gives a pane's OSC 52 for the values of its options
// set-clipboard ("on", "external", "off") and allow-passthrough ("1", "0"
// in tmux 3.3; "on", "all", "off" later).
Osc52Route TmuxRoute(std::string_view setClipboard, std::string_view allowPassthrough);

class Osc52Clipboard : public Clipboard {
 public:
  // `tty` is the open controlling terminal, written on each Write.
  Osc52Clipboard(os::UniqueFd tty, Osc52Route route, std::string tmuxSetClipboard = {});

  // Always fails: a terminal's clipboard is not read.
  Result<std::string> Read() override;
  // A stream closed at once, its end reported to onEnded.
  std::shared_ptr<TextStream> Watch(const core::Context& ctx) override;
  // Sends `content` to the terminal. Fails, writing nothing, for a text
  // over kOsc52MaxText bytes or inside a tmux that would drop it; or with
  // the write's error.
  Status Write(const std::string& content) override;
  // "OSC 52", or how tmux carried it ("OSC 52 through tmux set-clipboard").
  std::string Delivery() const override;

 private:
  os::UniqueFd tty_;
  Osc52Route route_;
  std::string tmuxSetClipboard_;
  WatchTasks tasks_;
};

// The terminal's clipboard on the controlling terminal. Inside tmux its
// options are asked (`tmux display-message -p`, bounded in time); a tmux
// that does not answer is taken for the terminal itself. Fails when the
// process has no controlling terminal.
Result<std::unique_ptr<Osc52Clipboard>> NewOsc52();

}  // namespace vup::clipboard
