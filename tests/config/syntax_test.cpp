// Where a configuration file stops being JSON: the line and column of the
// first byte a reader must give up at, and the whole message through Load.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.hpp"
#include "config/jsonsyntax.hpp"
#include "config/jsonvalue.hpp"
#include "config/paths.hpp"
#include "support/support.hpp"

namespace vup::config {
namespace {

// Each row is judged twice: FindSyntaxError must give the position and the message, and
// ParseObject must refuse the same text, so the two cannot drift apart on what counts as broken.
TEST(SyntaxError, NamesTheLineAndColumnWhereReadingStops) {
  struct Case {
    std::string what, text;
    size_t line, column;
    std::string says;
  } cases[] = {
      {"a missing comma at a line's end", "{\n  \"defaultLimit\": 5\n  \"maxAge\": \"1d\"\n}", 3, 3,
       "expected ',' or '}' after a member, found '\"'"},
      {"a trailing comma", "{\"defaultLimit\": 5,\n}", 2, 1,
       "expected a member's name in double quotes, found '}'"},
      {"a cut file", "{\"defaultLimit\": 5,", 1, 20,
       "expected a member's name in double quotes, found the end of the file"},
      {"a single-quoted name", "{'dedupe': \"all\"}", 1, 2,
       "expected a member's name in double quotes, found \"'\""},
      {"no colon", "{\"dedupe\" \"all\"}", 1, 11, "expected ':' after a member's name, found '\"'"},
      {"a bare word", "{\"dedupe\": all}", 1, 12,
       "expected a value (an object, array, string, number, true, false or null), found 'a'"},
      {"a misspelt literal", "{\"x\": ture}", 1, 8, "expected the value true, found 'u'"},
      {"columns count characters", "{\"\xc3\xa9t\xc3\xa9\": 1 2}", 1, 11,
       "expected ',' or '}' after a member, found '2'"},
      {"a raw tab in a string", "{\n\"a\": \"x\ty\"}", 2, 8,
       "a string holds a tab, which JSON writes as an escape (\\n, \\t, \\u0001)"},
      {"an unknown escape", "{\"a\": \"C:\\dir\"}", 1, 10,
       "a string holds an unknown escape: write a backslash as \\\\"},
      {"a short \\u escape", "{\"a\": \"\\u12\"}", 1, 12,
       "expected 4 hexadecimal digits after \\u, found '\"'"},
      {"an unclosed string", "{\"a\": \"x", 1, 9, "the string is not closed before the end of the file"},
      {"invalid UTF-8", "{\"a\": \"\xff\"}", 1, 8, "a string holds the byte 0xff, which is not UTF-8"},
      {"a leading zero", "{\"a\": 012}", 1, 8, "a number does not start with 0 followed by more digits"},
      {"a fraction without digits", "{\"a\": 1.}", 1, 9, "expected a digit in the number, found '}'"},
      {"a second value", "{} {}", 1, 4, "unexpected '{' after the end of the JSON value"},
      {"an empty file", "", 1, 1, "the file holds no JSON value (it is empty or only white space)"},
      {"only white space", "\n\n  ", 3, 3, "the file holds no JSON value (it is empty or only white space)"},
      {"an array's missing comma", "{\"a\": [1 2]}", 1, 10,
       "expected ',' or ']' after an element, found '2'"},
      {"too deep", std::string(kMaxDepth + 1, '['), 1, kMaxDepth + 1,
       "objects and arrays nested more than 1024 deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = FindSyntaxError(c.text);
    // The checks below read through e, so a row without an error has to end the test here; the
    // rows after it are then not run.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->line, c.line);
    EXPECT_EQ(e->column, c.column);
    EXPECT_EQ(e->what, c.says);
    // simdjson gives up on the same text: the position is only asked for
    // what the parser refuses.
    EXPECT_FALSE(ParseObject(c.text));
  }
}

// Brackets nested exactly kMaxDepth deep pass here, while the table above refuses one more, which
// pins the limit from both sides.
TEST(SyntaxError, NoneInValidJSON) {
  // The last text is an array and no object: only the syntax is judged here, so ParseObject is not
  // asked.
  for (const std::string& text : std::vector<std::string>{
           "{}", " {\"a\": [1, -2.5e+3, true, false, null, {\"b\": \"\\u00e9\\n\\\"\"}]} \n",
           "{\"\xc3\xa9\": \"\xf0\x9f\x98\x80\"}",
           std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')}) {
    EXPECT_FALSE(FindSyntaxError(text)) << text;
  }
}

TEST(SyntaxError, LoadNamesTheFileLineAndColumn) {
  vup::testing::TempDir home;
  ASSERT_TRUE(MkdirAll(home / ".config/vup", 0755));
  const std::string file = home / ".config/vup/config.json";
  // The same text as the table's first row, so 3:3 and its message are already settled; what this
  // test adds is the prefix with the file's path.
  const std::string text = "{\n  \"defaultLimit\": 5\n  \"maxAge\": \"1d\"\n}";
  vup::testing::WriteFile(file, text);
  // Only HOME has a value and other names read as unset, so the environment the test runs in
  // cannot lead Load to another file.
  const Getenv env = [&](const std::string& k) -> std::optional<std::string> {
    if (k == "HOME") return home.path();
    return std::nullopt;
  };
  auto c = Load(env);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(),
            "While parsing config: " + file + ":3:3: expected ',' or '}' after a member, found '\"'");
  EXPECT_EQ(vup::testing::ReadFile(file), text) << "nothing of the user's file is lost";
  // InspectFile is a second way to the same file and must fail in the same words as Load.
  auto report = InspectFile(env);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().Text(), c.error().Text());
}

}  // namespace
}  // namespace vup::config
