// The "/" filter line and the page keys, driven through Update over a real
// history file.
#include "tui/filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/search.hpp"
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
      {{"/", "a"}, {"b000", "b001"}, "Search results for 'a' (4 found)", true},  // all counted, 2 shown
      {{"/", "a", "p", "p"}, {"b000", "b002"}, "Search results for 'app' (3 found)", true},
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
            std::string(18, ' ') + "\nNo match for 'zzz'\n/zzz  enter/arrows keep  esc clear");
  EXPECT_EQ(press(open, {"esc"}).View(ColorProfile::Ascii), closed);
}

// A filter that finds nothing says so, with its text quoted and shown
// without control characters; one that finds something counts it all.
TEST(Filter, SaysWhatItFound) {
  History h(kValues);
  Model m = New(h.db->List(0), h.db.get(), "Clipboard History (6 entries)", 1);
  struct Case {
    std::vector<std::string> keys;
    std::string first;  // the view's first line that is not blank
  } cases[] = {
      {{"/", "x", "y", "z"}, "No match for 'xyz'"},
      {{"/", "it's"}, "No match for 'it's'"},
      {{"/",
        "a\xc2\x9b"
        "2J"},
       "No match for 'a?2J'"},                           // C1 CSI, as typed or pasted
      {{"/", "p"}, "Search results for 'p' (3 found)"},  // one row shown
      {{"/", "\xc2\x9b"}, "No match for '?'"},
  };
  for (const auto& c : cases) {
    Model f = press(m, c.keys);
    std::string v = f.View(ColorProfile::Ascii);
    v.erase(0, v.find_first_not_of(" \n"));
    EXPECT_EQ(v.substr(0, v.find('\n')), c.first) << c.keys.back();
  }
}

// Deleting a row of a filtered list keeps the filter: its title counts the
// matches left, the rows fill up to the limit again, and Escape brings back
// the full list without the entry.
TEST(Filter, DeletingInAFilteredListKeepsTheFilter) {
  History h({"apple 1", "pear", "apple 2", "apple 3", "plum", "apple 4"});
  Model m =
      press(New(h.db->List(0), h.db.get(), "Clipboard History (6 entries)", 2), {"/", "apple", "enter"});
  EXPECT_EQ(m.title, "Search results for 'apple' (4 found)");
  EXPECT_EQ(ids(m), (std::vector<std::string>{"b000", "b002"}));
  m = press(m, {"j", "d"});
  EXPECT_FALSE(h.db->Get("b002"));
  EXPECT_EQ(m.title, "Search results for 'apple' (3 found)");
  EXPECT_EQ(ids(m), (std::vector<std::string>{"b000", "b003"}));
  EXPECT_EQ(m.cursor, 1);
  m = press(m, {"d", "d"});
  EXPECT_EQ(m.title, "Search results for 'apple' (1 found)");
  m = press(m, {"d"});
  EXPECT_EQ(m.title, "Search results for 'apple' (0 found)");
  std::string v = m.View(ColorProfile::Ascii);
  EXPECT_NE(v.find("No match for 'apple'"), std::string::npos) << v;
  // A key that extends the filter after the deletions searches what is
  // stored now.
  m = press(m, {"/", "backspace", "backspace", "backspace", "backspace", "backspace", "p", "l"});
  EXPECT_EQ(ids(m), (std::vector<std::string>{"b004"}));
  m = press(m, {"esc"});
  EXPECT_EQ(ids(m), (std::vector<std::string>{"b001", "b004"}));
}

// Ticks until the model's search is done, as the loop sends them.
Model settle(Model m, int& ticks) {
  ticks = 0;
  while (true) {
    auto [next, cmd] = std::move(m).Update(term::TickMsg{});
    m = std::move(next);
    if (cmd != term::Cmd::Work) return m;
    ++ticks;
  }
}

// The search runs in slices between keys: a key returns with Cmd::Work and
// the answer so far, each tick adds to it, keys typed meanwhile narrow it,
// and the end result is a fresh search's. Ctrl+C quits without waiting for
// it; a key that acts on the rows completes it first.
TEST(Filter, AnswersInSlicesBetweenKeys) {
  std::vector<std::string> values;
  for (int i = 0; i < 120; ++i)
    values.push_back(std::string(200, i % 3 == 0 ? 'a' : 'b') + " tail" + std::to_string(i));
  History h(values);
  Model base = New(h.db->List(0), h.db.get(), "Clipboard History (120 entries)", 5);
  base.sliceBytes = 1000;  // a few entries a slice
  auto [m, cmd] = press(base, {"/", "a"}).Update(KeyMsg{"a"});
  EXPECT_EQ(cmd, term::Cmd::Work);
  EXPECT_EQ(m.title.rfind("Searching for 'aa' (", 0), 0u) << m.title;
  // Ctrl+C quits at once.
  auto [quit, qcmd] = m.Update(KeyMsg{"ctrl+c"});
  EXPECT_EQ(qcmd, term::Cmd::Quit);
  EXPECT_FALSE(quit.search.Done());
  // Typing on narrows the unfinished answer.
  m = press(m, {"a", "a"});
  int ticks = 0;
  m = settle(std::move(m), ticks);
  EXPECT_GT(ticks, 2);
  std::vector<std::string> want;
  for (auto& r : search::NewSearcher(h.db.get()).Search("aaaa", {})) want.push_back(r.Entry->ID);
  ASSERT_EQ(want.size(), 40u);
  EXPECT_EQ(m.title, "Search results for 'aaaa' (40 found)");
  EXPECT_EQ(ids(m), std::vector<std::string>(want.begin(), want.begin() + 5));
  // Enter in the middle of a search picks from the whole answer.
  Model again = press(base, {"/", "t", "a", "i", "l", "1", "1"});
  EXPECT_FALSE(again.search.Done());
  auto [picked, pcmd] = press(again, {"enter"}).Update(KeyMsg{"enter"});
  EXPECT_EQ(pcmd, term::Cmd::Quit);
  ASSERT_TRUE(picked.Selected());
  EXPECT_EQ(picked.Selected()->Value, std::string(200, 'b') + " tail11");
  EXPECT_EQ(picked.title, "Search results for 'tail11' (11 found)");
}

}  // namespace
}  // namespace vup::tui
