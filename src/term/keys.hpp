// Key decoding: turns the bytes a terminal sends in raw mode into key names.
//
// Names: "up", "down", "left", "right", "home", "end", "pgup", "pgdown",
// "insert", "delete", "f1".."f4", "esc", "enter", "tab", "backspace",
// "ctrl+a".."ctrl+z" (Enter, Tab and Backspace keep their own names),
// printable characters by themselves, one key per character however many
// arrive in one read (typing ahead, key repeat, ssh and tmux all deliver
// several keys at once).
// A key pressed with Alt (sent as Escape followed by the key) is "alt+" and
// the key's name; modified arrows and Home/End get "ctrl+", "alt+" and
// "shift+" prefixes. Only bracketed paste (mode 2004) is text rather than
// keys: it is reported as one key named "[" + the pasted text + "]".
// Sequences nobody asked for are dropped. A sequence split over several
// reads, or several sequences in one read, decode key by key.
//
// A lone Escape byte cannot be told from the start of a sequence until more
// bytes arrive or none do: the decoder holds such bytes back (Pending()) and
// the reader calls Flush() when no further byte came within a short timeout.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vup::term {

class KeyDecoder {
 public:
  // Decodes `bytes` (one read's worth) after whatever was held back.
  std::vector<std::string> Feed(std::string_view bytes);
  // Decodes the held-back bytes as they stand (a lone Escape becomes "esc").
  // Does nothing inside a bracketed paste, which waits for its end marker.
  std::vector<std::string> Flush();
  // True when bytes are held back that Flush() would decode.
  bool Pending() const { return !inPaste_ && !held_.empty(); }

 private:
  std::vector<std::string> decode(bool final);

  std::string held_;
  bool inPaste_ = false;
  std::string paste_;
};

}  // namespace vup::term
