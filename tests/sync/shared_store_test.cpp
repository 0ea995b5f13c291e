// The monitor's store shared with its import thread: copies recorded on one
// thread while another imports, each taking the store in turns under one
// mutex, end with every text once.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "database/database.hpp"
#include "os/clock.hpp"
#include "support/support.hpp"
#include "sync/syncer.hpp"

namespace vup::sync {
namespace {

using vup::testing::ReadFile;
using vup::testing::TempDir;
using vup::testing::WriteFile;

// Makes 300 local copies on the main thread while a second thread writes 300 records to a peer's
// log and imports them into the same database. The syncer is given the mutex that the main thread
// holds around AddIfNew. After the join, the history is loaded afresh from its file and must hold
// 600 different texts.
TEST(SharedStore, CopiesAndImportsTakeTurns) {
  TempDir tmp;
  const std::string shared = tmp / "shared";
  std::filesystem::create_directories(shared);
  config::Config cfg;
  cfg.SyncDir = shared;
  cfg.Device = "here";
  cfg.DBLocation = tmp / "history.db";
  auto db = database::Database::Load(cfg.DBLocation);
  ASSERT_TRUE(db);
  std::mutex storeLock;
  std::string logLines;
  std::mutex logLock;
  Syncer syncer(
      cfg, tmp.path(), **db,
      [&](const std::string& l) {
        // Both threads call into the syncer, so the collected messages need a lock of their own.
        std::lock_guard g(logLock);
        logLines += l + "\n";
      },
      Syncer::kBatchBytes, &storeLock);
  constexpr int kEach = 300;
  std::thread importer([&] {
    // Another machine's log grows while this one imports.
    for (int i = 0; i < kEach; ++i) {
      Record r;
      r.id = Identity::Random();
      r.value = "there " + std::to_string(i);
      r.time = os::Now();
      r.device = "there";
      WriteFile(shared + "/there.jsonl",
                (i == 0 ? std::string() : ReadFile(shared + "/there.jsonl")) + *EncodeRecord(r));
      // Imports run at 0, 10 and so on up to 290; the one after the loop picks up records 291 to
      // 299.
      if (i % 10 == 0) {
        EXPECT_TRUE(syncer.Import());
      }
    }
    EXPECT_TRUE(syncer.Import());
  });
  for (int i = 0; i < kEach; ++i) {
    database::AddOptions o;
    o.sync = Identity::Random().Hex();
    database::EntryRef e;
    {
      // Held for the store call only and released before Recorded: the syncer has this same mutex,
      // which one thread cannot lock twice.
      std::lock_guard g(storeLock);
      auto added = (*db)->AddIfNew("here " + std::to_string(i), o);
      ASSERT_TRUE(added) << added.error().Text();
      e = *added;
    }
    ASSERT_TRUE(syncer.Recorded(*Identity::Parse(e->Sync), e->Value, e->DateTime));
  }
  importer.join();
  auto fresh = database::Database::Load(cfg.DBLocation);
  ASSERT_TRUE(fresh);
  std::multiset<std::string> values;
  for (const auto& e : (*fresh)->List(0)) values.insert(e->Value);
  EXPECT_EQ(values.size(), 2u * kEach) << logLines;
  // The total alone is not enough: one text lost and another doubled would still make 600, but
  // only 599 different ones.
  EXPECT_EQ(std::set<std::string>(values.begin(), values.end()).size(), 2u * kEach);
}

}  // namespace
}  // namespace vup::sync
