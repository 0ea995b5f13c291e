// What an import of other machines' entries does, decided by the pure
// policy over a table of entries: the same rules as a local copy (dedupe,
// pins, maxEntries, maxAge, the ID space), in one edit.
#include <gtest/gtest.h>

#include <set>

#include "database/policy.hpp"
#include "database/table_history.hpp"

namespace vup::database {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kNow = 1'700'000'000;
text::Time at(int64_t unix) { return text::Time{unix, 0, 0}; }

// An edit and what came with it, as a set of short words:
// "-ID" removed, "+SYNC" appended as new, "^ID@T" moved up to T (seconds
// before now), "*" after either: pinned; "pin ID"/"unpin ID" rewritten in
// place; "alias A>B"; "kept S"; "dropped N".
std::set<std::string> describe(const History& h, const ImportPlan& p) {
  std::set<std::string> out;
  for (const uint32_t line : p.edit.remove) out.insert("-" + h.IDOf(line));
  std::set<std::string> fresh(p.added.begin(), p.added.end());
  for (const Entry& e : p.edit.add) {
    const std::string pin = e.Pinned ? "*" : "";
    if (fresh.count(e.Sync)) {
      out.insert("+" + e.Sync + pin);
    } else {
      out.insert("^" + e.ID + "@" + std::to_string(kNow - e.DateTime.unix) + pin);
      out.erase("-" + e.ID);  // a move removes the old line
    }
  }
  for (const auto& [line, e] : p.edit.replace) out.insert((e.Pinned ? "pin " : "unpin ") + h.IDOf(line));
  for (const auto& [a, b] : p.aliases) out.insert("alias " + a + ">" + b);
  for (const auto& k : p.kept) out.insert("kept " + k);
  if (p.dropped > 0) out.insert("dropped " + std::to_string(p.dropped));
  return out;
}

Imported in(const std::string& sync, const std::string& value, int64_t ago, bool pinned = false) {
  return Imported{sync, value, at(kNow - ago), pinned};
}

TEST(ImportPolicy, TheLocalRulesDecideWhatEnters) {
  // Newest last: "one" at 300 s ago (pinned), "two" at 200, "three" at 100.
  const std::vector<TableHistory::Row> rows = {
      {"0001", kNow - 300, true, "one", true, "s1"},
      {"0002", kNow - 200, false, "two", true, "s2"},
      {"0003", kNow - 100, false, "three", true, "s3"},
  };
  // The options that matter here, without AddOptions' string member: g++ 12
  // at -O3 reports an aggregate AddOptions in this table as read
  // uninitialised.
  struct Limits {
    bool dedupeAll = false;
    size_t maxEntries = 0;
    std::chrono::seconds maxAge{0};
  };
  struct Case {
    std::string what;
    ImportRequest request;
    Limits limits;
    std::set<std::string> want;
  } cases[] = {
      {"new entries are appended", {{in("s4", "four", 50), in("s5", "five", 40)}}, {}, {"+s4", "+s5"}},
      {"an identity the history holds is never a second entry",
       {{in("s2", "two", 250), in("s3", "not three", 10)}},
       {},
       {}},
      {"the same entry copied again elsewhere moves up", {{in("s2", "two", 10)}}, {}, {"^0002@10"}},
      {"an identity twice in one batch is one entry", {{in("s4", "x", 50), in("s4", "x", 20)}}, {}, {"+s4"}},
      {"newest: a repeat of the newest text is passed over", {{in("s4", "three", 50)}}, {}, {"alias s4>s3"}},
      {"newest: an older text again is a new entry", {{in("s4", "two", 50)}}, {}, {"+s4"}},
      {"newest: a repeat of the one added before it",
       {{in("s4", "x", 50), in("s5", "x", 40)}},
       {},
       {"+s4", "alias s5>s4"}},
      {"all: a repeat moves the holder up and keeps its identity",
       {{in("s4", "two", 50)}},
       {true},
       {"^0002@50", "alias s4>s2"}},
      {"all: an older repeat only becomes an alias", {{in("s4", "three", 150)}}, {true}, {"alias s4>s3"}},
      {"all: a repeat of a pinned entry keeps the pin",
       {{in("s4", "one", 5)}},
       {true},
       {"^0001@5*", "alias s4>s1"}},
      {"all: repeats within the batch",
       {{in("s4", "x", 50), in("s5", "x", 40)}},
       {true},
       {"+s4", "alias s5>s4"}},
      {"a person's delete removes a pinned entry too", {{}, {"s1", "s3", "s9"}}, {}, {"-0001", "-0003"}},
      {"a clear elsewhere spares what is pinned here", {{}, {}, {"s1", "s2"}}, {}, {"-0002", "kept s1"}},
      {"a pin that arrives with the clear keeps the entry",
       {{}, {}, {"s2"}, {{"s2", true}}},
       {},
       {"pin 0002", "kept s2"}},
      {"pins and unpins travel",
       {{}, {}, {}, {{"s1", false}, {"s3", true}, {"s9", true}}},
       {},
       {"unpin 0001", "pin 0003"}},
      {"a pin for an entry of the same batch",
       {{in("s4", "four", 50)}, {}, {}, {{"s4", true}}},
       {},
       {"+s4*"}},
      {"a deleted or cleared entry is not added",
       {{in("s4", "four", 50), in("s5", "five", 40)}, {"s4"}, {"s5"}},
       {},
       {}},
      {"maxEntries: the newest stay, old and new together",
       {{in("s4", "four", 50), in("s5", "five", 250), in("s6", "six", 20)}},
       {false, 2},
       {"-0002", "-0003", "+s4", "+s6", "dropped 1"}},
      {"maxAge: an entry older than it is not added, a pinned one is",
       {{in("s4", "four", 7200), in("s5", "five", 7200, true), in("s6", "six", 60)}},
       {false, 0, 1h},
       {"+s5*", "+s6", "dropped 1"}},
  };
  for (const auto& c : cases) {
    const TableHistory h(rows);
    IDDraw ids;
    AddOptions options;
    options.dedupeAll = c.limits.dedupeAll;
    options.maxEntries = c.limits.maxEntries;
    options.maxAge = c.limits.maxAge;
    auto plan = PlanImport(h, c.request, at(kNow), options, ids);
    ASSERT_TRUE(plan) << c.what << ": " << plan.error().Text();
    EXPECT_EQ(describe(h, *plan), c.want) << c.what;
    // Each appended entry has an ID of its own that no kept line holds.
    std::set<std::string> idsAfter;
    for (uint32_t line = 0; line < h.Count(); ++line) idsAfter.insert(h.IDOf(line));
    for (const uint32_t line : plan->edit.remove) idsAfter.erase(h.IDOf(line));
    for (const Entry& e : plan->edit.add) EXPECT_TRUE(idsAfter.insert(e.ID).second) << c.what << ": " << e.ID;
  }
}

// A table of every ID but a few, found by its index rather than a walk.
class FullTable : public TableHistory {
 public:
  explicit FullTable(size_t n) : TableHistory(rows(n)), n_(n) {}
  std::optional<uint32_t> Find(std::string_view id) const override {
    const int k = HexKey(id);
    if (k < 0 || static_cast<size_t>(k) >= n_) return std::nullopt;
    return static_cast<uint32_t>(k);
  }
  bool HexTaken(uint16_t key) const override { return key < n_; }
  size_t HexInUse() const override { return n_; }

