// The picker's keys, the question "d" asks on a pinned row, and "u", which
// puts the deletions made while the list is open back through the store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.hpp"
#include "text/time.hpp"
#include "tui/model.hpp"

namespace vup::tui {
namespace {

using term::Cmd;
using term::KeyMsg;

// a000 (pinned), a001, a002, a003, newest first, each "text N".
struct Pinned {
  // Declared first because path is built from it, and members are initialised in the order of
  // their declaration.
  testing::TempDir dir;
  std::string path = dir / "history.db";
  // The exact bytes written to the file, kept so that a test can show that a key changed nothing
  // by comparing the file with them.
  std::string text;
  std::unique_ptr<database::Database> db;

  Pinned() {
    // Counts down so that the file holds the oldest entry first: a003 gets minute 9 - 3 = 6, a000
    // gets minute 9 and the pin.
    for (int i = 3; i >= 0; --i) {
      text += "{\"id\":\"a00" + std::to_string(i) + "\",\"value\":\"text " + std::to_string(i) +
              "\",\"datetime\":\"2024-03-07T09:0" + std::to_string(9 - i) + ":00+01:00\"" +
              (i == 0 ? ",\"pinned\":true" : "") + "}\n";
    }
    testing::WriteFile(path, text, 0600);
    db = std::move(*database::Database::Load(path));
  }
  // The model gets a plain pointer to the store, which the fixture keeps owning, so the fixture
  // must outlive the model.
  Model List() const { return New(db->List(0), db.get(), "Clipboard History (4 entries)"); }
  // What a fresh reading of the file holds, newest first: ID, value, time, pin.
  std::vector<std::string> Stored() const {
    std::vector<std::string> out;
    // Loads the file again instead of asking db, so the result shows what reached the disk and not
    // what the open store remembers.
    auto fresh = database::Database::Load(path);
    for (auto& e : (*fresh)->List(0)) {
      out.push_back(e->ID + " " + e->Value + " " + text::FormatRFC3339(e->DateTime) +
                    (e->Pinned ? " *" : ""));
    }
    return out;
  }
};

// Feeds the keys one after another, each to the model the previous one returned. `last` receives
// the command of the final key alone, or Cmd::None when there are no keys.
Model press(Model m, const std::vector<std::string>& keys, Cmd* last = nullptr) {
  Cmd cmd = Cmd::None;
  for (const auto& k : keys) std::tie(m, cmd) = std::move(m).Update(KeyMsg{k});
  if (last) *last = cmd;
  return m;
}

std::vector<std::string> ids(const Model& m) {
  std::vector<std::string> out;
  for (auto& e : m.entries) out.push_back(e->ID);
  return out;
}

// The untouched file in the format of Stored(). The index equals the number in the ID, so
// kStored[1] is a001.
const std::vector<std::string> kStored = {
    "a000 text 0 2024-03-07T09:09:00+01:00 *", "a001 text 1 2024-03-07T09:08:00+01:00",
    "a002 text 2 2024-03-07T09:07:00+01:00", "a003 text 3 2024-03-07T09:06:00+01:00"};

TEST(Picker, EveryPrintableKeyFiltersAndNoKeyDeletes) {
  Pinned h;
  Model m = h.List();
  m.picker = true;
  // The browser's letters, typed: a filter that matches nothing.
  m = press(std::move(m), {"d", "j", "k", "q", "g", "G", "u", "p", "?", "/", "y"});
  EXPECT_EQ(m.filter, "djkqgGup?/y");
  EXPECT_TRUE(m.entries.empty());
  EXPECT_FALSE(m.Quitting());
  // Ctrl+U empties the line first; Backspace then takes back the typed space. The remaining "text"
  // occurs in all four values, so four rows return.
  m = press(std::move(m), {"ctrl+u", "t", "e", "x", "t", " ", "backspace"});
  EXPECT_EQ(m.filter, "text");
  EXPECT_EQ(ids(m).size(), 4u);
  EXPECT_EQ(testing::ReadFile(h.path), h.text) << "a key typed into the picker changed the history";
}

TEST(Picker, MovesWithArrowsAndCtrlKeysPicksWithEnterLeavesWithEscape) {
  // Moves start at row 0 of four and stop at the ends: End then Ctrl+K gives 3 - 1 = 2, and five
  // times Ctrl+N stays at 3.
  const struct {
    std::vector<std::string> keys;
    int64_t cursor;
  } moves[] = {
      {{"down", "down"}, 2},
      {{"ctrl+j", "ctrl+n", "ctrl+j"}, 3},
      {{"end", "ctrl+k"}, 2},
      {{"end", "ctrl+p", "up"}, 1},
      {{"ctrl+k"}, 0},
      {{"end", "home"}, 0},
      {{"ctrl+n", "ctrl+n", "ctrl+n", "ctrl+n", "ctrl+n"}, 3},
  };
  Pinned h;
  for (const auto& c : moves) {
    Model m = h.List();
    m.picker = true;
    Cmd cmd;
    m = press(std::move(m), c.keys, &cmd);
    EXPECT_EQ(m.cursor, c.cursor) << ::testing::PrintToString(c.keys);
    EXPECT_EQ(cmd, Cmd::None);
    // An empty filter shows that the moving keys were not taken as typed text.
    EXPECT_TRUE(m.filter.empty());
  }
  Model m = h.List();
  m.picker = true;
  Cmd cmd;
  // "2" occurs only in "text 2", so a002 is the single row left for Enter to pick.
  m = press(std::move(m), {"2", "enter"}, &cmd);
  EXPECT_EQ(cmd, Cmd::Quit);
  ASSERT_NE(m.Selected(), nullptr);
  EXPECT_EQ(m.Selected()->ID, "a002");
  m = h.List();
  m.picker = true;
  // One Escape leaves the picker even with text in the filter, and nothing counts as selected.
  m = press(std::move(m), {"t", "esc"}, &cmd);
  EXPECT_EQ(cmd, Cmd::Quit);
  EXPECT_TRUE(m.Quitting());
  EXPECT_EQ(m.Selected(), nullptr);
}

TEST(Update, DOnAPinnedRowAsksFirst) {
  // Each key list starts with the "d" that raises the question; the loop presses that one itself
  // and then sends the rest as the answer.
  const struct {
    const char* what;
    std::vector<std::string> keys;
    bool deleted;
    bool quit;
  } cases[] = {
      {"y deletes", {"d", "y"}, true, false},
      {"n keeps", {"d", "n"}, false, false},
      {"another d keeps", {"d", "d"}, false, false},
      {"escape keeps and stays", {"d", "esc"}, false, false},
      {"ctrl+c keeps and quits", {"d", "ctrl+c"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pinned h;
    Cmd cmd;
    Model m = press(h.List(), {"d"});
    // The question alone must not touch the store, so the file is compared before any answer is
    // given.
    EXPECT_EQ(testing::ReadFile(h.path), h.text) << "deleted before the answer";
    EXPECT_NE(m.View(term::ColorProfile::Ascii).find("Delete the pinned entry a000? (y/n)"),
              std::string::npos);
    m = press(std::move(m), std::vector<std::string>(c.keys.begin() + 1, c.keys.end()), &cmd);
    // Compares two truths: a000 is still in front exactly when the case expects no deletion. Three
    // other rows remain, so front() has something to read.
    EXPECT_EQ(ids(m).front() == "a000", !c.deleted);
    EXPECT_EQ(h.Stored().front() == kStored.front(), !c.deleted);
    EXPECT_EQ(cmd == Cmd::Quit, c.quit);
    // Whatever the answer, the question is gone from the view afterwards, also when the key quits.
    EXPECT_EQ(m.View(term::ColorProfile::Ascii).find("(y/n)"), std::string::npos);
  }
  // An unpinned row goes at once.
  Pinned h;
  Model m = press(h.List(), {"j", "d"});
  EXPECT_EQ(ids(m), (std::vector<std::string>{"a000", "a002", "a003"}));
}

TEST(Update, UndoPutsEachDeletionBackAsItWas) {
  Pinned h;
  // After "d", "y" the rows are a001, a002, a003 with the cursor on 0. "j" moves to a002, the next
  // "d" removes it and the last one removes a003, which has moved up into its place.
  Model m = press(h.List(), {"d", "y", "j", "d", "d"});  // a000 (pinned), then a002 and a003
  EXPECT_EQ(ids(m), std::vector<std::string>{"a001"});
  EXPECT_EQ(h.Stored(), std::vector<std::string>{kStored[1]});
  m = press(std::move(m), {"u"});  // the latest first
  EXPECT_EQ(ids(m), (std::vector<std::string>{"a001", "a003"}));
  EXPECT_EQ(m.cursor, 1) << "on the row put back";
  // The two remaining deletions return in reverse order, a002 and then the pinned a000, each to
  // its old place in the list.
  m = press(std::move(m), {"u", "u"});
  EXPECT_EQ(ids(m), (std::vector<std::string>{"a000", "a001", "a002", "a003"}));
  EXPECT_EQ(m.title, "Clipboard History (4 entries)");
  EXPECT_EQ(h.Stored(), kStored) << "text, time, ID and pin as they were";
  // Taken after the undos, so the comparison below shows that "u" with nothing to undo leaves the
  // file's bytes alone.
  const std::string file = testing::ReadFile(h.path);
  m = press(std::move(m), {"u"});
  EXPECT_EQ(testing::ReadFile(h.path), file) << "nothing left to undo";
}

TEST(Update, UndoTakesANewIDWhenItsOwnIsTakenAndKeepsWhatCameMeanwhile) {
  Pinned h;
  Model m = press(h.List(), {"j", "d"});  // a001
  // Another process stores a text under the freed ID.
  testing::WriteFile(h.path,
                     testing::ReadFile(h.path) +
                         "{\"id\":\"a001\",\"value\":\"new\",\"datetime\":\"2024-03-07T10:00:00+01:00\"}\n",
                     0600);
  m = press(std::move(m), {"u"});
  const auto stored = h.Stored();
  ASSERT_EQ(stored.size(), 5u);
  // The pinned a000 stays at index 0 although 10:00 is later than its 09:09, so the new text comes
  // second.
  EXPECT_EQ(stored[1], "a001 new 2024-03-07T10:00:00+01:00");
  // Looks for the entry by its text, because the ID it gets in place of a001 is not known
  // beforehand.
  const auto back = std::find_if(stored.begin(), stored.end(), [](const std::string& s) {
    return s.find(" text 1 ") != std::string::npos;
  });
  ASSERT_NE(back, stored.end());
  // Skips the four characters of the ID; value and time must be unchanged, and only the ID may
  // differ.
  EXPECT_EQ(back->substr(4), " text 1 2024-03-07T09:08:00+01:00");
  EXPECT_NE(back->substr(0, 4), "a001");
  EXPECT_EQ(m.entries[static_cast<size_t>(m.cursor)]->Value, "text 1");
}

TEST(Update, UndoInAFilteredListAndWithTheSyncHooks) {
  Pinned h;
  Model m = h.List();
  std::vector<database::Entry> told;
  // Gives an identity to a002 alone; the checks below expect it in the Sync field of the restored
  // entry, both as passed to onRestored and as read from the file.
  m.undo.identity = [](const database::Entry& e) {
    return e.ID == "a002" ? std::string(32, 'f') : std::string();
  };
  // Fails on purpose. The entry must stay restored all the same, with the failure reported in the
  // view.
  m.undo.onRestored = [&](const database::Entry& e) -> Status {
    told.push_back(e);
    return Fail(Error("log full"));
  };
  // Enter closes the line but keeps the filter, so "d" acts on the row a002 instead of being
  // typed.
  m = press(std::move(m), {"/", "2", "enter", "d"});
  EXPECT_TRUE(m.entries.empty());
  m = press(std::move(m), {"u"});
  EXPECT_EQ(ids(m), std::vector<std::string>{"a002"});
  EXPECT_EQ(m.title, "Search results for '2' (1 found)");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].Sync, std::string(32, 'f')) << "a fresh identity, given to the store";
  EXPECT_EQ((*database::Database::Load(h.path))->Get("a002").value()->Sync, std::string(32, 'f'));
  EXPECT_NE(m.View(term::ColorProfile::Ascii).find("not told to the other devices: log full"),
            std::string::npos);
  // The keys end by reopening the line and leaving it with Escape, which drops the filter and
  // shows the full list with a002 back in its place.
  m = press(std::move(m), {"esc", "/", "esc"});
  EXPECT_EQ(ids(m), (std::vector<std::string>{"a000", "a001", "a002", "a003"}));
}

}  // namespace
}  // namespace vup::tui
