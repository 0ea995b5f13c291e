// The whole text of an entry below the list ("p"): wrapped at the width,
// tabs to their columns, controls as "?", cut with a mark only by the rows.
#include "tui/below.hpp"

#include <gtest/gtest.h>

namespace vup::tui {
namespace {

// Any output opens with a line feed that does not count as a row, and the mark takes one of the
// rows. Six lines in 3 rows thus show two lines and "4 more". Widths are columns, not bytes: after
// "abc" at width 4, a two-column character has to wrap.
TEST(WrappedText, Table) {
  const struct {
    const char* what;
    std::string value;
    int64_t rows, width;
    std::string shown;
  } cases[] = {
      {"fits", "ab\ncd", 5, 10, "\nab\ncd"},
      {"a long line wraps at the width", "abcdefghij", 5, 4, "\nabcd\nefgh\nij"},
      {"exactly the width is one row", "abcd\nef", 5, 4, "\nabcd\nef"},
      {"tabs go to the next multiple of 8", "a\tb\n\tc\nabcdefgh\tx", 5, 20,
       "\na       b\n        c\nabcdefgh        x"},
      {"a tab stops at the row's end", "abcdef\tg", 5, 8, "\nabcdef  \ng"},
      {"a wide character that does not fit starts the next row", "abc\xe4\xb8\xad", 5, 4,
       "\nabc\n\xe4\xb8\xad"},
      {"controls as ?, CR before LF dropped, a lone CR shown", "a\x1b[7mb\r\nc\rd\xc2\x9b", 5, 20,
       "\na?[7mb\nc?d?"},
      {"cut by the rows with the lines left", "1\n2\n3\n4\n5\n6", 3, 20, "\n1\n2\n... (4 more lines)"},
      {"a final line feed opens no line to count", "1\n2\n3\n", 2, 20, "\n1\n... (2 more lines)"},
      {"a line cut inside counts as left", "abcdefghijklmnopqrstuvwxyz\nk", 2, 20,
       "\nabcdefghijklmnopqrst\n... (2 more lines)"},
      {"the mark is cut at the width too", "abcdefghij\nk", 2, 4, "\nabcd\n... "},
      {"one row: only the mark", "1\n2", 1, 20, "\n... (2 more lines)"},
      {"no row: nothing", "1", 0, 20, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WrappedText(c.value, c.rows, c.width), c.shown) << c.what;
}

TEST(WrappedText, ALongTextIsReadOnlyAsFarAsItIsShown) {
  const std::string big(64u << 20, 'x');
  // The text is a single line of 64 MiB. One row shows its first 20 columns, and the rest of that
  // same line counts as one line left, hence the singular "line".
  EXPECT_EQ(WrappedText(big, 2, 20), "\n" + std::string(20, 'x') + "\n... (1 more line)");
}

TEST(KeyList, EveryKeyAndCutByTheRows) {
  const std::string all = KeyList(40, 80);
  // The blank after a single letter keeps the "p" and "d" inside "pgup/pgdown" from passing for
  // those keys.
  for (const char* k : {"j/k", "g/G", "pgup/pgdown", "/", "p ", "?", "enter", "d ", "u ", "q, esc, ctrl+c"}) {
    EXPECT_NE(all.find(k), std::string::npos) << k;
  }
  // The heading and the first key take two rows and the mark the third, so the 9 lines left mean
  // 11 in all, well within the 40 rows asked for above.
  EXPECT_EQ(KeyList(3, 80), "\nKeys:\n  j/k, up/down     move\n... (9 more lines)");
}

}  // namespace
}  // namespace vup::tui