 private:
  static std::vector<Row> rows(size_t n) {
    std::vector<Row> out;
    for (size_t k = 0; k < n; ++k) out.push_back({HexID(static_cast<uint16_t>(k)), kNow - 1000});
    return out;
  }
  size_t n_;
};

TEST(ImportPolicy, AFullIDSpaceLeavesOutTheOldestNewEntriesAndNeverFails) {
  const FullTable h(kIDSpace - 2);
  ImportRequest r;
  for (int i = 0; i < 5; ++i)
    r.entries.push_back(in("n" + std::to_string(i), "new " + std::to_string(i), 100 - i));
  IDDraw ids;
  auto plan = PlanImport(h, r, at(kNow), {}, ids);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(describe(h, *plan), (std::set<std::string>{"+n3", "+n4", "dropped 3"}));
  // With maxEntries set the oldest entries make room instead.
  AddOptions limited;
  limited.maxEntries = 65'000;
  auto trimmed = PlanImport(h, r, at(kNow), limited, ids);
  ASSERT_TRUE(trimmed) << trimmed.error().Text();
  EXPECT_EQ(trimmed->added.size(), 5u);
  EXPECT_EQ(trimmed->dropped, 0u);
  EXPECT_GT(trimmed->edit.remove.size(), 500u);
}

}  // namespace
}  // namespace vup::database
