// The commands with a synced history: a person's deletion of an entry that
// carries an identity (`vup -d`, `--clear`) becomes a deletion record in
// this device's log; entries without one, and a history without syncDir,
// leave the folder alone; an unusable syncDir is a configuration error.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/history.hpp"
#include "support/support.hpp"

namespace vup::testing {
namespace {

// Runs deletions on a history whose entries may carry a "sync" identity and checks two files
// afterwards: the history itself and the device's log in the shared folder. SyncedHome ties them
// together through the configuration it writes. Two further tests use a plain Home, one without
// syncDir and one with a syncDir that is a file. These two constants are the identities that the
// log is searched for.
const std::string kIdA = "0123456789abcdef0123456789abcdef";
const std::string kIdB = "fedcba9876543210fedcba9876543210";

// Builds a history line byte for byte, since the tests compare whole files. The minute is taken
// from the ID after its third character, so 0002 gives 09:02; IDs therefore need four characters
// ending in a digit. Values are not escaped.
std::string syncedLine(const std::string& id, const std::string& value, const std::string& sync) {
  return "{\"id\":\"" + id + "\",\"value\":\"" + value + "\",\"datetime\":\"2024-03-07T09:0" + id.substr(3) +
         ":00Z\",\"sync\":\"" + sync + "\"}\n";
}

// Two entries with an identity and one without. The device name "desk" decides the log's file
// name, desk.jsonl.
class SyncedHome {
 public:
  SyncedHome()
      : home_(syncedLine("0001", "one", kIdA) + syncedLine("0002", "two", kIdB) +
                  HistoryLine({"0003", "local only", "2024-03-07T09:03:00Z"}),
              "{\"syncDir\": \"" + shared_.path() + "\", \"device\": \"desk\"}") {}
  const Home& home() const { return home_; }
  std::string Log() const {
    // A log not yet created reads as empty, so a test can ask for "nothing recorded" without
    // caring whether the file exists.
    const std::string p = shared_ / "desk.jsonl";
    return std::filesystem::exists(p) ? ReadFile(p) : "";
  }

 private:
  // Must stay declared before home_: members are initialized in this order, and home_'s
  // configuration is built from shared_.path().
  TempDir shared_;
  Home home_;
};

TEST(SyncCommands, DeleteAppendsADeletionRecordForASyncedEntryOnly) {
  SyncedHome h;
  // The local entry goes first, while the log is still empty, so a record written for it could not
  // be mistaken for that of 0002.
  auto r = h.home().vup({"-d", "0003"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(h.Log(), "") << "an entry without an identity is not told to anyone";
  r = h.home().vup({"-d", "0002"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted entry: 0002\n");
  const std::string log = h.Log();
  // The comparison stops at the opening quote of the time, which is different on each run.
  EXPECT_EQ(log.rfind("{\"delete\":\"" + kIdB + "\",\"datetime\":\"", 0), 0u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_EQ(ReadFile(h.home().db()), syncedLine("0001", "one", kIdA)) << "the other lines stay as they were";
}

TEST(SyncCommands, ClearTellsEveryRemovedSyncedEntry) {
  SyncedHome h;
  auto r = h.home().vup({"--clear", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string log = h.Log();
  EXPECT_NE(log.find("{\"delete\":\"" + kIdA + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("{\"delete\":\"" + kIdB + "\""), std::string::npos) << log;
  // Three entries are removed but only two have an identity, hence two records; their order is
  // left open.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST(SyncCommands, WithoutSyncDirNothingChanges) {
  TempDir untouched;
  Home home(syncedLine("0001", "one", kIdA) + syncedLine("0002", "two", kIdB), "{}");
  auto r = home.vup({"-d", "0001"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted entry: 0001\n");
  EXPECT_EQ(r.err, "");
  // The rewrite keeps the "sync" member of the remaining line even though syncing is off.
  EXPECT_EQ(ReadFile(home.db()), syncedLine("0002", "two", kIdB)) << "the member is still kept";
  EXPECT_TRUE(std::filesystem::is_empty(untouched.path()));
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/.config/vup/vup-sync.lock"));
}

// Even -l, which deletes nothing, is refused, because the folder is checked while the
// configuration loads.
TEST(SyncCommands, AnUnusableFolderStopsEveryCommandNamingTheKey) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  Home home(HistoryLine({"0001", "one", "2024-03-07T09:01:00Z"}),
            "{\"syncDir\": \"" + (tmp / "file") + "\"}");
  auto r = home.vup({"-l"});
  EXPECT_EQ(r.status, 1);
  // Matched in two pieces, leaving the text between them open.
  EXPECT_NE(r.err.find("Error loading config: syncDir in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("is not a directory"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vup::testing
