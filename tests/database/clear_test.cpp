#include <gtest/gtest.h>

#include "database/database.hpp"
#include "database/load.hpp"
#include "support/support.hpp"

namespace vup::database {
namespace {

using vup::testing::ReadFile;
using vup::testing::TempDir;
using vup::testing::WriteFile;

TEST(ClearTest, CountsAndRemovesWhatTheFileHoldsNow) {
  TempDir dir;
  WriteFile(dir / "h.db",
            "{\"id\":\"0001\",\"value\":\"a\",\"datetime\":\"2024-03-07T09:01:00Z\"}\nnot an entry\n", 0600);
  auto mine = load(dir / "h.db");
  auto theirs = load(dir / "h.db");
  ASSERT_TRUE(theirs->Add("added after my load"));
  auto removed = mine->Clear();
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(mine->Count(), 0u);
  // Only entries go: the line that is none stays as it was.
  EXPECT_EQ(ReadFile(dir / "h.db"), "not an entry\n");
  // The other process sees the wipe before its next change lands.
  ASSERT_TRUE(theirs->Add("after the wipe"));
  auto reread = load(dir / "h.db");
  ASSERT_EQ(reread->Count(), 1u);
  EXPECT_EQ(reread->List(0)[0]->Value, "after the wipe");
  // And this one goes on from the empty file.
  ASSERT_TRUE(mine->Add("mine"));
  EXPECT_EQ(load(dir / "h.db")->Count(), 2u);
}

TEST(ClearTest, PendingChangesGoToo) {
  TempDir dir;
  auto db = load(dir / "h.db");
  ASSERT_TRUE(db->Add("x"));
  ASSERT_EQ(db->Clear().value(), 1u);
  ASSERT_TRUE(db->Save());
  EXPECT_EQ(ReadFile(dir / "h.db"), "");
}

}  // namespace
}  // namespace vup::database
