// How an entry looks on one line: each place's rule, on tables of the texts
// that tell them apart.
#include "text/preview.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vup::text {
namespace {

TEST(Preview, EachPlaceKeepsItsOwnRuleForTheSameText) {
  // The same hard text in every rule: a tab, a carriage return and line
  // feed, a C1 control (U+0085), an escape sequence.
  const std::string hard =
      "a\tb\r\nc\xc2\x85"
      "d\x1b[2J";
  EXPECT_EQ(PlainPreview(hard), "a b  c?d?[2J");
  EXPECT_EQ(AddedPreview(hard), "a\tb c?d?[2J");
  EXPECT_EQ(ListPreview(hard, 60), "a b c?d?[2J");
  EXPECT_EQ(OneLine(hard), "a b  c?d?[2J");
  EXPECT_EQ(ShowID("d\td\n\x1b"), "d?d??");
}

TEST(Preview, CutsCountBytesAndKeepWholeCharacters) {
  const struct {
    std::string what, value, plain, added;
  } cases[] = {
      {"exactly 60 bytes", std::string(60, 'x'), std::string(60, 'x'), std::string(50, 'x') + "..."},
      {"61 bytes", std::string(61, 'x'), std::string(60, 'x') + "...", std::string(50, 'x') + "..."},
      {"a character over byte 60", std::string(59, 'x') + "\xc3\xa9", std::string(59, 'x') + "...",
       std::string(50, 'x') + "..."},
      {"a line feed after the cut is never seen", std::string(60, 'x') + "\n\x1b",
       std::string(60, 'x') + "...", std::string(50, 'x') + "..."},
      {"NUL and DEL", std::string("n\0l\x7f", 4), "n?l?", "n?l?"},
      {"carriage return alone", "a\rb", "a b", "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlainPreview(c.value), c.plain) << c.what;
    EXPECT_EQ(AddedPreview(c.value), c.added) << c.what;
  }
  EXPECT_EQ(PlainPreview(std::string(51, 'y'), kCopiedPreviewBytes), std::string(50, 'y') + "...");
}

TEST(ListPreview, Table) {
  struct Case {
    std::string in;
    int64_t maxLen;
    std::string want;
  };
  const std::string a100(100, 'a'), a60(60, 'a'), a61(61, 'a');
  const Case cases[] = {
      {"hello", 60, "hello"},
      {"a\nb\r\nc\td", 60, "a b c d"},
      {"one \t\r\n  two   three", 60, "one two three"},
      {"a\r\rb", 60, "ab"},
      {" \t\r\n  ", 60, ""},
      {"\xc2\xa0\v\f x y \xe3\x80\x80\xc2\x85", 60, "x y"},      // Unicode white space trimmed
      {"x\xc2\xa0\xc2\xa0y\v\vz", 60, "x\xc2\xa0\xc2\xa0y??z"},  // only spaces collapse inside
      {a100, 60, std::string(57, 'a') + "..."},
      {a60, 60, a60},
      {a61, 60, std::string(57, 'a') + "..."},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 6, "\xc3\xa9..."},  // whole characters within maxLen - 3 bytes
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 7, "\xc3\xa9\xc3\xa9..."},
      {"ab\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 8, "ab..."},          // a 4-byte emoji over the cut
      {"ab\xff\xfe\xfd\xfc\xfb\xfa\xf9", 8, "ab\xff\xfe\xfd..."},  // stray bytes count one each
      {"abcd", 3, "..."},
      {"   " + a60 + "   ", 60, a60},  // trimmed before the length is measured
  };
  for (const auto& c : cases)
    EXPECT_EQ(ListPreview(c.in, c.maxLen), c.want) << '"' << c.in << "\" " << c.maxLen;
}

TEST(ListPreview, LongTextsGiveTheSamePreviewAsShortOnes) {
  // White space of any length between the visible start and the rest, so
  // that any limit on how far the text is read shows.
  const std::string a19(19, 'a');
  for (size_t k = 0; k < 400; ++k) {
    std::string gap(k, ' ');
    EXPECT_EQ(ListPreview(a19 + gap + "\xc2\xa0", 20), a19) << k;
    EXPECT_EQ(ListPreview(a19 + gap + "\xc2\xa0" + "b", 20), std::string(17, 'a') + "...") << k;
    EXPECT_EQ(ListPreview(gap + "\n\t" + gap + "x" + gap, 20), "x") << k;
  }
  std::string big = "start " + std::string(5 << 20, 'z');
  EXPECT_EQ(ListPreview(big, 60), "start " + std::string(51, 'z') + "...");
}

}  // namespace
}  // namespace vup::text
