/*
 * Checks the helpers that prepare text for a terminal, a preview or a quoted message: they replace
 * control characters, cut by bytes and escape. Most tests walk a table, and a failed row prints a
 * label or its own text while the rows after it still run. Inputs are spelled as bytes because the
 * rules turn on whether a byte belongs to a whole UTF-8 character or stands alone. The tests share
 * no state, so their order does not matter.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vup::text {
namespace {

TEST(ShowControls, ReplacesWhatWouldActOnATerminal) {
  const struct {
    const char* what;
    // Inputs with a NUL need an explicit length, since a plain literal would end at the zero byte.
    // Literals are split after a hex escape because it would swallow a following hex digit:
    // "\x7fb" is one escape, not two characters.
    std::string in, want;
  } cases[] = {
      {"escape sequences", "\x1b[2J\x1b]0;T\x07\x1b[31m", "?[2J?]0;T??[31m"},
      {"every C0 control but tab", std::string("\0\x01\n\r\x1f\t", 6), "?????\t"},
      {"DEL",
       "a\x7f"
       "b",
       "a?b"},
      {"C1 as characters (U+0080, U+009B CSI, U+009F)",
       "\xc2\x80\xc2\x9b"
       "31m\xc2\x9f",
       "??31m?"},
      {"C1 as stray bytes",
       "a\x9b"
       "31m\x80\x9f",
       "a?31m??"},
      {"stray bytes above the C1 range stay", "\xa0\xff\xc3", "\xa0\xff\xc3"},
      {"next to C1: no-break space, e-acute, euro, emoji stay",
       "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a lead byte before a C1 byte is no character", "\xe2\x9b", "\xe2?"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShowControls(c.in), c.want) << c.what;
}

// An error's own layout (Error::Laid) keeps its line feeds and tabs, also
// inside a Wrap; whatever stands around it (a path, an ID, a server's text)
// is shown as ShowControls shows it.
TEST(ShowError, KeepsTheOwnLayoutAndCleansWhatCameFromOutside) {
  // Used both bare and under two wraps: its line feeds and tab must survive each time, while its
  // escape still turns into "?".
  const Error laid = Error::Laid("first line\n\tindented\x1b[2J\n");
  const struct {
    const char* what;
    Error error;
    std::string want;
  } cases[] = {
      {"plain: every line feed from outside", Error("open /tmp/a\nb\x1b]2;x\x07: no such file"),
       "open /tmp/a?b?]2;x?: no such file"},
      {"laid: its lines and tabs, its escape shown", laid, "first line\n\tindented?[2J\n"},
      {"laid inside wraps with hostile contexts", Wrap("at /p\nq", Wrap("ctx\x1b", laid)),
       "at /p?q: ctx?: first line\n\tindented?[2J\n"},
      {"a system error wrapped around nothing laid", Wrap("x\ny", ErrnoError("open /a\n", 2)),
       "x?y: open /a?: no such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShowError(c.error), c.want) << c.what;
}

// The budget counts bytes: of two 3-byte characters, 5 bytes hold only the first, as the second
// would end at byte 6.
TEST(CutAtCharacter, KeepsOnlyWholeCharactersWithinTheBudget) {
  const struct {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"hello", 5, "hello"},
      {"hello", 4, "hell"},
      {"", 0, ""},
      {"ab\xc3\xa9", 3, "ab"},  // 2-byte character over the cut
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
      {"\xe4\xb8\xad\xe6\x96\x87", 5, "\xe4\xb8\xad"},  // CJK, 3 bytes each
      {"a\xf0\x9f\x98\x80z", 4, "a"},                   // emoji, 4 bytes
      {"a\xf0\x9f\x98\x80z", 5, "a\xf0\x9f\x98\x80"},
      {"\xff\xfe\xc3", 2, "\xff\xfe"},  // stray bytes are one each
      {"a\xc3(", 2, "a\xc3"},           // a lead byte without its continuation
  };
  for (const auto& c : cases) EXPECT_EQ(CutAtCharacter(c.in, c.max), c.want) << c.in << " / " << c.max;
}

TEST(PreviewHead, AddsTheEllipsisOnlyWhenSomethingIsLeftOut) {
  EXPECT_EQ(PreviewHead(std::string(50, 'x'), 50), std::string(50, 'x'));
  EXPECT_EQ(PreviewHead(std::string(51, 'x'), 50), std::string(50, 'x') + "...");
  // These are 51 bytes, and the last character fills bytes 50 and 51, so it is dropped whole and
  // 49 bytes stay. The dots are not counted in the budget.
  EXPECT_EQ(PreviewHead(std::string(49, 'x') + "\xc3\xa9", 50), std::string(49, 'x') + "...");
}

TEST(Quote, EscapesWhatIsNotPrintable) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"/home/a b/config.json", R"("/home/a b/config.json")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"\xff"
       "a\xc3",
       R"("\xffa\xc3")"},                                           // stray bytes
      {"\xc2\x85\xc2\xa0\xe2\x80\x8b", R"("\u0085\u00a0\u200b")"},  // NEL, no-break space, zero width space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                      // a format character above U+FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                         // U+FFFD itself is printable
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace vup::text
