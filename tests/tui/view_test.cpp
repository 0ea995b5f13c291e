/*
 * Checks the text a model draws, by building models from made-up entries and comparing what View
 * returns for a colour profile. No key is pressed and no store is attached: the cursor, width and
 * height are set directly as fields. Layout tests compare whole strings, while the tests of the
 * visible window read IDs and the position line back out of a plain view. The last tests put
 * control characters into texts, IDs and a title and expect question marks in their place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/model.hpp"

namespace vup::tui {
namespace {

using term::ColorProfile;

database::EntryRef entry(std::string id, std::string value, const char* when = "2024-03-07T09:05:31+01:00") {
  auto t = text::ParseRFC3339(when);
  // A mistyped time in a test throws here, before the result is dereferenced.
  if (!t) throw std::runtime_error("bad time");
  return std::make_shared<database::Entry>(database::Entry{std::move(id), std::move(value), *t});
}

// `n` entries with IDs r001, r002, ... (row numbers counted from 1).
std::vector<database::EntryRef> rows(int n) {
  std::vector<database::EntryRef> out;
  for (int i = 1; i <= n; ++i) {
    char id[16];
    // shown() relies on this form, an "r" and three digits. IDs count from 1 and the cursor from
    // 0, so cursor 10 is on r011.
    std::snprintf(id, sizeof id, "r%03d", i);
    out.push_back(entry(id, "text"));
  }
  return out;
}

Model model(std::vector<database::EntryRef> entries, int64_t cursor, int64_t width, int64_t height) {
  // A null store is enough, since these models are only drawn.
  Model m = New(std::move(entries), nullptr, "Title");
  m.cursor = cursor;
  m.width = width;
  m.height = height;
  return m;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    size_t nl = s.find('\n', at);
    // At the last piece nl is npos, and substr cuts the oversized length at the end of the string.
    // An empty string gives one empty line, and a final newline gives an empty last line.
    out.push_back(s.substr(at, nl - at));
    if (nl == std::string::npos) return out;
    at = nl + 1;
  }
}

// The IDs on the rows of a plain view, and its position line ("" for none).
struct Shown {
  std::vector<std::string> ids;
  std::string cursorId;
  std::string scroll;
};

Shown shown(const Model& m) {
  Shown s;
  for (auto& l : lines(m.View(ColorProfile::Ascii))) {
    // A row is told by its marker, two characters, followed by the "r" of the ID, which fills
    // positions 2 to 5. The help line also starts with two spaces but goes on with "j", so it is
    // not taken for a row.
    if (l.size() > 6 && (l.starts_with("> r") || l.starts_with("  r"))) {
      s.ids.push_back(l.substr(2, 4));
      if (l[0] == '>') s.cursorId = l.substr(2, 4);
    } else if (l.starts_with("(")) {
      s.scroll = l;
    }
  }
  return s;
}

// The help line is 45 characters wide, and the two blank lines above it are padded to that width.
// No newline follows, because the view ends here.
const std::string kHelpBlock =
    std::string(45, ' ') + "\n" + std::string(45, ' ') + "\n  j/k up/down  enter select  d delete  q quit";

TEST(View, PlainScreenOfThreeEntries) {
  // The line break in the first text is drawn as a space. Times appear in the offset they were
  // stored with: 17:12-05:00 stays 17:12.
  Model m = New({entry("3f2a", "meeting notes\nfor tomorrow"),
                 entry("0b1c", "hello world", "2024-03-07T08:59:00+01:00"),
                 entry("9e40", "ls -la /tmp", "2024-03-06T17:12:00-05:00")},
                nullptr, "Clipboard History (3 entries)");
  m.width = 120;
  m.height = 40;
  EXPECT_EQ(m.View(ColorProfile::Ascii),
            "Clipboard History (3 entries)\n"
            "> 3f2a 03/07 09:05  meeting notes for tomorrow\n"
            "  0b1c 03/07 08:59  hello world\n"
            "  9e40 03/06 17:12  ls -la /tmp\n" +
                kHelpBlock);
}

TEST(View, PinnedEntriesAreMarkedBetweenTimeAndText) {
  auto pinned = entry("3f2a", "keep me");
  pinned->Pinned = true;
  Model m = New({pinned, entry("0b1c", "hello world", "2024-03-07T08:59:00+01:00")}, nullptr, "Title");
  m.width = 120;
  m.height = 40;
  // The star adds a column: " * " stands where an unpinned row has two spaces, so the pinned text
  // starts one place further right.
  EXPECT_EQ(m.View(ColorProfile::Ascii),
            "Title\n"
            "> 3f2a 03/07 09:05 * keep me\n"
            "  0b1c 03/07 08:59  hello world\n" +
                kHelpBlock);
}

TEST(View, ColouredBytes) {
  Model m = New({entry("3f2a", "one"), entry("0b1c", "two")}, nullptr, "T");
  // With the cursor on the second row, one view covers both looks: the selected row has its own
  // colours for marker, ID, time and text, and the other row's blank marker carries no style.
  m.cursor = 1;
  EXPECT_EQ(m.View(ColorProfile::ANSI256),
            "\x1b[1;38;5;213mT\x1b[0m\n"
            "  \x1b[1;38;5;82m3f2a\x1b[0m \x1b[38;5;244m03/07 09:05\x1b[0m  \x1b[38;5;245mone\x1b[0m\n"
            "\x1b[1;38;5;212m> \x1b[0m\x1b[1;38;5;154m0b1c\x1b[0m \x1b[38;5;250m03/07 09:05\x1b[0m  "
            "\x1b[38;5;252mtwo\x1b[0m\n" +
                std::string(45, ' ') + "\n\x1b[38;5;241m\x1b[0m" + std::string(45, ' ') +
                "\n\x1b[38;5;241m  j/k up/down  enter select  d delete  q quit\x1b[0m");
}

TEST(View, EmptyListShowsOnlyItsText) {
  Model m = New({}, nullptr, "Clipboard History (0 entries)");
  // Neither title nor help is drawn. The blank line is as wide as the message, 26 characters.
  EXPECT_EQ(m.View(ColorProfile::Ascii), std::string(26, ' ') + "\nNo clipboard entries found");
  EXPECT_EQ(m.View(ColorProfile::ANSI256),
            std::string(26, ' ') + "\n\x1b[3;38;5;241mNo clipboard entries found\x1b[0m");
}

TEST(View, WindowFollowsTheCursor) {
  struct Case {
    int64_t cursor;
    std::string first, last, scroll;
  };
  for (const auto& c :
       {Case{1, "r001", "r006", "(1-6 of 30)"}, Case{10, "r008", "r013", "(8-13 of 30)"},
        Case{28, "r025", "r030", "(25-30 of 30)"}, Case{29, "r025", "r030", "(25-30 of 30)"}}) {
    // Height 12 shows 6 rows, and the window starts 3 above the cursor, held within the list.
    // Cursor 10 starts at index 7, which is r008; cursor 1 would start below 0 and stays at r001;
    // cursor 28 would start at 25 but is held at 30 - 6 = 24, which is r025.
    Shown s = shown(model(rows(30), c.cursor, 80, 12));
    ASSERT_EQ(s.ids.size(), 6u) << "cursor " << c.cursor;
    EXPECT_EQ(s.ids.front(), c.first) << "cursor " << c.cursor;
    EXPECT_EQ(s.ids.back(), c.last) << "cursor " << c.cursor;
    EXPECT_EQ(s.scroll, c.scroll) << "cursor " << c.cursor;
    char want[16];
    std::snprintf(want, sizeof want, "r%03d", int(c.cursor + 1));
    EXPECT_EQ(s.cursorId, want);
  }
}

TEST(View, RowsShownForTheTerminalHeight) {
  struct Case {
    int count;
    int64_t height;
    size_t rowsShown;
    std::string scroll;
  };
  // The cases fit height minus 6 with a floor of 5: 12 gives 6, 11 gives 5, and 1 still gives 5.
  // Height 0 stands for an unknown size and gives 10.
  const Case cases[] = {
      {30, 0, 10, "(1-10 of 30)"},  // size not known yet
      {30, 12, 6, "(1-6 of 30)"},  {30, 11, 5, "(1-5 of 30)"},
      {30, 1, 5, "(1-5 of 30)"},   {6, 12, 6, ""},  // exactly maxVisible: no position line
      {7, 12, 6, "(1-6 of 7)"},
  };
  for (const auto& c : cases) {
    Shown s = shown(model(rows(c.count), 0, 80, c.height));
    EXPECT_EQ(s.ids.size(), c.rowsShown) << c.count << " entries, height " << c.height;
    EXPECT_EQ(s.scroll, c.scroll) << c.count << " entries, height " << c.height;
  }
  // With more than 5 entries and a small terminal the view is 10 lines.
  EXPECT_EQ(lines(model(rows(8), 0, 80, 4).View(ColorProfile::Ascii)).size(), 10u);
}

TEST(View, PreviewWidthFollowsTheTerminalWidth) {
  const std::string letters(100, 'x');
  // Pairs of terminal width and preview length. The length is the width minus 30 but at least 20,
  // so 51 gives 21 and 1 gives 20; width 0, not known yet, gives 60.
  const std::pair<int64_t, size_t> cases[] = {{0, 60}, {100, 70}, {51, 21}, {50, 20}, {1, 20}};
  for (auto [width, len] : cases) {
    Model m = model({entry("abcd", letters)}, 0, width, 40);
    std::string row = lines(m.View(ColorProfile::Ascii))[1];
    // Starting behind the marker, the first double space is the gap between time and preview.
    std::string preview = row.substr(row.find("  ", 2) + 2);
    // The dots count towards the length: at width 51 the preview is 18 letters and "...".
    EXPECT_EQ(preview, letters.substr(0, len - 3) + "...") << "width " << width;
  }
}

TEST(View, BlankTextGivesAnEmptyPreview) {
  Model m = model({entry("abcd", " \t\r\n  ")}, 0, 80, 40);
  // The text is trimmed to nothing, but the two spaces after the time stay; in colour, the text's
  // style is opened and closed around nothing.
  EXPECT_EQ(lines(m.View(ColorProfile::Ascii))[1], "> abcd 03/07 09:05  ");
  EXPECT_EQ(lines(m.View(ColorProfile::ANSI256))[1],
            "\x1b[1;38;5;212m> \x1b[0m\x1b[1;38;5;154mabcd\x1b[0m \x1b[38;5;250m03/07 09:05\x1b[0m  "
            "\x1b[38;5;252m\x1b[0m");
}

TEST(View, ControlCharactersOfATextNeverReachTheTerminal) {
  // Each control character becomes one "?", also when it takes two bytes in UTF-8. Some literals
  // are split because a \x escape swallows any hex digits that follow: "\x07" directly before "b"
  // would be read as one number.
  const struct {
    std::string value, preview;
  } cases[] = {
      {"a\x1b]52;c;eA==\x07"
       "b\x1b[2J",
       "a?]52;c;eA==?b?[2J"},
      {"x\xc2\x9b"
       "31my\xc2\x9dz\xc2\x80",
       "x?31my?z?"},  // C1: U+009B is CSI on many terminals
      {"x\x9b"
       "31my",
       "x?31my"},  // the same as a stray byte
      {"del\x7f", "del?"},
      {"inner\xc2\x85nel", "inner?nel"},  // NEL is trimmed at the ends, shown as ? inside
  };
  for (const auto& c : cases) {
    Model m = model({entry("abcd", c.value)}, 0, 80, 40);
    EXPECT_EQ(lines(m.View(ColorProfile::Ascii))[1], "> abcd 03/07 09:05  " + c.preview);
  }
}

TEST(View, IDsAndTheTitleNeverPassControlsOn) {
  // IDs come from the file as they are; the title holds a search text.
  Model m = New({entry("\x1b]2;PWNED\x07\x1b[2J", "x"), entry("ok\xc2\x9b", "y")}, nullptr,
                "Search results for '\x1b[31mred' (2 found)");
  m.width = 80;
  m.height = 40;
  for (ColorProfile p : {ColorProfile::Ascii, ColorProfile::ANSI256}) {
    const std::vector<std::string> got = lines(m.View(p));
    if (p == ColorProfile::Ascii) {
      EXPECT_EQ(got[0], "Search results for '?[31mred' (2 found)");
      // ESC, BEL and the second ESC each turn into a "?", while the printable rest of the
      // sequences stays as plain text.
      EXPECT_EQ(got[1], "> ?]2;PWNED??[2J 03/07 09:05  x");
      EXPECT_EQ(got[2], "  ok? 03/07 09:05  y");
    }
    // Coloured, the only escapes are the styles' own SGR sequences.
    for (const std::string& l : got) {
      // From each ESC to the next "m" there may be only "[", digits and semicolons. A clear-screen
      // sequence fails this, because its "J" comes before any "m".
      for (size_t at = l.find('\x1b'); at != std::string::npos; at = l.find('\x1b', at + 1)) {
        const size_t end = l.find('m', at);
        ASSERT_NE(end, std::string::npos) << l;
        EXPECT_EQ(l.substr(at + 1, 1), "[") << l;
        EXPECT_EQ(l.find_first_not_of("0123456789;", at + 2), end) << l;
      }
      EXPECT_EQ(l.find('\x07'), std::string::npos) << l;
      // U+009B starts a sequence without an ESC, so the loop above would not notice it.
      EXPECT_EQ(l.find("\xc2\x9b"), std::string::npos) << l;
    }
  }
}

}  // namespace
}  // namespace vup::tui
