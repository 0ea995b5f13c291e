// Terminal text styling: a Style (bold, italic, a foreground colour of the
// 256-colour palette, a top margin) renders a text into what reaches the
// screen, for the colour profile of standard output.
//
// Rendering: tabs become four spaces and "\r\n" becomes "\n"; every line is
// written as one SGR sequence (1 bold, 3 italic, 38;5;N colour), the line and
// SGR 0; when the text has several lines, narrower lines are padded with
// plain spaces to the widest one (display columns); a top margin of n puts n
// lines of spaces as wide as the widest line in front, each ended by "\n".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vup::term {

// How much colour a terminal shows. Ascii: no escape sequences at all.
// ANSI: the 16 basic colours. ANSI256 and TrueColor: palette indices.
enum class ColorProfile { Ascii, ANSI, ANSI256, TrueColor };

// The profile for an output: Ascii when it is not a terminal or NO_COLOR is
// non-empty, else decided from COLORTERM and TERM. `getenv` is the
// environment lookup (nullptr for an unset variable).
ColorProfile DetectColorProfile(bool isTerminal, const std::function<const char*(const char*)>& getenv);

// The profile of standard output, decided once on first use.
ColorProfile OutputProfile();

// A colour: the decimal text of a palette index ("0".."255"). Any other text
// is no colour.
struct Color {
  std::string value;
};

// The nearest of the 16 basic colours (0..15) to palette index `index`.
int NearestBasicColor(int index);

class Style {
 public:
  Style() = default;

  Style Bold(bool on) const;
  Style Italic(bool on) const;
  Style Foreground(Color c) const;
  Style MarginTop(int lines) const;

  // Renders `text` for standard output's profile.
  std::string Render(std::string_view text) const;
  std::string Render(std::string_view text, ColorProfile profile) const;

 private:
  std::string sgr(ColorProfile profile) const;

  bool bold_ = false;
  bool italic_ = false;
  std::optional<int> fg_;
  int marginTop_ = 0;
};

// Display columns of `s`: escape sequences count nothing, wide characters
// two, combining marks and control characters nothing; a byte that is not
// valid UTF-8 counts one.
int DisplayWidth(std::string_view s);

// `s` cut to at most `width` display columns. Escape sequences after the cut
// are kept, so a style switched on before it is still switched off.
std::string CutToWidth(std::string_view s, int width);

// The lines of `s`, split at each "\n" (which is not part of a line): "a\n"
// gives "a" and "", "" gives one empty line. The views point into `s`.
std::vector<std::string_view> SplitLines(std::string_view s);

}  // namespace vup::term
