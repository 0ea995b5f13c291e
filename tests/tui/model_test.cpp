/*
 * Sends keys and window sizes to a list model and checks what the user sees against what the
 * history file holds. Each test writes a fresh file, loads it, builds a Model from the loaded
 * entries and passes messages through Update, which returns the next model and a command. Rows,
 * cursor, title and selection are read from that model, while deletions are checked by reading the
 * file again, so a change made only in memory would be noticed. The later tests alter the file or
 * its directory after the model is built, to pin down what "d" does when list and disk disagree.
 */
#include "tui/model.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/support.hpp"

namespace vup::tui {
namespace {

using term::Cmd;
using term::KeyMsg;

// A history file of `n` entries with IDs a000, a001, ... newest first, loaded
// into a Database; `entries` are its records in that order.
struct History {
  // Declared first because the initializer of `path` uses it; being destroyed last, it also
  // outlives the Database working inside it.
  testing::TempDir dir;
  std::string path = dir / "history.db";
  std::unique_ptr<database::Database> db;
  // Taken once at load, so after deletions it still names every original entry and the tests can
  // look for each in the file.
  std::vector<database::EntryRef> entries;

  // Minutes count down from 59, so a000 is at 09:59 and a002 at 09:57, which makes file order and
  // newest-first order agree. `n` must stay at 60 or below, or the minute turns negative.
  explicit History(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "{\"id\":\"a%03d\",\"value\":\"text %d\",\"datetime\":\"2024-03-07T09:%02d:00+01:00\"}\n",
                    i, i, 59 - i);
      text += line;
    }
    testing::WriteFile(path, text, 0600);
    auto loaded = database::Database::Load(path);
    // Throws because googletest's ASSERT macros cannot be used in a constructor; the exception
    // fails the test that builds the History.
    if (!loaded) throw std::runtime_error(loaded.error().Text());
    db = std::move(*loaded);
    entries = db->List(0);
  }
  // Reads the disk anew instead of asking `db`. The quotes make the whole ID match, and values
  // such as "text 0" cannot be mistaken for one.
  bool FileHas(const std::string& id) const {
    return testing::ReadFile(path).find("\"" + id + "\"") != std::string::npos;
  }
};

std::vector<std::string> ids(const Model& m) {
  std::vector<std::string> out;
  for (auto& e : m.entries) out.push_back(e->ID);
  return out;
}

struct KeysCase {
  const char* what;
  int count;    // entries in the list
  bool withDb;  // a Database behind the list
  std::vector<std::string> keys;
  // Can be -1: "end" on an empty list puts the cursor at the row count minus one.
  int64_t cursor;  // expected after the keys
  std::vector<std::string> rows;
  std::string title;     // expected title
  std::string selected;  // ID, or "" for none
  // Separate from `quit`: Enter returns the quit command with this still false, while q, Escape
  // and Ctrl+C set both.
  bool quitting;
  bool quit;  // the last key returned the quit command
};

// Worded unlike the title a deletion writes, so a case shows whether the title was rewritten.
// Cases with no rows use it too, as New takes the title as given.
const std::string kStart = "Search results for 'text' (3 found)";

class Keys : public ::testing::TestWithParam<KeysCase> {};

TEST_P(Keys, DriveTheModel) {
  const auto& c = GetParam();
  History h(c.count);
  Model m = New(h.entries, c.withDb ? h.db.get() : nullptr, kStart);
  Cmd cmd = Cmd::None;
  for (const auto& k : c.keys) {
    // Checked before each key, so only the last key of a case may return a command; that one is
    // compared after the loop.
    ASSERT_EQ(cmd, Cmd::None) << c.what << ": a key after the quit command";
    std::tie(m, cmd) = std::move(m).Update(KeyMsg{k});
  }
  EXPECT_EQ(m.cursor, c.cursor) << c.what;
  EXPECT_EQ(ids(m), c.rows) << c.what;
  EXPECT_EQ(m.title, c.title) << c.what;
  // Selected() is null when nothing was picked, which the table writes as "".
  EXPECT_EQ(m.Selected() ? m.Selected()->ID : "", c.selected) << c.what;
  EXPECT_EQ(m.Quitting(), c.quitting) << c.what;
  EXPECT_EQ(cmd == Cmd::Quit, c.quit) << c.what;
  // Rows gone from the list are gone from the history file, the others stay.
  for (auto& e : h.entries) {
    // Judged by the expected rows, not the model's, so a wrong list cannot hide a wrong file.
    // Without a Database all rows are expected, hence the file must be whole.
    bool listed = std::find(c.rows.begin(), c.rows.end(), e->ID) != c.rows.end();
    EXPECT_EQ(h.FileHas(e->ID), listed) << c.what << ": " << e->ID;
  }
}

