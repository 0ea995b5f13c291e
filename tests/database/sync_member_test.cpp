// A synced entry's identity in its history line: an extra "sync" member
// after "datetime", kept by every rewrite, and the batch add and delete the
// import uses. A history without it is untouched by all of this.
#include <gtest/gtest.h>

#include "database/codec.hpp"
#include "database/database.hpp"
#include "support/support.hpp"

namespace vup::database {
namespace {

using vup::testing::ReadFile;
using vup::testing::TempDir;
using vup::testing::WriteFile;

// Two distinct identities of 32 hex digits, so a test that mixes up entries compares unequal.
const std::string kSyncA = "0123456789abcdef0123456789abcdef";
const std::string kSyncB = "fedcba9876543210fedcba9876543210";

// Takes one entry through both directions: encoding is compared byte for byte, then the same line
// is decoded directly and once more through a loaded file.
TEST(SyncMember, WrittenAfterTheTimeAndReadBack) {
  Entry e;
  e.ID = "3f0a";
  e.Value = "text";
  e.DateTime = *text::ParseRFC3339("2024-03-07T09:05:31+01:00");
  // Sync is still empty here, and an empty one must leave no member in the line at all, not an
  // empty string.
  EXPECT_EQ(EncodeLine(e),
            "{\"id\":\"3f0a\",\"value\":\"text\",\"datetime\":\"2024-03-07T09:05:31+01:00\"}\n");
  e.Sync = kSyncA;
  const std::string line = EncodeLine(e);
  EXPECT_EQ(line,
            "{\"id\":\"3f0a\",\"value\":\"text\",\"datetime\":\"2024-03-07T09:05:31+01:00\",\"sync\":\"" +
                kSyncA + "\"}\n");
  // A reader of the three members sees the same entry.
  auto plain = DecodeLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->ID, "3f0a");
  EXPECT_EQ(plain->Value, "text");

  TempDir tmp;
  WriteFile(tmp / "h", line);
  auto db = Database::Load(tmp / "h");
  ASSERT_TRUE(db);
  auto got = (*db)->Get("3f0a");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->Sync, kSyncA);
}

TEST(SyncMember, KeptThroughRewritesAndAppends) {
  TempDir tmp;
  // The escaped quotes in the value make sure a rewrite reproduces the escaping as well as the
  // sync member.
  const std::string synced =
      "{\"id\":\"aaaa\",\"value\":\"kept \\\"quoted\\\"\",\"datetime\":\"2024-03-07T09:00:00Z\","
      "\"sync\":\"" +
      kSyncA + "\"}\n";
  const std::string plain = "{\"id\":\"bbbb\",\"value\":\"goes\",\"datetime\":\"2024-03-07T09:01:00Z\"}\n";
  // A member that only looks like one: inside the value, escaped.
  const std::string fake = "{\"id\":\"cccc\",\"value\":\"x\\\",\\\"sync\\\":\\\"" + kSyncB +
                           "\\\"}\",\"datetime\":\"2024-03-07T09:02:00Z\"}\n";
  WriteFile(tmp / "h", synced + plain + fake);
  auto db = Database::Load(tmp / "h");
  ASSERT_TRUE(db);
  // The backslashes keep the lookalike inside the value string, so this entry has no identity of
  // its own.
  EXPECT_EQ((*(*db)->Get("cccc"))->Sync, "");
  // Deleting the middle line forces the remaining two to survive byte for byte and in their old
  // order.
  ASSERT_TRUE((*db)->Delete("bbbb"));
  EXPECT_EQ(ReadFile(tmp / "h"), synced + fake);

  AddOptions withSync;
  withSync.sync = kSyncB;
  auto added = (*db)->AddIfNew("new", withSync);
  ASSERT_TRUE(added && *added);
  // A second load takes the identities from the file; asking db would only show what it holds in
  // memory.
  auto again = Database::Load(tmp / "h");
  ASSERT_TRUE(again);
  EXPECT_EQ((*(*again)->Get((*added)->ID))->Sync, kSyncB);
  EXPECT_EQ((*(*again)->Get("aaaa"))->Sync, kSyncA);
  EXPECT_EQ((*(*again)->Get("aaaa"))->Value, "kept \"quoted\"");
}

TEST(SyncMember, BatchAddKeepsTimesAndIdentitiesAndDeleteIDsRemovesThem) {
  TempDir tmp;
  const std::string before = "{\"id\":\"aaaa\",\"value\":\"local\",\"datetime\":\"2024-03-07T09:00:00Z\"}\n";
  WriteFile(tmp / "h", before);
  auto db = Database::Load(tmp / "h");
  ASSERT_TRUE(db);
  // The IDs are left empty for AddBatch to assign; times and identities come from the caller.
  std::vector<Entry> batch(2);
  batch[0].Value = "from b, older";
  // With its offset this is 13:00 UTC on 6 March, before the local entry of 7 March, although it
  // is appended after it.
  batch[0].DateTime = *text::ParseRFC3339("2024-03-06T08:00:00-05:00");
  batch[0].Sync = kSyncA;
  batch[1].Value = "from b, newer";
  batch[1].DateTime = *text::ParseRFC3339("2024-03-08T08:00:00Z");
  batch[1].Sync = kSyncB;
  auto n = (*db)->AddBatch(batch);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2u);
  const std::string text = ReadFile(tmp / "h");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind(before, 0), 0u) << "appended after what was there";

  auto fresh = Database::Load(tmp / "h");
  ASSERT_TRUE(fresh);
  auto list = (*fresh)->List(0);
  ASSERT_EQ(list.size(), 3u);
  // Order follows time, not file position: 8 March, then 7 March, then 6 March.
  EXPECT_EQ(list[0]->Value, "from b, newer");
  EXPECT_EQ(list[1]->Value, "local");
  EXPECT_EQ(list[2]->Value, "from b, older");
  // The offset survives as written, -18000 seconds, instead of being turned into UTC.
  EXPECT_EQ(list[2]->DateTime.offset, -5 * 3600);
  EXPECT_EQ(list[2]->Sync, kSyncA);
  EXPECT_NE(list[0]->ID, list[2]->ID);

  // Results line up with the IDs asked for: the unknown one in the middle gives false in its slot
  // and does not stop the third from being deleted.
  auto found = (*fresh)->DeleteIDs({list[0]->ID, "zzzz", list[2]->ID});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<bool>{true, false, true}));
  // With both batch lines gone, the file is again exactly what it was before the batch.
  EXPECT_EQ(ReadFile(tmp / "h"), before);
}

}  // namespace
}  // namespace vup::database
