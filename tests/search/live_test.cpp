// The filter's search, slice by slice and narrowed key by key, against a
// fresh search for the same query.
#include "search/live.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "pieces.hpp"
#include "search/search.hpp"
#include "support/support.hpp"

namespace vup::search {
namespace {

// A few letters in both cases, stored as they are and as escapes, the
// Kelvin sign, a stray byte: values that hold what short queries look for.
const std::vector<std::string> kFewStored = {"a", "b", "A",   "B",   "\\u0061", "\\u0042", "\xe2\x84\xaa",
                                             "k", " ", "\\n", "\xff"};
const std::vector<std::string> kFewKeys = {"a", "b", "k", "K", " ", "B"};

std::unique_ptr<database::Database> randomHistory(std::mt19937& rng, const vup::testing::TempDir& dir,
                                                  const std::vector<std::string>& pieces = kStoredPieces) {
  std::string text;
  for (int i = 0; i < 120; ++i) {
    char head[64];
    std::snprintf(head, sizeof head, "{\"id\":\"%04x\",\"value\":\"", i);
    char tail[64];
    std::snprintf(tail, sizeof tail, "\",\"datetime\":\"2024-03-07T09:%02d:%02d.%03dZ\"}\n", i / 60, i % 60,
                  static_cast<int>(rng() % 1000));
    text += head + randomText(rng, pieces, 12) + tail;
  }
  vup::testing::WriteFile(dir / "h.db", text);
  auto db = database::Database::Load(dir / "h.db");
  if (!db) throw std::runtime_error(db.error().Text());
  return std::move(*db);
}

std::vector<std::string> ids(const std::vector<database::EntryRef>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e->ID);
  return out;
}

// Count, all matches and the newest three, as a fresh search has them.
void expectFreshAnswer(const LiveSearch& live, const database::Database* db, const std::string& query) {
  std::vector<std::string> want;
  for (const auto& r : NewSearcher(db).Search(query, Options{})) want.push_back(r.Entry->ID);
  const std::string q = ::testing::PrintToString(query);
  ASSERT_TRUE(live.Done()) << q;
  EXPECT_EQ(live.Count(), want.size()) << q;
  EXPECT_EQ(ids(live.Newest(0)), want) << q;
  want.resize(std::min<size_t>(want.size(), 3));
  EXPECT_EQ(ids(live.Newest(3)), want) << q;
}

void dropLastCharacter(std::string& s) {
  if (s.empty()) return;
  size_t cut = s.size() - 1;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
}

// Keys typed, erased and pasted at random, each followed by a few slices of
// random size that may or may not finish the answer before the next key:
// whenever the answer is complete it is a fresh search's.
TEST(LiveSearch, NarrowedAndSlicedItGivesAFreshSearchsAnswer) {
  std::mt19937 rng(7);
  for (int file = 0; file < 16; ++file) {
    // Half the files hold the pieces that short queries often match.
    const bool few = file % 2 == 1;
    const auto& keys = few ? kFewKeys : kNeedlePieces;
    vup::testing::TempDir dir;
    auto db = randomHistory(rng, dir, few ? kFewStored : kStoredPieces);
    LiveSearch live(db.get());
    std::string query;
    for (int key = 0; key < 40; ++key) {
      const unsigned op = rng() % 10;
      if (op < 6) {
        query += keys[rng() % keys.size()];
      } else if (op < 8) {
        dropLastCharacter(query);
      } else {
        query += randomText(rng, keys, 3);  // a paste
      }
      if (query.empty()) query = "a";
      live.SetQuery(query);
      ASSERT_EQ(live.Query(), query);
      const size_t budget = 1 + rng() % 400;
      for (unsigned s = rng() % 4; s > 0; --s) live.Step(budget);
      if (rng() % 3 == 0) {
        while (!live.Step(budget)) {
        }
        ASSERT_NO_FATAL_FAILURE(expectFreshAnswer(live, db.get(), query));
      }
    }
    while (!live.Step(100)) {
    }
    ASSERT_NO_FATAL_FAILURE(expectFreshAnswer(live, db.get(), query));
  }
}

// After the history changed, Reset searches it again: a narrowed query
// does not keep a match that is gone.
TEST(LiveSearch, ResetSearchesTheChangedHistory) {
  std::mt19937 rng(3);
  vup::testing::TempDir dir;
  auto db = randomHistory(rng, dir);
  LiveSearch live(db.get());
  live.SetQuery("k");
  while (!live.Step(50)) {
  }
  ASSERT_GT(live.Count(), 2u);
  const std::string gone = live.Newest(1)[0]->ID;
  ASSERT_TRUE(db->Delete(gone));
  live.Reset();
  while (!live.Step(50)) {
  }
  ASSERT_NO_FATAL_FAILURE(expectFreshAnswer(live, db.get(), "k"));
  for (const auto& e : live.Newest(0)) EXPECT_NE(e->ID, gone);
}

}  // namespace
}  // namespace vup::search
