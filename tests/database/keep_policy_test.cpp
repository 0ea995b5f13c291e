// The rules of pins and age, decided by the pure policy over a table of
// entries: no history file is involved.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "database/keep.hpp"
#include "database/policy.hpp"

namespace vup::database {
namespace {

using namespace std::chrono_literals;

text::Time at(int64_t unix) { return text::Time{unix, 0, 0}; }

// A history as a table: line i holds rows[i].
class TableHistory : public History {
 public:
  struct Row {
    std::string id;
    int64_t unix;
    bool pinned = false;
    std::string value = "";
  };
  explicit TableHistory(std::vector<Row> rows) : rows_(std::move(rows)) {
    for (auto& r : rows_) {
      if (r.value.empty()) r.value = "text " + r.id;
    }
  }
  size_t Count() const override { return rows_.size(); }
  std::vector<uint32_t> NewestFirst() const override {
    std::vector<uint32_t> order(rows_.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      if (rows_[a].pinned != rows_[b].pinned) return rows_[a].pinned;
      return rows_[a].unix > rows_[b].unix;
    });
    return order;
  }
  Result<std::optional<uint32_t>> Newest() const override {
    std::optional<uint32_t> best;
    for (uint32_t i = 0; i < rows_.size(); ++i) {
      if (!best || rows_[i].unix > rows_[*best].unix) best = i;
    }
    return best;
  }
  Result<std::optional<Entry>> NewestEntry() const override {
    auto n = Newest();
    if (!n || !*n) return std::optional<Entry>();
    return EntryAt(**n);
  }
  std::optional<uint32_t> Find(std::string_view id) const override {
    for (uint32_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].id == id) return i;
    }
    return std::nullopt;
  }
  bool HexTaken(uint16_t key) const override { return Find(HexID(key)).has_value(); }
  size_t HexInUse() const override { return rows_.size(); }
  std::string IDOf(uint32_t line) const override { return rows_[line].id; }
  text::Time TimeOf(uint32_t line) const override { return at(rows_[line].unix); }
  bool PinnedOf(uint32_t line) const override { return rows_[line].pinned; }
  Result<std::optional<Entry>> EntryAt(uint32_t line) const override {
    return std::optional<Entry>(
        Entry{rows_[line].id, rows_[line].value, at(rows_[line].unix), rows_[line].pinned});
  }
  std::vector<uint32_t> MayHold(std::string_view) const override {
    std::vector<uint32_t> all(rows_.size());
    for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    return all;
  }

 private:
  std::vector<Row> rows_;
};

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
  struct Case {
    std::string what;
    AddOptions options;
    std::set<std::string> removed;
  } cases[] = {
      {"no limits", {}, {}},
      // Three unpinned and the new one make four, over 2 + 0: the oldest
      // two unpinned go; the two pinned neither count nor go.
      {"maxEntries", {false, 2, 0s}, {"0002", "0003"}},
      {"maxAge due", {false, 0, 30 * 24h}, {"0002"}},
      {"maxAge not yet due", {false, 0, 75 * 24h}, {}},
      {"both", {false, 1, 24h * 30}, {"0002", "0003", "0005"}},
  };
  for (const auto& c : cases) {
    auto plan = PlanAdd(h, "new", at(kNow), true, c.options, ids);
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
