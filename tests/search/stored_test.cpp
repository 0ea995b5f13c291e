// The search on stored text against decoding and lower-casing every value.
#include "search/stored.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "pieces.hpp"
#include "search/search.hpp"
#include "support/support.hpp"

namespace vup::search {
namespace {

using Answer = StoredMatcher::Answer;

// The exact rule: the decoded text lower-cased holds the lower-cased needle.
bool exactlyHolds(std::string_view text, bool json, const std::string& needle) {
  std::string buf;
  const std::string_view lower = json ? LowerJSONInto(text, buf) : LowerInto(text, buf);
  return lower.find(needle) != std::string_view::npos;
}

// Random stored texts and needles, and needles cut from the texts: the
// matcher's answer, whenever it gives one, is the exact rule's.
TEST(StoredMatcher, AgreesWithDecodingOnRandomTexts) {
  std::mt19937 rng(20240307);
  struct Needle {
    std::string query, lowered;
    StoredMatcher matcher;
  };
  std::vector<Needle> needles;
  for (int q = 0; q < 300; ++q) {
    std::string query = randomText(rng, kNeedlePieces, 3);
    std::string lowered = Lower(query);
    needles.push_back({query, lowered, StoredMatcher(lowered)});
  }
  size_t decided = 0, yes = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string text = randomText(rng, kStoredPieces, 24);
    for (int q = 0; q < 8; ++q) {
      const Needle* n = &needles[rng() % needles.size()];
      std::optional<Needle> cut;
      if (q == 0 && round % 4 == 0 && !text.empty()) {
        const std::string query = text.substr(rng() % text.size(), 1 + rng() % 6);
        cut.emplace(Needle{query, Lower(query), StoredMatcher(Lower(query))});
        n = &*cut;
      }
      const std::string& query = n->query;
      const std::string& needle = n->lowered;
      const StoredMatcher& m = n->matcher;
      if (needle.empty() || !m.Usable()) continue;
      for (const bool json : {true, false}) {
        const Answer a = m.Match(text, json);
        // Each level's vector loops, and each started where its scan first
        // stops (the pair filter's place for a needle that has a pair), give
        // the same answer.
        for (const int level : {0, 1, 2}) {
          if (level > StoredMatcher::BestLevel()) continue;
          const StoredMatcher at(needle, level);
          const size_t start =
              json ? at.NextStop(text.data(), 0, text.size()) : at.NextAnchor(text.data(), 0, text.size());
          ASSERT_EQ(at.Match(text, json, start), a)
              << "level " << level << " start " << start << " text " << ::testing::PrintToString(text)
              << " query " << ::testing::PrintToString(query) << (json ? " (JSON)" : " (plain)");
        }
        if (a == Answer::kUndecided) {
          ASSERT_TRUE(json) << "plain text is always decided";
          continue;
        }
        ++decided;
        yes += a == Answer::kYes;
        ASSERT_EQ(a == Answer::kYes, exactlyHolds(text, json, needle))
            << "text " << ::testing::PrintToString(text) << " query " << ::testing::PrintToString(query)
            << (json ? " (JSON)" : " (plain)");
      }
    }
  }
  // The random cases reach both answers many times.
  EXPECT_GT(yes, 2000u);
  EXPECT_GT(decided - yes, 2000u);
}

TEST(StoredMatcher, WhichNeedlesAndTextsItDecides) {
  struct Case {
    const char* needle;  // lower-cased
    bool usable;
  } cases[] = {
      {"abc", true},           {"\xcf\x89", true}, {"\xf0\x9f\x98\x80", true},
      {"a<b", false},          {"a&b", false},     {"\"", false},
      {"\\", false},           {"a\nb", false},    {"\xe2\x80\xa8", false},
      {"\xef\xbf\xbd", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(StoredMatcher(c.needle).Usable(), c.usable) << c.needle;
  // An escape that may stand for a needle character leaves the answer to
  // decoding; the escapes the encoder writes do not.
  const StoredMatcher k("k");
  EXPECT_EQ(k.Match("\\u004b", true), Answer::kUndecided);
  EXPECT_EQ(k.Match("\\/", true), Answer::kUndecided);
  EXPECT_EQ(k.Match("\\ud83d\\ude00", true), Answer::kUndecided);
  EXPECT_EQ(k.Match("a\\u003c\\n\\\\\\\"b", true), Answer::kNo);
  EXPECT_EQ(k.Match("\xe2\x84\xaa", true), Answer::kYes);  // the Kelvin sign
  EXPECT_EQ(StoredMatcher("i").Match("\xc4\xb0", true), Answer::kYes);
  // A hit inside an escape is none: \u006e is no n, and \n's n is no n.
  EXPECT_EQ(StoredMatcher("003c").Match("\\u003c", true), Answer::kNo);
  EXPECT_EQ(StoredMatcher("na").Match("\\na", true), Answer::kNo);
  EXPECT_EQ(StoredMatcher("na").Match("\\\\na", true), Answer::kYes);
}

// The matcher looks for a needle character's other case forms within its
// own plane and below U+20000.
TEST(StoredMatcher, CasePairsStayInTheirPlane) {
  for (utf8proc_int32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const utf8proc_int32_t l = utf8proc_tolower(cp);
    if (l == cp) continue;
    ASSERT_LT(cp, 0x20000) << std::hex << cp;
    ASSERT_EQ(cp < 0x10000, l < 0x10000) << std::hex << cp;
  }
}

// Whole histories: the search gives the entries whose decoded values hold
// the lower-cased query, newest first, on files of random lines.
TEST(Search, RandomHistoriesMatchTheExactRule) {
  std::mt19937 rng(99);
  for (int file = 0; file < 20; ++file) {
    vup::testing::TempDir dir;
    std::string text;
    for (int i = 0; i < 150; ++i) {
      char head[64];
      std::snprintf(head, sizeof head, "{\"id\":\"%04x\",\"value\":\"", i);
      char tail[64];
      std::snprintf(tail, sizeof tail, "\",\"datetime\":\"2024-03-07T09:%02d:%02d.%03dZ\"}\n", i / 60, i % 60,
                    static_cast<int>(rng() % 1000));
      text += head + randomText(rng, kStoredPieces, 16) + tail;
    }
    vup::testing::WriteFile(dir / "h.db", text);
    auto db = database::Database::Load(dir / "h.db");
    ASSERT_TRUE(db) << db.error().Text();
    const auto all = (*db)->List(0);
    for (int q = 0; q < 40; ++q) {
      const std::string query = randomText(rng, kNeedlePieces, 3);
      const std::string needle = Lower(query);
      std::vector<std::string> want, got;
      for (const auto& e : all) {
        if (Lower(e->Value).find(needle) != std::string::npos) want.push_back(e->ID);
      }
      for (const auto& r : NewSearcher(db->get()).Search(query, Options{})) got.push_back(r.Entry->ID);
      ASSERT_EQ(got, want) << "query " << ::testing::PrintToString(query);
    }
  }
}

}  // namespace
}  // namespace vup::search
