/*
 * Checks the bytes that styled text turns into and the columns it fills on a terminal. A table
 * renders texts with a given style and colour profile and compares the whole output. The other
 * tests cover the steps around that: choosing a profile from the output and environment, reducing
 * a palette colour to a basic one, and measuring, cutting and splitting text. The profile decides
 * whether a colour is written as a palette index, as a basic colour or not at all, and padding is
 * counted in display columns, not bytes.
 */
#include "term/style.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace vup::term {
namespace {

const Style kBoldPink = Style().Bold(true).Foreground(Color{"213"});
const Style kItalicGrey = Style().Italic(true).Foreground(Color{"241"});
// The margin adds one row above the text. That row is plain spaces, outside the colour sequences.
const Style kGreyMargin = Style().Foreground(Color{"241"}).MarginTop(1);

struct RenderCase {
  const char* what;
  Style style;
  std::string text;
  ColorProfile profile;
  std::string want;
};

class Rendering : public ::testing::TestWithParam<RenderCase> {};

TEST_P(Rendering, WritesExactBytes) {
  const auto& c = GetParam();
  // The profile is passed in, so the result does not depend on the terminal or environment the
  // tests run in.
  EXPECT_EQ(c.style.Render(c.text, c.profile), c.want) << c.what;
}

// With 16 colours, palette index 213 becomes basic colour 13. Basic colours 8 to 15 use the codes
// 90 to 97, so 13 is written as 90 + 5 = 95. Lines are padded to the widest one: in "abc\nd" the d
// gets two spaces, placed after its reset so that they carry no style. A tab is widened before
// measuring, so "a\tb" is six columns and the c below it gets five spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, Rendering,
    ::testing::Values(
        RenderCase{"bold and colour", kBoldPink, "Title", ColorProfile::ANSI256,
                   "\x1b[1;38;5;213mTitle\x1b[0m"},
        RenderCase{"true colour still writes the palette index", kBoldPink, "T", ColorProfile::TrueColor,
                   "\x1b[1;38;5;213mT\x1b[0m"},
        RenderCase{"italic and colour", kItalicGrey, "x", ColorProfile::ANSI256, "\x1b[3;38;5;241mx\x1b[0m"},
        RenderCase{"16 colours: nearest basic colour", kBoldPink, "T", ColorProfile::ANSI,
                   "\x1b[1;95mT\x1b[0m"},
        RenderCase{"no colour: the text alone", kBoldPink, "Title", ColorProfile::Ascii, "Title"},
        RenderCase{"every line styled, narrower ones padded after the reset", kBoldPink, "abc\nd",
                   ColorProfile::ANSI256, "\x1b[1;38;5;213mabc\x1b[0m\n\x1b[1;38;5;213md\x1b[0m  "},
        RenderCase{"an empty line gets both sequences", kBoldPink, "\nab", ColorProfile::ANSI256,
                   "\x1b[1;38;5;213m\x1b[0m  \n\x1b[1;38;5;213mab\x1b[0m"},
        RenderCase{"top margin as wide as the widest line", kGreyMargin, "\nhelp", ColorProfile::ANSI256,
                   "    \n\x1b[38;5;241m\x1b[0m    \n\x1b[38;5;241mhelp\x1b[0m"},
        RenderCase{"margin and padding without colour", kGreyMargin, "\nhelp", ColorProfile::Ascii,
                   "    \n    \nhelp"},
        RenderCase{"tabs become four spaces, CRLF a line feed", kBoldPink, "a\tb\r\nc", ColorProfile::Ascii,
                   "a    b\nc     "},
        RenderCase{"wide characters count two columns", kBoldPink, "\xe6\x97\xa5\xe6\x9c\xac\nab",
                   ColorProfile::Ascii, "\xe6\x97\xa5\xe6\x9c\xac\nab  "},
        RenderCase{"a single line is never padded", kBoldPink, "a ", ColorProfile::Ascii, "a "}),
    ::vup::testing::CaseName<&RenderCase::what>());

