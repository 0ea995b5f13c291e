// AddIfNew's options: one entry per distinct text ("dedupe": "all") and a
// bounded history ("maxEntries"), against the file's current content.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "database/database.hpp"
#include "database/load.hpp"
#include "support/support.hpp"

namespace vup::database {
namespace {

using vup::testing::ReadFile;
using vup::testing::TempDir;
using vup::testing::WriteFile;

std::vector<std::string> values(const Database& db) {
  std::vector<std::string> out;
  for (const auto& e : db.List(0)) out.push_back(e->Value);
  return out;
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

TEST(DedupeAll, OneEntryPerDistinctText) {
  const AddOptions all{.dedupeAll = true};
  struct Case {
    const char* name;
    std::vector<std::string> copies;
    bool dedupeAll;
    std::vector<std::string> want;  // newest first
  } cases[] = {
      {"an older copy moves to the top", {"a", "b", "c", "a"}, true, {"a", "c", "b"}},
      {"the newest one is still skipped", {"a", "b", "b"}, true, {"b", "a"}},
      {"texts with escapes compare as texts", {"x\ny\t\"", "z", "x\ny\t\""}, true, {"x\ny\t\"", "z"}},
      {"only equal texts, not prefixes", {"ab", "a", "abc"}, true, {"abc", "a", "ab"}},
      {"newest rule by default", {"a", "b", "a"}, false, {"a", "b", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = load(dir / "h.db");
    for (const auto& t : c.copies) ASSERT_TRUE(db->AddIfNew(t, c.dedupeAll ? all : AddOptions{}));
    EXPECT_EQ(values(*db), c.want);
    EXPECT_EQ(values(*load(dir / "h.db")), c.want);
  }
}

TEST(DedupeAll, KeepsTheIDAndRemovesEveryEqualLineTheFileHolds) {
  TempDir dir;
  // Duplicates written before the setting was on, and one added by another
  // process after this one loaded.
  WriteFile(dir / "h.db",
            "{\"id\":\"00aa\",\"value\":\"dup\",\"datetime\":\"2024-03-07T09:01:00Z\"}\n"
            "{\"id\":\"00bb\",\"value\":\"other\",\"datetime\":\"2024-03-07T09:02:00Z\"}\n"
            "{\"id\":\"00cc\",\"value\":\"dup\",\"datetime\":\"2024-03-07T09:03:00Z\"}\n"
            "{\"id\":\"00dd\",\"value\":\"top\",\"datetime\":\"2024-03-07T09:04:00Z\"}\n",
            0600);
  auto mine = load(dir / "h.db");
  ASSERT_TRUE(load(dir / "h.db")->Add("theirs"));
  auto e = mine->AddIfNew("dup", AddOptions{.dedupeAll = true});
  ASSERT_TRUE(e);
  ASSERT_NE(*e, nullptr);
  EXPECT_TRUE((*e)->ID == "00aa" || (*e)->ID == "00cc") << (*e)->ID;
  EXPECT_EQ(values(*load(dir / "h.db")), (std::vector<std::string>{"dup", "theirs", "top", "other"}));
  ASSERT_TRUE(mine->AddIfNew("theirs", AddOptions{.dedupeAll = true}));
  EXPECT_EQ(values(*load(dir / "h.db")), (std::vector<std::string>{"theirs", "dup", "top", "other"}));
}

// The store remembers its values' hashes between copies; what another
// process wrote meanwhile, and what this one removed, count all the same.
TEST(DedupeAll, SeesEveryChangeBetweenCopies) {
  TempDir dir;
  const std::string path = dir / "h.db";
  const AddOptions all{.dedupeAll = true};
  auto mine = load(path);
  for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(mine->AddIfNew(t, all));
  auto theirs = load(path);
  ASSERT_TRUE(theirs->Add("d"));
  ASSERT_TRUE(theirs->Add("e"));
  ASSERT_TRUE(mine->AddIfNew("d", all));  // theirs, older now
  EXPECT_EQ(values(*load(path)), (std::vector<std::string>{"d", "e", "c", "b", "a"}));
  ASSERT_TRUE(mine->Delete(mine->List(0).back()->ID));  // "a" goes
  ASSERT_TRUE(mine->AddIfNew("a", all));
  ASSERT_TRUE(mine->AddIfNew("b", all));
  EXPECT_EQ(values(*load(path)), (std::vector<std::string>{"b", "a", "d", "e", "c"}));
}

TEST(MaxEntries, TrimsTheOldestInBatches) {
  TempDir dir;
  const std::string path = dir / "h.db";
  auto db = load(path);
  const AddOptions limit{.maxEntries = 20};  // batches of 2
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(db->AddIfNew("t" + std::to_string(i), limit));
  EXPECT_EQ(db->Count(), 20u);
  // Up to 22 the copies are appended; the 23rd cuts back to 20 in one rewrite.
  const ino_t before = inodeOf(path);
  for (int i = 21; i <= 22; ++i) ASSERT_TRUE(db->AddIfNew("t" + std::to_string(i), limit));
  EXPECT_EQ(load(path)->Count(), 22u);
  EXPECT_EQ(inodeOf(path), before) << "appended, not rewritten";
  ASSERT_TRUE(db->AddIfNew("t23", limit));
  auto now = values(*load(path));
  ASSERT_EQ(now.size(), 20u);
  EXPECT_EQ(now.front(), "t23");
  EXPECT_EQ(now.back(), "t4");
  EXPECT_NE(inodeOf(path), before);
}

TEST(MaxEntries, SmallLimitsAndEntriesFromTheFuture) {
  TempDir dir;
  const std::string path = dir / "h.db";
  // An entry dated far ahead of the clock is never newer than what the
  // monitor adds now in the sense that matters: the new text always stays.
  WriteFile(path, "{\"id\":\"ffff\",\"value\":\"future\",\"datetime\":\"2999-01-01T00:00:00Z\"}\n", 0600);
  auto db = load(path);
  const AddOptions one{.maxEntries = 1};
  ASSERT_TRUE(db->AddIfNew("now", one));
  EXPECT_EQ(values(*load(path)), (std::vector<std::string>{"now"}));
  ASSERT_TRUE(db->AddIfNew("later", one));
  EXPECT_EQ(values(*load(path)), (std::vector<std::string>{"later"}));
}

// A limit near the ID space: once all 65,536 IDs are taken the oldest go,
// in one batch, and the copy is recorded instead of refused.
TEST(MaxEntries, AFullIDSpaceTrimsTheOldestInsteadOfRefusing) {
  std::string file;
  for (int k = 0; k < 65536; ++k) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string id = {kHex[k >> 12], kHex[(k >> 8) & 15], kHex[(k >> 4) & 15], kHex[k & 15]};
    // Entry k is k seconds after the first: 0000 is the oldest.
    char when[32];
    std::snprintf(when, sizeof when, "2024-03-%02dT%02d:%02d:%02dZ", 1 + k / 86400, k / 3600 % 24,
                  k / 60 % 60, k % 60);
    file += "{\"id\":\"" + id + "\",\"value\":\"v" + id + "\",\"datetime\":\"" + when + "\"}\n";
  }
  struct Case {
    size_t maxEntries;
    size_t left;  // entries afterwards, the new one included
  } cases[] = {{60000, 59536}, {100000, 58983}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxEntries);
    TempDir dir;
    const std::string path = dir / "h.db";
    WriteFile(path, file);
    auto db = load(path);
    ASSERT_EQ(db->Count(), 65536u);
    auto added = db->AddIfNew("the copy after the last ID", AddOptions{.maxEntries = c.maxEntries});
    ASSERT_TRUE(added) << added.error().Text();
    ASSERT_NE(*added, nullptr);
    auto reread = load(path);
    EXPECT_EQ(reread->Count(), c.left);
    EXPECT_EQ(reread->MostRecent()->Value, "the copy after the last ID");
    EXPECT_FALSE(reread->Get("0000")) << "the oldest went";
    EXPECT_TRUE(reread->Get("ffff")) << "the newest stayed";
    // And the next copies are appended again.
    ASSERT_TRUE(db->AddIfNew("and the next", AddOptions{.maxEntries = c.maxEntries}));
    EXPECT_EQ(load(path)->Count(), c.left + 1);
  }
}

TEST(MaxEntries, WithDedupeAll) {
  TempDir dir;
  auto db = load(dir / "h.db");
  const AddOptions both{.dedupeAll = true, .maxEntries = 3};
  for (const char* t : {"a", "b", "c", "a", "d", "b"}) ASSERT_TRUE(db->AddIfNew(t, both));
  EXPECT_EQ(values(*load(dir / "h.db")), (std::vector<std::string>{"b", "d", "a"}));
}

}  // namespace
}  // namespace vup::database
