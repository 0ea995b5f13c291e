// `vup --clear` without a terminal: it needs --yes, then removes the entries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/history.hpp"

namespace vup::testing {
namespace {

// Compared as a whole, final line feed included, so anything extra on standard error fails the
// test.
const char* kRefusal =
    "Refusing to clear the history without confirmation: standard input is not a terminal (use --yes)\n";

// The refusal must come before any change: the file is compared whole, including the line that is
// no entry. Adding -l or an ID to --clear does not get round the confirmation.
TEST(Clear, RefusesWithoutTerminalOrYes) {
  const std::string text = HistoryText(NumberedEntries(3)) + "not an entry\n";
  Home home(text);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--clear"}, {"--clear", "-l"}, {"--clear", "0001"}}) {
    auto r = home.vup(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kRefusal);
  }
  EXPECT_EQ(ReadFile(home.db()), text);
}

// Entries go; every line that is no entry stays, byte for byte. With no
// entry to remove the file is not touched at all.
TEST(Clear, WithYesRemovesTheEntriesAndKeepsEveryOtherLine) {
  // Near misses for an entry: JSON with a numeric id and no more, a literal backslash escape, a
  // CRLF ending and a last line without a feed. A parse and rewrite would easily alter one of
  // them.
  const std::string notes =
      "Shopping: milk, eggs\n{\"id\": 7}\n  indented \\u0041 text\r\nlast line, no feed";
  // When an entry is removed, the remaining lines are written with a closing line feed: "notes
  // after" comes back as "notes after\n". Without an entry, even a missing last feed stays
  // missing.
  struct Case {
    const char* name;
    std::string history;
    std::string want;
    std::string file;  // afterwards
  } cases[] = {
      {"entries and a line that is none", HistoryText(NumberedEntries(3)) + "not an entry\n",
       "Removed 3 entries\n", "not an entry\n"},
      {"one entry", HistoryText(NumberedEntries(1)), "Removed 1 entry\n", ""},
      {"no entry", "garbage only\n", "No clipboard entries found\n", "garbage only\n"},
      {"a notes file", notes, "No clipboard entries found\n", notes},
      {"an entry among notes", "notes before\n" + HistoryText(NumberedEntries(1)) + "notes after",
       "Removed 1 entry\n", "notes before\nnotes after\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home(c.history);
    // An explicit mode, so that a replacement file created with some other mode is noticed.
    ASSERT_EQ(::chmod(home.db().c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(home.db().c_str(), &before), 0);
    auto r = home.vup({"--yes", "--clear"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(home.db()), c.file);
    EXPECT_EQ(ModeOf(home.db()), 0640u) << "the file keeps its mode";
    EXPECT_EQ(home.vup({"-l"}).out, "No clipboard entries found\n");
    struct stat after {};
    ASSERT_EQ(::stat(home.db().c_str(), &after), 0);
    // Replacing the file would normally give it a new inode number, even if the bytes were the
    // same.
    if (c.want == "No clipboard entries found\n") {
      EXPECT_EQ(after.st_ino, before.st_ino) << "not rewritten";
    }
  }
}

// A notes file named as the history by mistake survives --clear whole.
TEST(Clear, ANotesFileAsTheHistoryIsLeftAsItIs) {
  TempDir notesDir;
  const std::string notes = notesDir / "notes.txt";
  const std::string text = "Monday\n\n- call the bank\n- {\"not\": \"json\"}\n";
  WriteFile(notes, text, 0600);
  // The history path comes from the configuration here, so --clear works on a file outside the
  // home directory.
  Home home("", "{\"dbLocation\": \"" + notes + "\"}");
  auto r = home.vup({"--clear", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No clipboard entries found\n");
  EXPECT_EQ(ReadFile(notes), text);
}

// Clearing a history that does not exist succeeds and must not create an empty file on the way.
TEST(Clear, MissingHistoryStaysMissing) {
  Home home;
  auto r = home.vup({"--clear", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No clipboard entries found\n");
  EXPECT_FALSE(Exists(home.db()));
}

// Renaming a new file over the history path would replace the link itself and leave the target
// full. lstat looks at the link, where stat would follow it; the target must then be empty.
TEST(Clear, SymlinkedHistoryStaysALink) {
  Home home;
  TempDir elsewhere;
  WriteFile(elsewhere / "history", HistoryText(NumberedEntries(2)), 0600);
  ASSERT_EQ(::symlink((elsewhere / "history").c_str(), home.db().c_str()), 0);
  auto r = home.vup({"--clear", "--yes"});
  EXPECT_EQ(r.out, "Removed 2 entries\n") << r.err;
  struct stat st;
  ASSERT_EQ(::lstat(home.db().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(elsewhere / "history"), "");
}

// One file runs through all three commands. -d wins over --clear and leaves 2 of 3 entries, and -p
// wins and leaves both. --clear then wins over -s and -l, and its count of 2 proves that neither
// earlier command cleared anything.
TEST(Clear, RanksAfterDeleteAndPrint) {
  Home home(HistoryText(NumberedEntries(3)));
  EXPECT_EQ(home.vup({"--clear", "--yes", "-d", "0001"}).out, "Deleted entry: 0001\n");
  EXPECT_EQ(home.vup({"--clear", "--yes", "-p", "0002"}).out, "entry 2");
  EXPECT_EQ(home.vup({"--clear", "--yes", "-s", "entry", "-l"}).out, "Removed 2 entries\n");
}

}  // namespace
}  // namespace vup::testing
