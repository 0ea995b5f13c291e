// Copy, delete and search by the built binary, with a throw-away HOME and no
// desktop (copies that reach a real clipboard are in desktop/).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "cli/history.hpp"

namespace vup::testing {
namespace {

// Each test builds its own Home from these entries, runs vup against it as a separate process and
// compares exit status, standard output and standard error with exact text. The entries stand
// oldest first, so a newest-first listing must reverse them, starting at aa05. "hello" occurs in
// three letter cases and after Greek text but not in aa03, which lets one query check both case
// folding and filtering. Deletions are judged on the history file itself, by its bytes and, where
// nothing may be written, by its inode and modification time.
std::vector<HistoryEntry> sample() {
  return {
      {"aa01", "Hello World", "2024-03-07T09:01:00Z"},
      {"aa02", "hello there", "2024-03-07T09:02:00Z"},
      {"aa03", "goodbye", "2024-03-07T09:03:00Z"},
      {"aa04", "HELLO again", "2024-03-07T09:04:00Z"},
      {"aa05", "\xce\x9a\xce\xb1\xce\xbb\xce\xb7\xce\xbc\xce\xad\xcf\x81\xce\xb1 hello",
       "2024-03-07T09:05:00Z"},
  };
}

// The inode changes when a file is replaced by rename, the nanosecond time when it is written in
// place, so either kind of rewrite shows even if the bytes stay the same. Two missing files
// compare equal: take the first reading once the file exists.
std::string mtimeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

TEST(CopyByID, UnknownIDFailsBeforeAnyBackend) {
  Home home(HistoryText(sample()));
  // A desktop whose copy tool would report a different error: the lookup
  // comes first, so no backend is made.
  for (const std::string id : {"ffff", "AA01", "servce", "aa0"}) {
    // "AA01" differs from a stored ID only in case and "aa0" is a prefix of all five, so the
    // lookup must match the whole ID exactly.
    auto r = home.vup({id}, {{"WAYLAND_DISPLAY", "wayland-none"}, {"PATH", "/nonexistent"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Entry not found: " + id + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(CopyByID, NoClipboardBackend) {
  Home home(HistoryText(sample()));
  // Wayland with wl-paste on PATH but no wl-copy, then with neither.
  TempDir bin;
  // The execute bits matter: a PATH search passes over a file that cannot be run.
  WriteFile(bin / "wl-paste", "#!/bin/sh\nexit 0\n", 0755);
  struct Case {
    std::string path, tool;
  } cases[] = {{bin.path(), "wl-copy"}, {"/nonexistent", "wl-paste"}};
  for (const auto& c : cases) {
    // aa01 is stored, so the run gets past the lookup and fails at the clipboard. With both tools
    // absent the error names wl-paste, with only wl-copy absent it names that one.
    auto r = home.vup({"aa01", "-l"}, {{"WAYLAND_DISPLAY", "wayland-none"}, {"PATH", c.path}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error initializing clipboard: exec: \"" + c.tool +
                         "\": executable file not found in $PATH "
                         "(install the Debian package wl-clipboard)\n");
    EXPECT_EQ(r.out, "") << "no list is printed with an ID";
  }
}

TEST(Delete, UnknownIDLeavesTheFileUntouched) {
  // The last line is no entry, so the comparison also covers text that vup cannot parse.
  const std::string text = HistoryText(sample()) + "not json\n";
  Home home(text);
  const std::string before = mtimeOf(home.db());
  for (const std::string id : {"ffff", "AA01"}) {
    auto r = home.vup({"-d", id});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error deleting entry: entry not found\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ReadFile(home.db()), text);
  EXPECT_EQ(mtimeOf(home.db()), before);
}

TEST(Delete, RemovesTheEntryAndRewritesTheFile) {
  auto entries = sample();
  Home home(HistoryText(entries));
  auto r = home.vup({"--delete", "aa03", "-s", "hello", "aa01"});  // delete outranks the rest
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted entry: aa03\n");
  EXPECT_EQ(r.err, "");
  const std::string file = ReadFile(home.db());
  EXPECT_EQ(file.find("aa03"), std::string::npos) << file;
  // Index 2 is aa03; what remains are the four entries that must survive, each as an unchanged
  // line. Their order is not checked.
  entries.erase(entries.begin() + 2);
  for (const auto& e : entries) EXPECT_NE(file.find(HistoryLine(e)), std::string::npos) << e.id;
  // A second process reads the file afresh, so this fails if the first deletion was only reported.
  auto again = home.vup({"-d", "aa03"});
  EXPECT_EQ(again.err, "Error deleting entry: entry not found\n");
}

TEST(Delete, EmptyIDCountsAsAbsent) {
  Home home(HistoryText(sample()));
  auto r = home.vup({"-d", "", "-l", "-n", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.out.rfind(" 1. [aa05]", 0), 0u) << r.out;
}

TEST(Search, PlainListing) {
  Home home(HistoryText(sample()));
  auto r = home.vup({"-s", "hello", "-l"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Newest first; case ignored, Greek text included.
  std::vector<std::string> ids;
  // The step past each "[" keeps find from returning the same one forever. Taking four characters
  // relies on four-character IDs and on no sample value holding a "[".
  for (size_t i = 0; (i = r.out.find('[', i)) != std::string::npos; ++i)
    ids.push_back(r.out.substr(i + 1, 4));
  EXPECT_EQ(ids, (std::vector<std::string>{"aa05", "aa04", "aa02", "aa01"}));
  EXPECT_EQ(
      r.out.substr(0, r.out.find('\n') + 1),
      " 1. [aa05] 03/07 09:05  \xce\x9a\xce\xb1\xce\xbb\xce\xb7\xce\xbc\xce\xad\xcf\x81\xce\xb1 hello\n");

  // The query is the first four letters of aa05's value in capitals: its second letter is stored
  // as ce b1 and asked for as ce 91, so folding ASCII alone would miss it.
  auto greek = home.vup({"-s", "\xce\x9a\xce\x91\xce\x9b\xce\x97", "-l"});  // capital letters
  EXPECT_EQ(greek.out.rfind(" 1. [aa05]", 0), 0u) << greek.out;
  EXPECT_EQ(std::count(greek.out.begin(), greek.out.end(), '\n'), 1);
}

TEST(Search, NoResults) {
  Home home(HistoryText(sample()));
  struct Case {
    std::vector<std::string> args;
    std::string query;
  } cases[] = {
      {{"-s", "zebra"}, "zebra"},
      {{"-s", "zebra", "-l"}, "zebra"},
      {{"--search=hello  ", "-l"}, "hello  "},  // not trimmed: no value holds two spaces
  };
  for (const auto& c : cases) {
    auto r = home.vup(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No results found for '" + c.query + "'\n");
    EXPECT_EQ(r.err, "");
  }
  // Without a history text Home writes no database, so this searches with the file absent, not
  // merely without a match.
  Home empty;
  EXPECT_EQ(empty.vup({"-s", "x"}).out, "No results found for 'x'\n");
}

TEST(Search, LimitComesFromLimitFlagOrDefaultLimit) {
  std::vector<HistoryEntry> entries = NumberedEntries(30);  // "entry N" all match "entry"
  Home home(HistoryText(entries), R"({"defaultLimit": 6})");
  // Counting line feeds counts results, since each takes one line.
  auto count = [](const RunResult& r) { return std::count(r.out.begin(), r.out.end(), '\n'); };
  EXPECT_EQ(count(home.vup({"-s", "entry", "-l"})), 6);
  EXPECT_EQ(count(home.vup({"-s", "entry", "-l", "-n", "3"})), 6) << "-n plays no part in a search";
  EXPECT_EQ(count(home.vup({"-s", "entry", "-l", "--limit", "4"})), 4);
  // A negative limit falls back to the configured 6.
  EXPECT_EQ(count(home.vup({"-s", "entry", "-l", "--limit", "-1"})), 6);
  EXPECT_EQ(count(home.vup({"-s", "ENTRY 2", "-l", "--limit", "100"})), 11);  // 2, 20..29
  // Zero as the default means no limit, so all 30 match.
  Home unlimited(HistoryText(entries), R"({"defaultLimit": 0})");
  EXPECT_EQ(count(unlimited.vup({"-s", "entry", "-l"})), 30);
}

TEST(Search, EmptyQueryCountsAsAbsent) {
  Home home(HistoryText(sample()));
  // The empty query gives the ordinary list of all five entries, not the "No results found" line.
  auto r = home.vup({"-s", "", "-l"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5);
}

}  // namespace
}  // namespace vup::testing
