// The rules of pins and age, decided by the pure policy over a table of
// entries: no history file is involved.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "database/keep.hpp"
#include "database/policy.hpp"
#include "database/table_history.hpp"

namespace vup::database {
namespace {

using namespace std::chrono_literals;

text::Time at(int64_t unix) { return text::Time{unix, 0, 0}; }

// The IDs of the lines an edit removes.
std::set<std::string> removedIDs(const History& h, const Edit& e) {
  std::set<std::string> out;
  for (const uint32_t line : e.remove) out.insert(h.IDOf(line));
  return out;
}

constexpr int64_t kNow = 1'700'000'000;
constexpr int64_t kDay = 86400;

TEST(AgeRules, OlderThanAndTheBatchGrace) {
  struct Case {
    int64_t age;  // seconds before now
    std::chrono::seconds maxAge;
    bool older, due;
  } cases[] = {
      {0, 0s, false, false},                   // 0: never
      {100 * kDay, 0s, false, false},          //
      {30 * kDay, 30 * 24h, false, false},     // exactly maxAge is not older
      {30 * kDay + 1, 30 * 24h, true, false},  // older, but within the tenth
      {33 * kDay, 30 * 24h, true, false},      // exactly a tenth past
      {33 * kDay + 1, 30 * 24h, true, true},   // past the batch's grace
      {10 * 60 + 59, 10min, true, false},      // the grace is at least a minute
      {11 * 60 + 1, 10min, true, true},        //
      {-kDay, 1h, false, false},               // from the future
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OlderThan(at(kNow - c.age), at(kNow), c.maxAge), c.older) << c.age << " " << c.maxAge.count();
    EXPECT_EQ(AgeTrimDue(at(kNow - c.age), at(kNow), c.maxAge), c.due) << c.age << " " << c.maxAge.count();
  }
}

TEST(PinPolicy, LimitsAndClearLeavePinnedEntries) {
  const TableHistory h({{"0001", kNow - 90 * kDay, true},
                        {"0002", kNow - 80 * kDay},
                        {"0003", kNow - 2 * kDay},
                        {"0004", kNow - 1 * kDay, true},
                        {"0005", kNow - 60}});
  IDDraw ids;
  // The limits as plain members: g++ 12 at -O3 reports an aggregate
  // AddOptions in this table as read uninitialised.
  struct Case {
    std::string what;
    size_t maxEntries;
    std::chrono::seconds maxAge;
    std::set<std::string> removed;
  } cases[] = {
      {"no limits", 0, 0s, {}},
      // Three unpinned and the new one make four, over 2 + 0: the oldest
      // two unpinned go; the two pinned neither count nor go.
      {"maxEntries", 2, 0s, {"0002", "0003"}},
      {"maxAge due", 0, 30 * 24h, {"0002"}},
      {"maxAge not yet due", 0, 75 * 24h, {}},
      {"both", 1, 24h * 30, {"0002", "0003", "0005"}},
  };
  for (const auto& c : cases) {
    AddOptions options;
    options.maxEntries = c.maxEntries;
    options.maxAge = c.maxAge;
    auto plan = PlanAdd(h, "new", at(kNow), true, options, ids);
    ASSERT_TRUE(plan) << c.what;
    EXPECT_EQ(removedIDs(h, plan->edit), c.removed) << c.what;
    ASSERT_TRUE(plan->added) << c.what;
    EXPECT_FALSE(plan->added->Pinned) << c.what;
  }
  auto cleared = PlanClear(h);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(removedIDs(h, *cleared), (std::set<std::string>{"0002", "0003", "0005"}));
  auto expired = PlanExpire(h, at(kNow), 24h * 3);
  ASSERT_TRUE(expired);
  EXPECT_EQ(removedIDs(h, *expired), (std::set<std::string>{"0002"}));
  auto never = PlanExpire(h, at(kNow), 0s);
  ASSERT_TRUE(never);
  EXPECT_TRUE(never->remove.empty());
  // The order of the listings: pinned first, each kind newest first.
  std::vector<std::string> order;
  for (const uint32_t line : h.NewestFirst()) order.push_back(h.IDOf(line));
  EXPECT_EQ(order, (std::vector<std::string>{"0004", "0001", "0005", "0003", "0002"}));
}

TEST(PinPolicy, ARepeatOfAPinnedTextUnderDedupeAllTakesThePinAlong) {
  const TableHistory h({{"0001", kNow - 100, true, "secret recipe"},
                        {"0002", kNow - 10, false, "other"},
                        {"0003", kNow - 50, false, "secret recipe"}});
  IDDraw ids;
  AddOptions all;
  all.dedupeAll = true;
  auto plan = PlanAdd(h, "secret recipe", at(kNow), true, all, ids);
  ASSERT_TRUE(plan && plan->added);
  EXPECT_EQ(removedIDs(h, plan->edit), (std::set<std::string>{"0001", "0003"}));
  EXPECT_TRUE(plan->added->Pinned);
  EXPECT_EQ(plan->added->ID, "0001") << "the first equal entry's ID goes to the new one";

  // With maxEntries, a pinned new entry does not count either.
  all.maxEntries = 1;
  plan = PlanAdd(h, "secret recipe", at(kNow), true, all, ids);
  ASSERT_TRUE(plan && plan->added);
  EXPECT_EQ(removedIDs(h, plan->edit), (std::set<std::string>{"0001", "0003"}))
      << "\"other\" is the one kept";

  // Without dedupe "all", a repeat of an older pinned text is a new entry
  // and the pinned one stays.
  plan = PlanAdd(h, "secret recipe", at(kNow), true, AddOptions{}, ids);
  ASSERT_TRUE(plan && plan->added);
  EXPECT_TRUE(plan->edit.remove.empty());
  EXPECT_FALSE(plan->added->Pinned);
}

}  // namespace
}  // namespace vup::database
