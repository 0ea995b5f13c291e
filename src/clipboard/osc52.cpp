/*
 * Copies text by writing an escape sequence to the controlling terminal. NewOsc52 opens the
 * terminal and settles the route once, asking tmux for its options when TMUX is set. Each Write
 * then checks size and route before Osc52Sequence encodes and frames the text, so a refused text
 * sends no bytes. A later change of tmux's options is not noticed by an existing object.
 */
#include "clipboard/osc52.hpp"

#include <fcntl.h>

#include <chrono>
#include <cstdlib>

#include "os/process.hpp"

namespace vup::clipboard {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void appendBase64(std::string& out, std::string_view in) {
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Each byte goes through uint8_t because char may be signed: a byte above 0x7F would
    // sign-extend and overwrite the neighbouring bits. "Man" gives 0x4D616E, split into 19, 22, 5
    // and 46, which is "TWFu".
    const uint32_t v =
        (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // One or two bytes left over still make four characters: "M" becomes "TQ==" and "Ma" becomes
  // "TWE=".
  if (const size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
}

const char* getenvNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Asks the tmux this process runs in for the two options that decide what
// becomes of a pane's OSC 52. Nothing when tmux cannot be asked.
std::optional<std::pair<std::string, std::string>> askTmux() {
  std::vector<std::string> args = {"display-message", "-p"};
  // Names this process's own pane, since tmux options can differ from pane to pane.
  if (const char* pane = getenvNonEmpty("TMUX_PANE")) {
    args.push_back("-t");
    args.push_back(pane);
  }
  args.push_back("#{set-clipboard} #{allow-passthrough}");
  os::Command c("tmux", args);
  c.Stdout = os::Stdio::kCapture;
  c.Stderr = os::Stdio::kNull;
  c.Timeout = std::chrono::milliseconds(3000);
  // Two option values fit well within this; longer output makes Run fail and counts as no answer.
  c.MaxOutput = 256;
  if (!c.Run()) return std::nullopt;
  std::string out = c.CapturedOut();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  const size_t space = out.find(' ');
  // An empty first value is refused, but an empty second one passes: "on " yields "on" and "".
  if (space == std::string::npos || space == 0) return std::nullopt;
  return std::make_pair(out.substr(0, space), out.substr(space + 1));
}

}  // namespace

std::string Osc52Sequence(std::string_view text, Osc52Route route) {
  std::string seq;
  // The 32 spare bytes cover the last base64 group, which the rounded-down division misses, and at
  // most 18 bytes of framing. For 5 bytes the product is 4 while the encoding takes 8.
  seq.reserve(text.size() / 3 * 4 + 32);
  const bool wrap = route == Osc52Route::kTmuxPassthrough;
  // Inside the passthrough every ESC is doubled; the sequence has one.
  seq += wrap ? "\x1bPtmux;\x1b\x1b]52;c;" : "\x1b]52;c;";
  appendBase64(seq, text);
  seq += '\a';
  if (wrap) seq += "\x1b\\";
  return seq;
}

Osc52Route TmuxRoute(std::string_view setClipboard, std::string_view allowPassthrough) {
  // Tested first, so the sequence goes unwrapped whenever tmux handles it itself, even if
  // passthrough is allowed too. A value such as "external" falls through to the passthrough test.
  if (setClipboard == "on") return Osc52Route::kTmuxClipboard;
  if (allowPassthrough == "1" || allowPassthrough == "on" || allowPassthrough == "all")
    return Osc52Route::kTmuxPassthrough;
  return Osc52Route::kTmuxClosed;
}

Osc52Clipboard::Osc52Clipboard(os::UniqueFd tty, Osc52Route route, std::string tmuxSetClipboard)
    : tty_(std::move(tty)), route_(route), tmuxSetClipboard_(std::move(tmuxSetClipboard)) {}

Result<std::string> Osc52Clipboard::Read() {
  return Fail(Error("the terminal's clipboard (OSC 52) cannot be read"));
}

std::shared_ptr<TextStream> Osc52Clipboard::Watch(const core::Context& ctx) {
  // The callback is copied into the task, which therefore does not reach back into this object's
  // options.
  return tasks_.Start(ctx, [onEnded = watchOptions_.onEnded](const core::Context&, TextStream&) {
    if (onEnded) onEnded("the terminal's clipboard (OSC 52) cannot be watched");
  });
}

Status Osc52Clipboard::Write(const std::string& content) {
  // At the limit the base64 is 750000 / 3 * 4 = 1000000 bytes, under tmux's 1048576 with room for
  // the framing.
  if (content.size() > kOsc52MaxText) {
    return Fail(Error("a text of " + std::to_string(content.size()) +
                      " bytes is too large for the terminal's clipboard (OSC 52 carries at most " +
                      std::to_string(kOsc52MaxText) + " bytes; tmux drops a longer sequence)"));
  }
  if (route_ == Osc52Route::kTmuxClosed) {
    return Fail(Error("tmux drops OSC 52 from its panes with set-clipboard " + tmuxSetClipboard_ +
                      ": set -g set-clipboard on in ~/.tmux.conf (or allow-passthrough on)"));
  }
  return os::WriteAll(tty_.get(), Osc52Sequence(content, route_), "/dev/tty");
}

std::string Osc52Clipboard::Delivery() const {
  switch (route_) {
    case Osc52Route::kTmuxClipboard:
      return "OSC 52 through tmux set-clipboard";
    case Osc52Route::kTmuxPassthrough:
      return "OSC 52 through tmux passthrough";
    // Covers kDirect, and also kTmuxClosed, for which Write fails before sending.
    default:
      return "OSC 52";
  }
}

Result<std::unique_ptr<Osc52Clipboard>> NewOsc52() {
  // The controlling terminal whatever standard output is: the sequence
  // never goes into a pipe or a file.
  auto tty = os::OpenFile("/dev/tty", O_WRONLY | O_NOCTTY);
  if (!tty) return Fail(Wrap("no terminal for OSC 52", tty.error()));
  Osc52Route route = Osc52Route::kDirect;
  std::string setClipboard;
  if (getenvNonEmpty("TMUX") != nullptr) {
    if (auto opts = askTmux()) {
      // Copied rather than moved, because TmuxRoute still reads opts->first on the next line. The
      // value is kept for the message Write gives on a closed route.
      setClipboard = opts->first;
      route = TmuxRoute(opts->first, opts->second);
    }
  }
  return std::make_unique<Osc52Clipboard>(std::move(*tty), route, std::move(setClipboard));
}

}  // namespace vup::clipboard
