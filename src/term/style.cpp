/*
 * Turns text and style attributes into terminal output, and measures and cuts text in display
 * cells. Render normalises tabs and line ends, splits the text, measures each line and wraps each
 * one in the codes sgr builds for a colour profile. That profile is detected from the environment
 * once per process unless the caller passes one. DisplayWidth and CutToWidth share one walker that
 * keeps escape sequences apart from characters, so text that is already styled can be measured and
 * cut.
 */
#include "term/style.hpp"

#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "text/utf8.hpp"

namespace vup::term {

namespace {

bool nonEmpty(const char* v) { return v != nullptr && *v != '\0'; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

struct Rgb {
  double r, g, b;
};

// Expects an index from 0 to 255; paletteIndex lets no other value into a style.
Rgb paletteRgb(int i) {
  static const int basic[16][3] = {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                   {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                                   {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                   {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
  if (i < 16) return {double(basic[i][0]), double(basic[i][1]), double(basic[i][2])};
  if (i < 232) {
    static const int level[6] = {0, 95, 135, 175, 215, 255};
    // Three base-6 digits pick the levels: 208 gives c = 192, digits 5, 2 and 0, so (255, 135, 0).
    int c = i - 16;
    return {double(level[c / 36]), double(level[(c / 6) % 6]), double(level[c % 6])};
  }
  // Grey ramp from 8 (index 232) to 238 (index 255).
  double v = 8 + 10 * (i - 232);
  return {v, v, v};
}

// CIE L*a*b* (D65) of an sRGB colour: differences there follow what the eye
// sees far better than distances between RGB triples.
std::array<double, 3> lab(Rgb c) {
  auto lin = [](double v) {
    v /= 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  double r = lin(c.r), g = lin(c.g), b = lin(c.b);
  double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
  double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
  // Near zero a straight line replaces the cube root, whose slope there grows without bound. Black
  // gives 16/116 on all three axes and so L* = 0.
  auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
  double fx = f(x), fy = f(y), fz = f(z);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

// Accepts one to three decimal digits up to 255; an empty string, a sign or a form like "#ff0000"
// yields no colour. The length limit also keeps n from overflowing.
std::optional<int> paletteIndex(const std::string& v) {
  if (v.empty() || v.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > 255) return std::nullopt;
  return n;
}

// Length of the escape sequence starting at s[i] (s[i] is ESC): CSI up to its
// final byte, OSC/DCS/APC/PM up to BEL or ST, otherwise ESC and one byte.
size_t escapeLength(std::string_view s, size_t i) {
  size_t n = s.size();
  if (i + 1 >= n) return 1;
  char k = s[i + 1];
  if (k == '[') {
    size_t j = i + 2;
    while (j < n && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
    // When the final byte never comes, j equals n and the cap keeps the length inside the string.
    return std::min(j + 1, n) - i;
  }
  if (k == ']' || k == 'P' || k == '_' || k == '^' || k == 'X') {
    size_t j = i + 2;
    while (j < n) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < n && s[j + 1] == '\\') return j + 2 - i;
      ++j;
    }
    // An unterminated string sequence takes all the remaining text, which then counts as no width.
    return n - i;
  }
  return 2;
}

// Walks `s`, calling `esc(seq)` for escape sequences and `ch(bytes, width)`
// for every character.
template <class Esc, class Ch>
void walk(std::string_view s, Esc esc, Ch ch) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b') {
      size_t len = escapeLength(s, i);
      esc(s.substr(i, len));
      i += len;
      continue;
    }
    uint32_t cp = 0;
    const size_t r = text::DecodeRune(s.data() + i, s.size() - i, cp);
    // A byte that does not decode is passed on alone as one cell, so the loop still advances on
    // malformed input.
    if (r == 0) {
      ch(s.substr(i, 1), 1);
      i += 1;
      continue;
    }
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    ch(s.substr(i, r), w < 0 ? 0 : w);
    i += r;
  }
}

}  // namespace

// The first matching rule wins, so a non-empty NO_COLOR beats everything the terminal claims. TERM
// "xterm-256color" alone gives ANSI256, with COLORTERM "truecolor" it gives TrueColor, and plain
// "xterm" gives ANSI.
ColorProfile DetectColorProfile(bool isTerminal, const std::function<const char*(const char*)>& getenv) {
  if (!isTerminal || nonEmpty(getenv("NO_COLOR"))) return ColorProfile::Ascii;
  std::string term = nonEmpty(getenv("TERM")) ? getenv("TERM") : "";
  std::string colorterm = nonEmpty(getenv("COLORTERM")) ? getenv("COLORTERM") : "";
  if (term == "dumb") return ColorProfile::Ascii;
  std::transform(colorterm.begin(), colorterm.end(), colorterm.begin(), ::tolower);
  if (colorterm == "truecolor" || colorterm == "24bit") return ColorProfile::TrueColor;
  if (contains(term, "truecolor") || contains(term, "24bit") || contains(term, "direct") ||
      term == "xterm-kitty" || term == "alacritty" || term == "wezterm" || term.starts_with("foot")) {
    return ColorProfile::TrueColor;
  }
  if (contains(term, "256color") || colorterm == "yes" || colorterm == "true") return ColorProfile::ANSI256;
  if (!term.empty()) return ColorProfile::ANSI;
  return ColorProfile::Ascii;
}

ColorProfile OutputProfile() {
  // Evaluated on the first call only: later changes to the environment or to standard output go
  // unnoticed.
  static const ColorProfile profile =
      DetectColorProfile(::isatty(STDOUT_FILENO) == 1, [](const char* name) { return std::getenv(name); });
  return profile;
}

int NearestBasicColor(int index) {
  if (index < 16) return index;
  auto target = lab(paletteRgb(index));
  int best = 0;
  double bestDist = 1e18;
  for (int i = 0; i < 16; ++i) {
    auto c = lab(paletteRgb(i));
    // CIE94 colour difference, with the palette colour as the reference:
    // differences in chroma and hue weigh less for strongly coloured targets.
    double c1 = std::hypot(target[1], target[2]);
    double c2 = std::hypot(c[1], c[2]);
    double dl = target[0] - c[0];
    double dc = c1 - c2;
    double da = target[1] - c[1], db = target[2] - c[2];
    // What remains of the a/b distance after the chroma part is the hue part; rounding can push it
    // just below zero, hence the clamp.
    double dh2 = std::max(0.0, da * da + db * db - dc * dc);
    double sc = 1 + 0.045 * c1, sh = 1 + 0.015 * c1;
    double d = dl * dl + (dc / sc) * (dc / sc) + dh2 / (sh * sh);
    // Squared distances order the same as their roots, so no root is taken. Index 244 is (128,
    // 128, 128), which matches entry 8 at distance 0.
    if (d < bestDist) {
      bestDist = d;
      best = i;
    }
  }
  return best;
}

Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}

Style Style::Italic(bool on) const {
  Style s = *this;
  s.italic_ = on;
  return s;
}

Style Style::Foreground(Color c) const {
  Style s = *this;
  // A value that does not parse clears any colour set before.
  s.fg_ = paletteIndex(c.value);
  return s;
}

Style Style::MarginTop(int lines) const {
  Style s = *this;
  s.marginTop_ = std::max(0, lines);
  return s;
}

std::string Style::sgr(ColorProfile profile) const {
  if (profile == ColorProfile::Ascii) return "";
  std::string p;
  auto add = [&p](const std::string& v) {
    if (!p.empty()) p += ';';
    p += v;
  };
  if (bold_) add("1");
  if (italic_) add("3");
  if (fg_) {
    if (profile == ColorProfile::ANSI) {
      int c = NearestBasicColor(*fg_);
      // Entries 8 to 15 use the bright codes: 196 maps to 9 and is written as 91.
      add(std::to_string(c < 8 ? 30 + c : 90 + c - 8));
    } else {
      // Colours are held as palette indices, so TrueColor uses this form too.
      add("38;5;" + std::to_string(*fg_));
    }
  }
  if (p.empty()) return "";
  return "\x1b[" + p + "m";
}

std::string Style::Render(std::string_view text) const { return Render(text, OutputProfile()); }

std::string Style::Render(std::string_view text, ColorProfile profile) const {
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Tabs become four spaces whatever their column, so the measured widths hold wherever the text
    // is printed.
    if (text[i] == '\t') {
      t += "    ";
    } else if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // "\r\n" becomes "\n": drop the carriage return.
    } else {
      t += text[i];
    }
  }
  // The lines are views into t, which must stay unchanged until the output is built.
  const std::vector<std::string_view> lines = SplitLines(t);
  std::vector<int> widths;
  int widest = 0;
  for (auto l : lines) {
    widths.push_back(DisplayWidth(l));
    widest = std::max(widest, widths.back());
  }
  std::string open = sgr(profile);
  std::string out;
  out.reserve(t.size() + lines.size() * 16);
  for (int m = 0; m < marginTop_; ++m) {
    out.append(static_cast<size_t>(widest), ' ');
    out += '\n';
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    // Each line opens and resets its own style, so no colour runs over the newline or into the
    // padding.
    if (!open.empty()) {
      out += open;
      out += lines[i];
      out += "\x1b[0m";
    } else {
      out += lines[i];
    }
    // Pads a multi-line block to a rectangle: "ab" above "abcd" gets two spaces. A single line
    // stays unpadded.
    if (lines.size() > 1) out.append(static_cast<size_t>(widest - widths[i]), ' ');
  }
  return out;
}

int DisplayWidth(std::string_view s) {
  int w = 0;
  walk(
      s, [](std::string_view) {}, [&w](std::string_view, int cw) { w += cw; });
  return w;
}

// Escape sequences are kept even after the cut, so a reset further on still takes effect. The
// result can be narrower than the width: at width 2, "a", a two-cell character and "b" leave just
// "a".
std::string CutToWidth(std::string_view s, int width) {
  std::string out;
  out.reserve(s.size());
  int w = 0;
  walk(
      s, [&out](std::string_view seq) { out += seq; },
      [&](std::string_view bytes, int cw) {
        if (w + cw > width) {
          w = width + 1;  // nothing visible after the cut, not even narrow characters
          return;
        }
        w += cw;
        out += bytes;
      });
  return out;
}

// Returns at least one line: empty input gives one empty line, and "a\n" gives "a" and an empty
// one. The views are valid only as long as the caller's text.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (true) {
    size_t nl = s.find('\n');
    lines.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace vup::term