const std::vector<std::string> kAll = {"a000", "a001", "a002"};
const std::string kTwoLeft = "Clipboard History (2 entries)";

// Cursor values follow from the row count. With three rows, "G" then "d" removes a002 at index 2
// and the cursor falls back to 1, the new last row; "j" then "d" removes a001 and the cursor stays
// at 1, now on a002.
INSTANTIATE_TEST_SUITE_P(
    Table, Keys,
    ::testing::Values(
        KeysCase{"down and j move down", 3, true, {"down", "j"}, 2, kAll, kStart, "", false, false},
        KeysCase{
            "down on the last row stays", 3, true, {"G", "down", "j"}, 2, kAll, kStart, "", false, false},
        KeysCase{"up on the first row stays", 3, true, {"up", "k"}, 0, kAll, kStart, "", false, false},
        KeysCase{"up and k move up", 3, true, {"end", "up", "k"}, 0, kAll, kStart, "", false, false},
        KeysCase{"G and end go to the last row", 3, true, {"G"}, 2, kAll, kStart, "", false, false},
        KeysCase{"g and home go to the first row",
                 3,
                 true,
                 {"end", "g", "G", "home"},
                 0,
                 kAll,
                 kStart,
                 "",
                 false,
                 false},
        KeysCase{"enter picks the row under the cursor",
                 3,
                 true,
                 {"j", "enter"},
                 1,
                 kAll,
                 kStart,
                 "a001",
                 false,
                 true},
        KeysCase{"q after moving picks nothing", 3, true, {"j", "q"}, 1, kAll, kStart, "", true, true},
        KeysCase{"esc quits", 3, true, {"esc"}, 0, kAll, kStart, "", true, true},
        KeysCase{"ctrl+c quits", 3, true, {"ctrl+c"}, 0, kAll, kStart, "", true, true},
        KeysCase{"Alt, pastes and key groups do nothing",
                 3,
                 true,
                 {"G", "alt+g", "[q]", "[d]", "jd", "Q", "D"},
                 2,
                 kAll,
                 kStart,
                 "",
                 false,
                 false},
        KeysCase{"d on the top row keeps the cursor on the next",
                 3,
                 true,
                 {"d"},
                 0,
                 {"a001", "a002"},
                 kTwoLeft,
                 "",
                 false,
                 false},
        KeysCase{"d on the bottom row moves to the new bottom",
                 3,
                 true,
                 {"G", "d"},
                 1,
                 {"a000", "a001"},
                 kTwoLeft,
                 "",
                 false,
                 false},
        KeysCase{"d in the middle", 3, true, {"j", "d"}, 1, {"a000", "a002"}, kTwoLeft, "", false, false},
        KeysCase{"deleting all rows",
                 3,
                 true,
                 {"d", "d", "d"},
                 0,
                 {},
                 "Clipboard History (0 entries)",
                 "",
                 false,
                 false},
        KeysCase{"enter on the emptied list picks nothing",
                 1,
                 true,
                 {"d", "enter"},
                 0,
                 {},
                 "Clipboard History (0 entries)",
                 "",
                 false,
                 true},
        KeysCase{"q on the emptied list",
                 1,
                 true,
                 {"d", "q"},
                 0,
                 {},
                 "Clipboard History (0 entries)",
                 "",
                 true,
                 true},
        KeysCase{"moves on an empty list change nothing",
                 0,
                 true,
                 {"up", "down", "home", "d", "j"},
                 0,
                 {},
                 kStart,
                 "",
                 false,
                 false},
        KeysCase{"end on an empty list", 0, true, {"end"}, -1, {}, kStart, "", false, false},
        KeysCase{"d and enter after end on an empty list",
                 0,
                 true,
                 {"G", "d", "enter"},
                 -1,
                 {},
                 kStart,
                 "",
                 false,
                 true},
        KeysCase{
            "without a Database d does nothing", 3, false, {"j", "d"}, 1, kAll, kStart, "", false, false}),
    ::vup::testing::CaseName<&KeysCase::what>());

TEST(Update, WindowSizeIsRecordedAndNothingElseChanges) {
  History h(3);
  Model m = New(h.entries, h.db.get(), "t");
  // Moves off row 0 first, so that a resize resetting the cursor would show.
  std::tie(m, std::ignore) = std::move(m).Update(KeyMsg{"j"});
  auto [next, cmd] = m.Update(term::WindowSizeMsg{80, 24});
  EXPECT_EQ(cmd, Cmd::None);
  EXPECT_EQ(next.width, 80);
  EXPECT_EQ(next.height, 24);
  EXPECT_EQ(next.cursor, 1);
  EXPECT_EQ(ids(next), kAll);
  EXPECT_EQ(m.width, 0) << "the const Update leaves its model alone";
}

