// The search in file order (and in the load's own reading, with every
// instruction set), printing one entry, and the deletion, against a whole
// reading: on random history files the entries the search finds, and their
// order, are those of a store that reads every line whole (the general
// reader), lower-cases each value and keeps the ones that hold the query,
// newest first; a reading for one ID gives that store's entry; a deletion
// leaves what such a store leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "pieces.hpp"
#include "search/live.hpp"
#include "search/search.hpp"
#include "support/support.hpp"
#include "text/time.hpp"

namespace vup::search {
namespace {

using database::Database;
using database::LoadOptions;

// A random history: entries in vup's exact format and in other forms
// (members reordered, spaces, CRLF, "pinned"), IDs that repeat (the last
// line wins), equal instants, lines that are no entries, blank lines, and an
// unterminated end (a cut append, a user's line, or an entry).
std::string randomFile(std::mt19937& rng, int lines, size_t pieces, size_t bigEvery = 0) {
  std::string text;
  const auto value = [&](int n) {
    std::string v = randomText(rng, kStoredPieces, pieces);
    if (bigEvery > 0 && n % static_cast<int>(bigEvery) == 0) {
      // A long value, so that lines straddle the pass's chunks.
      const size_t len = 100000 + rng() % 300000;
      while (v.size() < len) v += randomText(rng, kStoredPieces, 40) + " kelvin ";
    }
    return v;
  };
  for (int n = 0; n < lines; ++n) {
    char id[8];
    std::snprintf(id, sizeof id, "%04x", static_cast<unsigned>(rng() % 48));
    char when[48];
    std::snprintf(when, sizeof when, "2024-03-07T09:%02u:00%s", static_cast<unsigned>(rng() % 20),
                  rng() % 3 == 0 ? "Z" : ".5+01:00");
    const std::string v = value(n);
    const unsigned kind = rng() % 100;
    if (kind < 60) {
      text += std::string("{\"id\":\"") + id + "\",\"value\":\"" + v + "\",\"datetime\":\"" + when + "\"}\n";
    } else if (kind < 68) {
      text += std::string("{\"value\":\"") + v + "\",\"datetime\":\"" + when + "\",\"id\":\"" + id + "\"}\n";
    } else if (kind < 74) {
      text += std::string("{ \"id\" : \"") + id + "\" , \"value\" : \"" + v + "\" , \"datetime\" : \"" +
              when + "\" }\n";
    } else if (kind < 79) {
      text +=
          std::string("{\"id\":\"") + id + "\",\"value\":\"" + v + "\",\"datetime\":\"" + when + "\"}\r\n";
    } else if (kind < 85) {
      text += std::string("{\"id\":\"") + id + "\",\"value\":\"" + v + "\",\"datetime\":\"" + when +
              "\",\"pinned\":true}\n";
    } else if (kind < 92) {
      static const char* kKept[] = {"not an entry K", "{\"id\":7,\"value\":\"k\"}", "[\"k\"]",
                                    "{\"id\":\"zz\",\"value\":\"k\"", "{\"value\":\"k\",\"datetime\":\"x\"}"};
      text += std::string(kKept[rng() % 5]) + "\n";
    } else if (kind < 95) {
      text += "\n";
    } else {
      // An ID that is not four hexadecimal digits.
      text +=
          std::string("{\"id\":\"K-") + id + "\",\"value\":\"" + v + "\",\"datetime\":\"" + when + "\"}\n";
    }
  }
  switch (rng() % 4) {
    case 0:
      text += "{\"id\":\"0a1b\",\"value\":\"kel";  // an append cut by a kill
      break;
    case 1:
      text += "a note of the user's, K, without its line feed";
      break;
    case 2:
      text += "{\"id\":\"0a1c\",\"value\":\"k at the end\",\"datetime\":\"2024-03-07T09:30:00Z\"}";
      break;
    default:
      break;
  }
  return text;
}

std::vector<std::string> describe(const std::vector<database::EntryRef>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e->ID + "=" + ::testing::PrintToString(e->Value));
  return out;
}

// What the search must give: the whole reading's listing, filtered.
std::vector<std::string> wholeAnswer(const Database& whole, const std::string& query, size_t limit) {
  const std::string needle = Lower(query);
  std::vector<database::EntryRef> hits;
  for (const auto& e : whole.List(0)) {
    if (Lower(e->Value).find(needle) != std::string::npos) hits.push_back(e);
  }
  if (limit > 0 && hits.size() > limit) hits.resize(limit);
  return describe(hits);
}

void expectSameAnswers(const std::string& path, std::mt19937& rng, int queries) {
  auto db = Database::Load(path);
  ASSERT_TRUE(db) << db.error().Text();
  auto whole = Database::Load(path, LoadOptions{.scan = {.shortWay = false}});
  ASSERT_TRUE(whole) << whole.error().Text();
  const auto all = (*whole)->List(0);
  for (int q = 0; q < queries; ++q) {
    std::string query;
    if (q % 3 == 2 && !all.empty()) {
      // A piece of a stored value.
      const std::string& v = all[rng() % all.size()]->Value;
      const size_t at = v.empty() ? 0 : rng() % v.size();
      query = v.substr(at, 1 + rng() % 4);
    } else {
      query = randomText(rng, kNeedlePieces, 3);
    }
    if (query.empty()) query = "k";
    const std::string shown = ::testing::PrintToString(query);
    for (const int64_t limit : {int64_t{0}, int64_t{3}}) {
      std::vector<database::EntryRef> got;
      for (auto& r : NewSearcher(db->get()).Search(query, Options{limit})) got.push_back(r.Entry);
      const auto want = wholeAnswer(**whole, query, static_cast<size_t>(limit));
      ASSERT_EQ(describe(got), want) << "query " << shown << " limit " << limit;
      // The search in the load's own reading, with each instruction set's
      // vector loops.
      for (const database::ScanISA isa : {database::ScanISA::kPortable, database::ScanISA::kSSE2,
                                          database::ScanISA::kAVX2, database::ScanISA::kAVX512}) {
        if (!database::Supported(isa)) continue;
        auto loaded = LoadAndSearch(path, query, Options{limit}, LoadOptions{.scan = {.isa = isa}});
        ASSERT_TRUE(loaded) << loaded.error().Text();
        std::vector<database::EntryRef> one;
        for (auto& r : loaded->results) one.push_back(r.Entry);
        ASSERT_EQ(describe(one), want)
            << "in one pass: query " << shown << " limit " << limit << " isa " << static_cast<int>(isa);
      }
    }
    // The filter's search, in slices, counts and shows the same.
    LiveSearch live(db->get());
    live.SetQuery(query);
    while (!live.Step(1)) {
    }
    const auto want = wholeAnswer(**whole, query, 0);
    EXPECT_EQ(live.Count(), want.size()) << shown;
    EXPECT_EQ(describe(live.Newest(0)), want) << shown;
  }
}

TEST(SearchEquivalence, RandomHistoriesGiveTheWholeReadingsAnswer) {
  std::mt19937 rng(2026);
  for (int file = 0; file < 40; ++file) {
    vup::testing::TempDir dir;
    vup::testing::WriteFile(dir / "h.db", randomFile(rng, 150, 14));
    ASSERT_NO_FATAL_FAILURE(expectSameAnswers(dir / "h.db", rng, 30)) << "file " << file;
  }
}

// Some megabytes, with long values: lines straddle the chunks the pass
// reads, and matches lie on both sides of a chunk's end.
TEST(SearchEquivalence, LongValuesAcrossChunks) {
  std::mt19937 rng(7);
  vup::testing::TempDir dir;
  vup::testing::WriteFile(dir / "h.db", randomFile(rng, 400, 10, 25));
  ASSERT_GT(vup::testing::ReadFile(dir / "h.db").size(), size_t{3} << 20);
  ASSERT_NO_FATAL_FAILURE(expectSameAnswers(dir / "h.db", rng, 12));
}

// Printing one entry against a whole reading: a store that reads for one ID
// alone gives that ID's entry as a whole reading does (or none), for every
// ID of random histories and IDs that are absent; used for anything else it
// reads the file whole first, and a change on it is a whole reading's.
TEST(PrintEquivalence, ReadingForOneIDGivesTheWholeReadingsEntry) {
  std::mt19937 rng(30);
  const auto shown = [](const ::vup::Result<database::EntryRef>& e) {
    if (!e) return std::string("not found");
    return (*e)->ID + "=" + ::testing::PrintToString((*e)->Value) + " " +
           text::FormatRFC3339((*e)->DateTime) + ((*e)->Pinned ? " pinned" : "") + " " + (*e)->Sync;
  };
  for (int file = 0; file < 30; ++file) {
    SCOPED_TRACE("file " + std::to_string(file));
    vup::testing::TempDir dir;
    const std::string path = dir / "h.db";
    vup::testing::WriteFile(path, randomFile(rng, 120, 10));
    auto whole = Database::Load(path, LoadOptions{.scan = {.shortWay = false}});
    ASSERT_TRUE(whole);
    std::vector<std::string> ids = {"ffff", "K-0001", "0a1c", "0a1b", ""};
    for (const auto& e : (*whole)->List(0)) ids.push_back(e->ID);
    for (int k = 0; k < 48; ++k) {
      char id[8];
      std::snprintf(id, sizeof id, "%04x", static_cast<unsigned>(k));
      ids.push_back(id);
    }
    for (const std::string& id : ids) {
      for (const database::ScanISA isa : {database::ScanISA::kPortable, database::BestScanISA()}) {
        auto one = Database::Load(path, LoadOptions{.scan = {.isa = isa}, .only = id});
        ASSERT_TRUE(one);
        ASSERT_EQ(shown((*one)->Get(id)), shown((*whole)->Get(id))) << "ID " << ::testing::PrintToString(id);
      }
    }
    // Any other use reads the whole file first.
    const std::string some = ids[5 + rng() % (ids.size() - 5)];
    auto one = Database::Load(path, LoadOptions{.scan = {}, .only = some});
    ASSERT_TRUE(one);
    EXPECT_EQ(describe((*one)->List(0)), describe((*whole)->List(0)));
    EXPECT_EQ((*one)->Count(), (*whole)->Count());
    auto again = Database::Load(path, LoadOptions{.scan = {}, .only = some});
    auto wdb = Database::Load(path, LoadOptions{.scan = {.shortWay = false}});
    ASSERT_TRUE(again && wdb);
    const std::string other = ids[5 + rng() % (ids.size() - 5)];
    vup::testing::TempDir copy;
    vup::testing::WriteFile(copy / "w.db", vup::testing::ReadFile(path));
    auto wcopy = Database::Load(copy / "w.db", LoadOptions{.scan = {.shortWay = false}});
    ASSERT_TRUE(wcopy);
    auto got = (*again)->DeleteIDs({other});
    auto want = (*wcopy)->DeleteIDs({other});
    ASSERT_TRUE(got && want);
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(describe((*again)->List(0)), describe((*wcopy)->List(0)));
  }
}

// Deletion against a whole reading: on random histories, deleting some IDs
// leaves a file that reads, whole, as the file a store reading every line
// whole leaves; each of its lines is a line of the old file as it stood or
// one that store wrote; it holds exactly the other entries; the lines that
// are no entries and the untouched entries in vup's own form stay as they
// were, in order.
TEST(DeleteEquivalence, RandomHistoriesAsAWholeReadingLeavesThem) {
  std::mt19937 rng(11);
  const auto entries = [](const std::string& path) {
    std::map<std::string, std::string> out;
    auto db = Database::Load(path, LoadOptions{.scan = {.shortWay = false}});
    EXPECT_TRUE(db);
    if (!db) return out;
    for (const auto& e : (*db)->List(0)) {
      out[e->ID] = ::testing::PrintToString(e->Value) + " " + text::FormatRFC3339(e->DateTime) +
                   (e->Pinned ? " pinned" : "");
    }
    return out;
  };
  for (int file = 0; file < 40; ++file) {
    SCOPED_TRACE("file " + std::to_string(file));
    vup::testing::TempDir dir;
    const std::string original = randomFile(rng, 120, 10);
    const std::string fast = dir / "fast.db", whole = dir / "whole.db";
    vup::testing::WriteFile(fast, original);
    vup::testing::WriteFile(whole, original);
    const auto before = entries(whole);
    ASSERT_FALSE(before.empty());
    // Some IDs that are there, and one that is not.
    std::vector<std::string> ids;
    for (int k = static_cast<int>(rng() % 3); k >= 0; --k) {
      auto it = before.begin();
      std::advance(it, static_cast<long>(rng() % before.size()));
      ids.push_back(it->first);
    }
    ids.push_back("ffff");
    auto db = Database::Load(fast);
    auto wdb = Database::Load(whole, LoadOptions{.scan = {.shortWay = false}});
    ASSERT_TRUE(db && wdb);
    // What stays as it was: the lines that are no entries, and entries in
    // vup's own form that are not deleted.
    std::vector<std::string> stay;
    const database::Snapshot& snap = (*db)->Current();
    for (size_t i = 0; i < snap.Lines(); ++i) {
      const database::Line& l = snap.At(i);
      const bool deleted = l.IsEntry() && std::find(ids.begin(), ids.end(), snap.IDOf(i)) != ids.end();
      if (l.Kind() == database::LineKind::kKept || (l.IsEntry() && l.canonical && !deleted)) {
        std::string raw;
        ASSERT_TRUE(snap.ReadLine(i, raw));
        stay.push_back(raw);
      }
    }
    auto got = (*db)->DeleteIDs(ids);
    auto wgot = (*wdb)->DeleteIDs(ids);
    ASSERT_TRUE(got && wgot);
    EXPECT_EQ(*got, *wgot);
    const std::string after = vup::testing::ReadFile(fast);
    EXPECT_EQ(entries(fast), entries(whole));
    const auto lines = [](const std::string& text) {
      std::vector<std::string> out;
      for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
      }
      return out;
    };
    std::vector<std::string> known = lines(original);
    for (const auto& l : lines(vup::testing::ReadFile(whole))) known.push_back(l);
    std::sort(known.begin(), known.end());
    for (const auto& l : lines(after)) {
      EXPECT_TRUE(std::binary_search(known.begin(), known.end(), l)) << ::testing::PrintToString(l);
    }
    // The file left reads the same read from its ends as read whole, and
    // so does the store that deleted, after the change.
    const auto listed = [](const Database& d) {
      std::map<std::string, std::string> out;
      for (const auto& e : d.List(0)) {
        out[e->ID] = ::testing::PrintToString(e->Value) + " " + text::FormatRFC3339(e->DateTime) +
                     (e->Pinned ? " pinned" : "");
      }
      return out;
    };
    auto again = Database::Load(fast);
    ASSERT_TRUE(again);
    EXPECT_EQ(listed(**again), entries(fast));
    EXPECT_EQ(listed(**db), entries(fast));
    auto want = before;
    for (const auto& id : ids) want.erase(id);
    EXPECT_EQ(entries(fast), want);
    // In order, each whole (kept runs may span lines).
    size_t at = 0;
    for (const auto& raw : stay) {
      const size_t found = after.find(raw, at);
      ASSERT_NE(found, std::string::npos) << ::testing::PrintToString(raw);
      at = found + raw.size();
    }
  }
}

}  // namespace
}  // namespace vup::search