TEST(ColorProfile, DecidedFromOutputAndEnvironment) {
  struct Case {
    bool terminal;
    std::map<std::string, std::string> env;
    ColorProfile want;
  };
  // These rows fix which fact wins. A pipe gets no colour whatever TERM says, NO_COLOR=1 beats a
  // 256-colour TERM, and COLORTERM=truecolor lifts a plain xterm from ANSI to TrueColor.
  const Case cases[] = {
      {false, {{"TERM", "xterm-256color"}}, ColorProfile::Ascii},
      {true, {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, ColorProfile::Ascii},
      {true, {{"TERM", "xterm-256color"}, {"NO_COLOR", ""}}, ColorProfile::ANSI256},
      {true, {{"TERM", "dumb"}}, ColorProfile::Ascii},
      {true, {}, ColorProfile::Ascii},
      {true, {{"TERM", "xterm"}}, ColorProfile::ANSI},
      {true, {{"TERM", "screen"}}, ColorProfile::ANSI},
      {true, {{"TERM", "tmux-256color"}}, ColorProfile::ANSI256},
      {true, {{"TERM", "xterm"}, {"COLORTERM", "truecolor"}}, ColorProfile::TrueColor},
      {true, {{"TERM", "xterm-direct"}}, ColorProfile::TrueColor},
  };
  for (const auto& c : cases) {
    // Stands in for getenv: a name that is not in the map gives nullptr, as an unset variable
    // would. The pointers lead into the row's own map, which outlives the call.
    auto lookup = [&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    std::string desc = c.terminal ? "terminal" : "pipe";
    // The rows have no names, so a failure is told by its input, as in "terminal TERM=xterm".
    for (auto& [k, v] : c.env) desc += " " + k + "=" + v;
    EXPECT_EQ(DetectColorProfile(c.terminal, lookup), c.want) << desc;
  }
}

TEST(ColorProfile, NearestBasicColor) {
  // Palette indexes 16 to 231 are a colour cube, 16 + 36r + 6g + b with levels 0 to 5. So 196 is
  // 16 + 180, red alone, and 213 is 16 + 180 + 12 + 5, strong red and blue with some green.
  // Indexes 232 to 255 are greys.
  const std::pair<int, int> cases[] = {
      {5, 5},     // basic colours stay
      {196, 9},   // pure red
      {21, 12},   // pure blue
      {46, 10},   // pure green
      {232, 0},   // darkest grey
      {255, 15},  // lightest grey
      {213, 13},  // pink: magenta, not white
      {241, 8},   // mid grey
      {252, 7},   // light grey
  };
  for (auto [index, want] : cases) EXPECT_EQ(NearestBasicColor(index), want) << "palette " << index;
}

TEST(DisplayWidth, CountsColumnsNotBytes) {
  EXPECT_EQ(DisplayWidth("\x1b[1;38;5;213mab\x1b[0m"), 2);
  EXPECT_EQ(DisplayWidth("\xe6\x97\xa5\xe6\x9c\xac"), 4);
  EXPECT_EQ(DisplayWidth("e\xcc\x81"), 1);  // e and a combining accent
  // The literal is in two pieces because the a would otherwise be read as a third hex digit.
  EXPECT_EQ(DisplayWidth("\xff"
                         "a"),
            2);  // a stray byte counts one
}

TEST(CutToWidth, CutsVisibleTextAndKeepsEscapes) {
  // The reset lies beyond the cut but is still written; without it the bold would run on into
  // whatever is printed next.
  EXPECT_EQ(CutToWidth("\x1b[1mabcdef\x1b[0m", 3), "\x1b[1mabc\x1b[0m");
  EXPECT_EQ(CutToWidth("abc", 3), "abc");
  // A wide character that does not fit whole is left out, and so is all after it.
  EXPECT_EQ(CutToWidth("\xe6\x97\xa5\xe6\x9c\xac"
                       "a",
                       3),
            "\xe6\x97\xa5");
}

TEST(SplitLines, SplitsAtEachLineFeed) {
  // A text with n line feeds gives n + 1 parts, so one that ends in a line feed has an empty last
  // part. A carriage return stays with its line.
  const struct {
    std::string in;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\n", {"a", ""}},
      {"\n\n", {"", "", ""}},
      {"one\ntwo\r\nthree", {"one", "two\r", "three"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vup::term
