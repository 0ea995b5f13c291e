// What the plain outputs show of hostile or multi-byte texts: control
// characters never reach the terminal, cuts keep whole characters, and the
// stored value stays exact.
#include <gtest/gtest.h>

#include "cli/history.hpp"

namespace vup::testing {
namespace {

struct PreviewCase {
  const char* what;
  std::string valueJSON;  // as the history file holds it
  std::string listed;     // the preview of the plain list (60 bytes)
  std::string query;      // a search that finds it
};

const PreviewCase kCases[] = {
    {"escape sequences", "\\u001b[2J \\u001b]0;TITLE\\u0007 \\u001b[31mred", "?[2J ?]0;TITLE? ?[31mred",
     "title"},
    {"line breaks and tab become spaces", "a\\nb\\rc\\td", "a b c d", "c"},
    {"other C0 controls and DEL", "\\u0000\\u0008\\u000b\\u000c\\u007f.", "?????.", "."},
    {"C1 controls", "x\\u009b31my\\u0085z\\u0080", "x?31my?z?", "31m"},
    {"no-break space is no control", "a\\u00a0b",
     "a\xc2\xa0"
     "b",
     "b"},
    {"C1 character across the cut: left out whole", std::string(59, 'p') + "\\u009bq",
     std::string(59, 'p') + "...", "q"},
    {"C1 character within the cut: one ? and the budget kept", std::string(58, 'p') + "\\u009bqq",
     std::string(58, 'p') + "?...", "qq"},
    {"CJK across the cut", std::string(58, 'c') + "\xe4\xb8\xad", std::string(58, 'c') + "...",
     "\xe4\xb8\xad"},
    {"emoji across the cut", std::string(57, 'e') + "\xf0\x9f\x98\x80", std::string(57, 'e') + "...",
     "\xf0\x9f\x98\x80"},
    {"emoji within the cut", std::string(56, 'e') + "\xf0\x9f\x98\x80!",
     std::string(56, 'e') + "\xf0\x9f\x98\x80...", "!"},
};

TEST(Preview, PlainAndSearchListsShowControlsAsQuestionMarksAndCutWholeCharacters) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Home home(HistoryText({{"0001", c.valueJSON, "2024-03-07T09:05:00Z"}}));
    const std::string line = " 1. [0001] 03/07 09:05  " + c.listed + "\n";
    auto list = home.vup({"-l"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, line);
    auto found = home.vup({"-s", c.query, "-l"});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, line);
  }
}

TEST(Preview, TheStoredValueStaysExact) {
  const std::string text = HistoryText({{"0001", kCases[0].valueJSON, "2024-03-07T09:05:00Z"},
                                        {"0002", kCases[3].valueJSON, "2024-03-07T09:06:00Z"}});
  Home home(text);
  ASSERT_EQ(home.vup({"-l"}).status, 0);
  ASSERT_EQ(home.vup({"-d", "0002"}).status, 0);  // a rewrite
  EXPECT_EQ(ReadFile(home.db()), HistoryText({{"0001", kCases[0].valueJSON, "2024-03-07T09:05:00Z"}}));
}

}  // namespace
}  // namespace vup::testing