// Another process changes the entry behind the top row (a000) after the
// list was opened: it deletes it, or deletes it and a new text takes the
// freed ID. "d" then removes nothing from the file and drops the row, which
// shows nothing stored; Enter picks the row's own text.
TEST(Update, RowsWhoseEntryIsGoneOrReplacedDeleteNothing) {
  const struct {
    const char* what;
    std::string replacement;  // a line for a000 written after the deletion; empty: none
  } cases[] = {
      {"deleted", ""},
      {"ID reused by a newer text",
       "{\"id\":\"a000\",\"value\":\"new text\",\"datetime\":\"2024-03-07T10:30:00+01:00\"}\n"},
      {"ID reused at the same time with another text",
       "{\"id\":\"a000\",\"value\":\"other text\",\"datetime\":\"2024-03-07T09:59:00+01:00\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, because every case changes the file.
    History h(3);
    Model m = New(h.entries, h.db.get(), "t");
    {
      // A second Database on the same path stands in for the other process. The model's own
      // Database was loaded earlier and is not told of the change.
      auto other = database::Database::Load(h.path);
      ASSERT_TRUE(other.has_value());
      ASSERT_TRUE((*other)->Delete("a000").has_value());
    }
    // The last case repeats a000's time, 09:59, so ID and time both match and only the text tells
    // the entries apart.
    if (!c.replacement.empty()) testing::WriteFile(h.path, testing::ReadFile(h.path) + c.replacement, 0600);
    // Taken after the outside change, so equality at the end means "d" itself altered nothing.
    const std::string before = testing::ReadFile(h.path);

    // Called on `m` without a move, so the list is still complete for the "d" below.
    auto [picked, pickCmd] = m.Update(KeyMsg{"enter"});
    EXPECT_EQ(pickCmd, Cmd::Quit);
    ASSERT_NE(picked.Selected(), nullptr);
    EXPECT_EQ(picked.Selected()->Value, "text 0");

    auto [next, cmd] = std::move(m).Update(KeyMsg{"d"});
    EXPECT_EQ(cmd, Cmd::None);
    EXPECT_EQ(ids(next), (std::vector<std::string>{"a001", "a002"}));
    // Counts the rows left in the list; where the ID was reused, the file still holds three
    // entries.
    EXPECT_EQ(next.title, "Clipboard History (2 entries)");
    EXPECT_EQ(next.cursor, 0);
    EXPECT_EQ(testing::ReadFile(h.path), before);
  }
}

TEST(Update, DeletionThatCannotBeWrittenChangesNothing) {
  History h(3);
  Model m = New(h.entries, h.db.get(), "t");
  const std::string before = testing::ReadFile(h.path);
  // The history's directory turns into a file: nothing can be written there.
  const std::string moved = h.dir.path() + ".moved";
  // With a plain file at the directory's path, opening anything beneath it fails even for root,
  // which permission bits would not ensure.
  ASSERT_EQ(::rename(h.dir.path().c_str(), moved.c_str()), 0);
  testing::WriteFile(h.dir.path(), "");
  auto [next, cmd] = std::move(m).Update(KeyMsg{"d"});
  ::unlink(h.dir.path().c_str());
  // Restored before the checks, since they read h.path. The placeholder file has to be unlinked
  // first: a directory cannot be renamed onto a regular file.
  ASSERT_EQ(::rename(moved.c_str(), h.dir.path().c_str()), 0);
  EXPECT_EQ(cmd, Cmd::None);
  EXPECT_EQ(ids(next), kAll);
  EXPECT_EQ(next.title, "t");
  EXPECT_EQ(next.cursor, 0);
  EXPECT_EQ(testing::ReadFile(h.path), before);
}

// The model's Database was loaded before the other one added its entry, so writing back only what
// it had loaded would lose that text.
TEST(Update, DeletionKeepsWhatAnotherProcessAdded) {
  History h(2);
  Model m = New(h.entries, h.db.get(), "t");
  {
    auto other = database::Database::Load(h.path);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE((*other)->Add("copied meanwhile").has_value());
  }
  std::tie(m, std::ignore) = std::move(m).Update(KeyMsg{"d"});
  // The added entry reaches the file but not the open list, which just loses its deleted row.
  EXPECT_EQ(ids(m), std::vector<std::string>{"a001"});
  std::string file = testing::ReadFile(h.path);
  // Looked up by text, because the test does not know the ID that Add assigned.
  EXPECT_NE(file.find("copied meanwhile"), std::string::npos);
  EXPECT_EQ(file.find("\"a000\""), std::string::npos);
}

}  // namespace
}  // namespace vup::tui
