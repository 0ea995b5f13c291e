// The "/" filter line and the page keys, driven through Update over a real
// history file.
#include "tui/filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.hpp"
#include "tui/model.hpp"

namespace vup::tui {
namespace {

using term::ColorProfile;
using term::KeyMsg;

// Entries newest first: IDs b000.., values from `values` in that order.
struct History {
  testing::TempDir dir;
  std::string path = dir / "history.db";
  std::unique_ptr<database::Database> db;

  explicit History(const std::vector<std::string>& values) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
      char head[96];
      std::snprintf(head, sizeof head, "{\"id\":\"b%03zu\",\"value\":\"", i);
      char tail[96];
      std::snprintf(tail, sizeof tail, "\",\"datetime\":\"2024-03-07T%02zu:%02zu:00Z\"}\n", 20 - i / 60,
                    59 - i % 60);
      text += head + values[i] + tail;
    }
    testing::WriteFile(path, text, 0600);
    db = std::move(*database::Database::Load(path));
  }
};

std::vector<std::string> ids(const Model& m) {
  std::vector<std::string> out;
  for (auto& e : m.entries) out.push_back(e->ID);
  return out;
}

Model press(Model m, const std::vector<std::string>& keys) {
  for (const auto& k : keys) m = std::move(m).Update(KeyMsg{k}).first;
  return m;
}

const std::vector<std::string> kValues = {"Apple pie", "banana",    "APPLE juice",
                                          "cherry",    "pineapple", "Ελληνικά"};

TEST(Filter, TypingFiltersTheWholeHistoryLive) {
  History h(kValues);
  // The list shows only the newest two, as with a limit of 2; a filter
  // searches the whole history, at most 2 rows.
  Model base = New(h.db->List(2), h.db.get(), "Clipboard History (2 entries)", 2);
  struct Case {
    std::vector<std::string> keys;
    std::vector<std::string> rows;
    std::string title;
    bool open;
  } cases[] = {
      {{"/"}, {"b000", "b001"}, "Clipboard History (2 entries)", true},
      {{"/", "a"}, {"b000", "b001"}, "Search results for 'a' (2 found)", true},
      {{"/", "a", "p", "p"}, {"b000", "b002"}, "Search results for 'app' (2 found)", true},
      {{"/", "APPLE", " ", "j"}, {"b002"}, "Search results for 'APPLE j' (1 found)", true},
      {{"/", "ελλ"}, {"b005"}, "Search results for 'ελλ' (1 found)", true},
      {{"/", "x"}, {}, "Search results for 'x' (0 found)", true},
      {{"/", "c", "h", "backspace", "backspace"}, {"b000", "b001"}, "Clipboard History (2 entries)", true},
      {{"/", "backspace"}, {"b000", "b001"}, "Clipboard History (2 entries)", true},
      {{"/", "[ch]"}, {"b003"}, "Search results for 'ch' (1 found)", true},  // pasted
      {{"/", "c", "h", "enter"}, {"b003"}, "Search results for 'ch' (1 found)", false},
      {{"/", "c", "esc"}, {"b000", "b001"}, "Clipboard History (2 entries)", false},
      {{"/", "q", "j", "k", "d", "g", "G"}, {}, "Search results for 'qjkdgG' (0 found)", true},
      {{"/", "tab", "left", "alt+x", "home"}, {"b000", "b001"}, "Clipboard History (2 entries)", true},
  };
  for (const auto& c : cases) {
    Model m = press(base, c.keys);
    std::string keys;
    for (auto& k : c.keys) keys += k + " ";
    EXPECT_EQ(ids(m), c.rows) << keys;
    EXPECT_EQ(m.title, c.title) << keys;
    EXPECT_EQ(m.filtering, c.open) << keys;
    EXPECT_FALSE(m.Quitting()) << keys;
  }
  EXPECT_TRUE(h.db->Get("b001"));  // "d" typed into the line deleted nothing
}

TEST(Filter, LeavingTheLineKeepsTheListAndTheKeysTheirMeaning) {
  History h(kValues);
  Model m = press(New(h.db->List(0), h.db.get(), "Clipboard History (6 entries)"), {"/", "p", "l", "e"});
  EXPECT_EQ(ids(m), (std::vector<std::string>{"b000", "b002", "b004"}));
  // An arrow leaves the line and moves.
  m = press(m, {"down"});
  EXPECT_FALSE(m.filtering);
  EXPECT_EQ(m.cursor, 1);
  // Enter now picks the row under the cursor.
  auto [picked, cmd] = m.Update(KeyMsg{"enter"});
  EXPECT_EQ(cmd, term::Cmd::Quit);
  ASSERT_TRUE(picked.Selected());
  EXPECT_EQ(picked.Selected()->ID, "b002");
  // "d" deletes from the filtered list; Escape on the reopened line brings
  // back the full list without it.
  m = press(m, {"d"});
  EXPECT_EQ(ids(m), (std::vector<std::string>{"b000", "b004"}));
  EXPECT_FALSE(h.db->Get("b002"));
  m = press(m, {"/"});
  EXPECT_EQ(m.filter, "ple");
  m = press(m, {"esc"});
  EXPECT_EQ(ids(m), (std::vector<std::string>{"b000", "b001", "b003", "b004", "b005"}));
  EXPECT_EQ(m.title, "Clipboard History (5 entries)");
  // Closed, Escape quits as always.
  EXPECT_EQ(m.Update(KeyMsg{"esc"}).second, term::Cmd::Quit);
  // Ctrl+C quits also from the open line.
  EXPECT_EQ(press(m, {"/"}).Update(KeyMsg{"ctrl+c"}).second, term::Cmd::Quit);
}

TEST(Filter, PageKeys) {
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back("v" + std::to_string(i));
  History h(many);
  Model m = New(h.db->List(0), h.db.get(), "t");
  m.height = 12;  // 6 rows a page
  struct Case {
    std::vector<std::string> keys;
    int64_t cursor;
  } cases[] = {
      {{"pgdown"}, 6}, {{"pgdown", "pgdown"}, 12}, {{"end", "pgdown"}, 29},   {{"end", "pgup"}, 23},
      {{"pgup"}, 0},   {{"j", "pgup"}, 0},         {{"/", "v", "pgdown"}, 6},  // leaves the line and pages
  };
  for (const auto& c : cases) EXPECT_EQ(press(m, c.keys).cursor, c.cursor) << c.keys.back();
  EXPECT_EQ(press(New({}, nullptr, "t"), {"pgdown", "pgup"}).cursor, 0);
}

TEST(Filter, TheLineIsDrawnOnlyWhileOpen) {
  History h(kValues);
  Model m = New(h.db->List(0), h.db.get(), "Clipboard History (6 entries)");
  const std::string closed = m.View(ColorProfile::Ascii);
  EXPECT_TRUE(closed.ends_with("  j/k up/down  enter select  d delete  q quit")) << closed;
  Model open = press(m, {"/", "ch"});
  const std::string v = open.View(ColorProfile::Ascii);
  EXPECT_TRUE(v.ends_with("  j/k up/down  enter select  d delete  q quit\n/ch  enter/arrows keep  esc clear"))
      << v;
  Model none = press(m, {"/", "zzz"});
  EXPECT_EQ(none.View(ColorProfile::Ascii),
            "                          \nNo clipboard entries found\n/zzz  enter/arrows keep  esc clear");
  EXPECT_EQ(press(open, {"esc"}).View(ColorProfile::Ascii), closed);
}

}  // namespace
}  // namespace vup::tui
