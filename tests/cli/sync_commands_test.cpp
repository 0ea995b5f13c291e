// The commands of a synced history without a monitor: what doctor says of
// the sync folder, and what the local commands do when the folder is not
// there or cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cli/history.hpp"
#include "os/fs.hpp"

namespace vup::testing {
namespace {

bool hasPart(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

std::string syncConfig(const std::string& dir, const std::string& device = "desk") {
  return "{\"syncDir\": \"" + dir + "\", \"device\": \"" + device + "\"}";
}

std::string entryRecord(const std::string& id, const std::string& value, const std::string& device,
                        const std::string& extra = "") {
  return "{\"sync\":\"" + id + "\",\"value\":\"" + value +
         "\",\"datetime\":\"2030-03-07T09:00:00Z\",\"device\":\"" + device + "\"" + extra + "}\n";
}

const std::string kA = "0123456789abcdef0123456789abcdef", kB = "fedcba9876543210fedcba9876543210";
const std::string kSynced =
    "{\"id\":\"0001\",\"value\":\"secret\",\"datetime\":\"2024-03-07T09:00:00Z\",\"sync\":\"" + kA + "\"}\n" +
    "{\"id\":\"0002\",\"value\":\"kept\",\"datetime\":\"2024-03-07T09:00:01Z\",\"sync\":\"" + kB + "\"}\n";

TEST(SyncCommands, AFolderNotThereLeavesEveryLocalCommandWorking) {
  TempDir shared;
  const std::string missing = shared / "not-mounted";
  Home home(kSynced, syncConfig(missing));
  auto list = home.vup({"-l"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(hasPart(list.out, "secret")) << list.out;
  // A deletion is kept for the other machines, and the command says so.
  auto del = home.vup({"-d", "0001"});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.out, "Deleted entry: 0001\n");
  EXPECT_TRUE(hasPart(del.err, "reaches the other devices once the sync folder can be written")) << del.err;
  EXPECT_FALSE(std::filesystem::exists(missing)) << "nothing is made in its place";
  auto doc = home.vup({"doctor"});
  EXPECT_TRUE(hasPart(doc.out, "Problem: the sync folder \"" + missing + "\" does not exist")) << doc.out;
  // Once the folder is there, the next command writes what was kept.
  std::filesystem::create_directories(missing);
  EXPECT_EQ(home.vup({"--pin", "0002"}).status, 0);
  const std::string log = ReadFile(missing + "/desk.jsonl");
  EXPECT_TRUE(hasPart(log, "{\"delete\":\"" + kA + "\"")) << log;
  EXPECT_TRUE(hasPart(log, "{\"pin\":\"" + kB + "\"")) << log;
  EXPECT_LT(log.find("\"delete\""), log.find("\"pin\"")) << "in the order they were made";
}

TEST(SyncCommands, ADeletionThatCannotEvenBeKeptEndsWithStatusOne) {
  TempDir shared;
  Home home(kSynced, syncConfig(shared.path()));
  ASSERT_EQ(::mkfifo((shared / "desk.jsonl").c_str(), 0600), 0);
  // The outbox cannot be written either: a directory in its place.
  std::filesystem::create_directories(home.path() + "/.config/vup/vup-sync.outbox");
  auto del = home.vup({"-d", "0001"});
  EXPECT_EQ(del.status, 1);
  EXPECT_EQ(del.out, "Deleted entry: 0001\n") << "the local deletion stands";
  EXPECT_TRUE(hasPart(del.err, "Error telling the other devices of the deletion")) << del.err;
}

TEST(SyncCommands, ADeleteRemovesTheTextFromTheOwnLogAtOnce) {
  TempDir shared;
  Home home(kSynced, syncConfig(shared.path()));
  WriteFile(shared / "desk.jsonl", entryRecord(kA, "secret", "desk") + entryRecord(kB, "kept", "desk"));
  ASSERT_EQ(home.vup({"-d", "0001"}).status, 0);
  const std::string log = ReadFile(shared / "desk.jsonl");
  EXPECT_FALSE(hasPart(log, "secret")) << log;
  EXPECT_TRUE(hasPart(log, "kept")) << log;
  EXPECT_TRUE(hasPart(log, "{\"delete\":\"" + kA + "\"")) << log;
}

TEST(SyncCommands, DoctorNamesAnotherWriterAMissingOwnLogAndConflictCopies) {
  TempDir shared;
  Home home(kSynced, syncConfig(shared.path()));
  ASSERT_EQ(home.vup({"-l"}).status, 0);  // makes this installation
  // Another installation (a cloned machine) writes desk.jsonl too.
  const std::string other = ",\"v\":2,\"writer\":\"00000000000000000000000000000001\"";
  WriteFile(shared / "desk.jsonl", entryRecord(kB, "kept", "desk", other));
  auto doc = home.vup({"doctor"});
  EXPECT_TRUE(
      hasPart(doc.out, "Problem: another installation of vup writes this machine's log \"desk.jsonl\""))
      << doc.out;
  EXPECT_TRUE(hasPart(doc.out, "two machines use the device name \"desk\"")) << doc.out;

  // A conflict copy holding a text deleted everywhere, and one no log holds.
  const std::string c = "0000aaaa0000aaaa0000aaaa0000aaaa";
  WriteFile(shared / "lap.jsonl", "{\"delete\":\"" + kA + "\",\"datetime\":\"2030-03-08T00:00:00Z\"}\n");
  WriteFile(shared / "lap.sync-conflict-20240307-090000-ABCDEFG.jsonl",
            entryRecord(kA, "secret", "lap") + entryRecord(c, "only here", "lap"));
  doc = home.vup({"doctor"});
  EXPECT_TRUE(hasPart(doc.out,
                      "Problem: 1 conflict copy the sync engine made keep 2 texts, 1 of them deleted, 1 "
                      "that no log holds"))
      << doc.out;
  EXPECT_TRUE(hasPart(doc.out, "rm " + shared.path() + "/lap.sync-conflict-20240307-090000-ABCDEFG.jsonl"))
      << doc.out;

  // The own log gone after this machine had read it.
  WriteFile(home.path() + "/.config/vup/vup-sync.state", "vup-sync-state 1\nlog desk 1 2 10 0\n");
  std::filesystem::remove(shared / "desk.jsonl");
  doc = home.vup({"doctor"});
  EXPECT_TRUE(hasPart(doc.out, "Problem: this machine's log \"desk.jsonl\" is gone from the sync folder"))
      << doc.out;
}

}  // namespace
}  // namespace vup::testing
