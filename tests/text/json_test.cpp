/*
 * Checks JSON string escaping against exact expected bytes: EscapeJSONString returns a whole
 * quoted literal, and AppendJSONString writes the same form at the end of an existing string.
 */
#include "text/json.hpp"

#include <gtest/gtest.h>

namespace vup::text {
namespace {

TEST(JSONTest, EscapesStrings) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The row with \x00 passes its length of 4, since a NUL would otherwise end the literal at once.
  // DEL stays a raw byte, while the controls below 0x20 are escaped.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a<b&c>d", R"("a\u003cb\u0026c\u003ed")"},
      {"quote\" back\\slash /", R"("quote\" back\\slash /")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Each byte outside valid UTF-8 is one replacement.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeJSONString(c.in), c.out) << c.in;
}

TEST(JSONTest, AppendsAfterExistingText) {
  std::string out = "{\"k\":";
  // Only the appended value is quoted and escaped.
  AppendJSONString(out, "v<");
  EXPECT_EQ(out, R"({"k":"v\u003c")");
}

}  // namespace
}  // namespace vup::text
