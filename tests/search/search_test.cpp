#include "search/search.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <random>

#include "database/codec.hpp"
#include "support/support.hpp"

namespace vup::search {
namespace {

using vup::testing::TempDir;
using vup::testing::WriteFile;

// A store loaded from a history file; entry i (from 0) is captured i minutes
// after 09:00, so the last value is the newest.
class Store {
 public:
  explicit Store(const std::vector<std::string>& valuesJSON) {
    std::string text;
    for (size_t i = 0; i < valuesJSON.size(); ++i) {
      char line[128];
      std::snprintf(line, sizeof line, "\",\"datetime\":\"2024-03-07T09:%02zu:00Z\"}\n", i);
      char id[32];
      std::snprintf(id, sizeof id, "%04zx", i);
      text += std::string("{\"id\":\"") + id + "\",\"value\":\"" + valuesJSON[i] + line;
    }
    WriteFile(dir_ / "h.db", text);
    auto db = database::Database::Load(dir_ / "h.db");
    if (!db) throw std::runtime_error(db.error().Text());
    db_ = std::move(*db);
  }
  database::Database* db() const { return db_.get(); }

 private:
  TempDir dir_;
  std::unique_ptr<database::Database> db_;
};

std::vector<std::string> ids(const std::vector<Result>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.Entry->ID);
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> values;  // JSON string bodies, oldest first
  std::string query;
  int64_t max;
  std::vector<std::string> want;  // IDs, newest first
};

class SearchTable : public ::testing::TestWithParam<Case> {};

TEST_P(SearchTable, Finds) {
  const Case& c = GetParam();
  Store store(c.values);
  EXPECT_EQ(ids(NewSearcher(store.db()).Search(c.query, Options{c.max})), c.want);
}

const std::vector<std::string> kFiveHellos = {"hello 0", "HELLO 1", "other",
                                              "Hello 2", "hElLo 3", "xhellox 4"};

INSTANTIATE_TEST_SUITE_P(
    Table, SearchTable,
    ::testing::Values(
        Case{"AsciiCase", {"Hello World", "nothing", "say HELLO"}, "hello", 0, {"0002", "0000"}},
        Case{"QueryUpperCase", {"hello world"}, "WORLD", 0, {"0000"}},
        // Capital Greek in the query, small letters in the value and back.
        Case{"Greek",
             {"\xce\xba\xce\xb1\xce\xbb\xce\xb7\xce\xbc\xce\xad\xcf\x81\xce\xb1",
              "\xce\x9a\xce\x91\xce\x9b\xce\x97"},
             "\xce\x9a\xce\x91\xce\x9b\xce\x97",
             0,
             {"0001", "0000"}},
        // The Kelvin sign lower-cases to k, so it matches both ways.
        Case{"KelvinInQuery", {"kilo", "Kilo", "milo"}, "\xe2\x84\xaaILO", 0, {"0001", "0000"}},
        Case{"KelvinInValue", {"300 \xe2\x84\xaa", "300 C"}, "300 k", 0, {"0000"}},
        // Simple mappings only: no expansion of the capital sharp s, no
        // folding of a final sigma to a sigma.
        Case{"SimpleMappingOnly",
             {"stra\xc3\x9f"
              "e",
              "STRASSE", "\xce\xbb\xcf\x82"},
             "\xce\xbb\xcf\x83",
             0,
             {}},
        Case{"EmptyQueryMatchesAll", {"a", "b", "c"}, "", 2, {"0002", "0001"}},
        Case{"MaxTwoOfFive", kFiveHellos, "hello", 2, {"0005", "0004"}},
        Case{"MaxZeroIsAll", kFiveHellos, "hello", 0, {"0005", "0004", "0003", "0001", "0000"}},
        Case{"MaxNegativeIsAll", kFiveHellos, "hello", -3, {"0005", "0004", "0003", "0001", "0000"}},
        Case{"TrailingSpaceNotTrimmed", {"hello", "hello there"}, "hello ", 0, {"0001"}},
        Case{"NoMatch", {"abc"}, "abd", 0, {}}, Case{"EmptyStore", {}, "x", 0, {}},
        // An escaped invalid byte in the file decodes to U+FFFD; a query
        // holding U+FFFD finds it, and ASCII around it still matches.
        Case{"ReplacementCharacter",
             {"a\\ufffdb", "plain"},
             "A\xef\xbf\xbd"
             "B",
             0,
             {"0000"}},
        // Escapes resolve before the comparison: \u00c9 is É, a query with
        // é finds it; \n and \u003c are a line feed and '<'.
        Case{"EscapedLetters", {"caf\\u00c9 au lait", "cafe"}, "CAF\xc3\xa9", 0, {"0000"}},
        Case{"EscapedPunctuation", {"a\\nb \\u003cdiv\\u003e", "a\\\\nb"}, "A\nB <DIV>", 0, {"0000"}},
        Case{"EscapedSurrogatePair", {"x\\ud83d\\ude00y", "x\\ud83dy"}, "X\xf0\x9f\x98\x80Y", 0, {"0000"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Search, ResultsAreTheStoresOwnRecords) {
  Store store({"one", "two"});
  auto results = NewSearcher(store.db()).Search("o", Options{});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Entry.get(), store.db()->Get("0001")->get());
  EXPECT_EQ(results[1].Entry.get(), store.db()->Get("0000")->get());
  EXPECT_EQ(results[0].Entry->Value, "two") << "the value is left as stored";
}

TEST(Lower, InvalidUTF8AndMultiByteForms) {
  struct C {
    std::string in, want;
  } cases[] = {
      {"ABC xyz 09", "abc xyz 09"},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},                // É -> é
      {"\xd0\x9f\xd0\xa0\xd0\x98", "\xd0\xbf\xd1\x80\xd0\xb8"},  // Cyrillic, the length changes bytes
      {"\xe2\x84\xaa", "k"},                                     // Kelvin sign, 3 bytes to 1
      {"A\xff"
       "B",
       "a\xef\xbf\xbd"
       "b"},                                                     // stray byte
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                  // cut sequence: one U+FFFD per byte
      {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong form
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf0\x9f\x98\x80Z", "\xf0\x9f\x98\x80z"},                // 4-byte character unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(Lower(c.in), c.want) << c.in;
  // Each stray byte grows to three: a long run of them still fits.
  std::string want;
  for (int i = 0; i < 1000; ++i) want += "\xef\xbf\xbd";
  EXPECT_EQ(Lower(std::string(1000, '\xff')), want);
}

// The one-pass form over a value's JSON text gives what decoding it and
// then lower-casing gives: tricky escapes, and random texts of escapes,
// ASCII runs longer than a vector, non-ASCII and stray bytes.
TEST(Lower, JSONTextLikeDecodeThenLower) {
  std::vector<std::string> raws = {
      "",
      "ABC",
      "\\\"Q\\\\\\/\\b\\f\\n\\r\\t",
      "\\u00C9\\u00e9\\u0041",
      "\\u212a",  // Kelvin
      "\\ud83d\\ude00",
      "\\ud83d",
      "\\ude00",
      "\\ud83dx\\ude00",
      "\\ud83d\\u0041",
      "\\u0130",  // İ
      "ABCDEFGHIJKLMNOP\\nQRSTUVWXYZABCDEF\\u003cG",
      "\xff\\u0041\xc3",
      "\\",
      "\\u12",
      "\\x41",
  };
  std::mt19937 rng(7);
  static const char* kPieces[] = {"A",
                                  "z",
                                  "Q",
                                  "\\n",
                                  "\\\"",
                                  "\\\\",
                                  "\\u003c",
                                  "\\u00C4",
                                  "\\u0391",
                                  "\\ud83d\\ude00",
                                  "\\udc00",
                                  "\xc3\x84",
                                  "\xce\x91",
                                  "\xe2\x84\xaa",
                                  "\xff",
                                  "\xe2\x82",
                                  "0123456789ABCDEFGHIJ"};
  for (int n = 0; n < 2000; ++n) {
    std::string r;
    const size_t pieces = rng() % 12;
    for (size_t k = 0; k < pieces; ++k) r += kPieces[rng() % std::size(kPieces)];
    raws.push_back(r);
  }
  std::string a, b;
  for (const std::string& raw : raws) {
    const std::string decoded = database::DecodeString(raw, true);
    ASSERT_EQ(LowerJSONInto(raw, a), LowerInto(decoded, b)) << raw;
  }
}

// Every code point, alone and among ASCII bytes on both sides of a 16-byte
// block, lower-cases to its utf8proc simple mapping.
TEST(Lower, EveryCodePointMapsLikeUtf8proc) {
  const auto encode = [](utf8proc_int32_t cp) {
    utf8proc_uint8_t b[4];
    return std::string(reinterpret_cast<char*>(b), static_cast<size_t>(utf8proc_encode_char(cp, b)));
  };
  std::string buf;
  for (utf8proc_int32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string in = encode(cp), want = encode(utf8proc_tolower(cp));
    ASSERT_EQ(LowerInto(in, buf), want) << std::hex << cp;
    ASSERT_EQ(LowerInto("ABCDEFGHIJKLMNO" + in + "Q", buf), "abcdefghijklmno" + want + "q") << std::hex << cp;
  }
}

// The needle at every place of a value, across the blocks of the matcher,
// and near-misses that share only its first and last bytes.
TEST(Search, FindsTheQueryAtEveryOffset) {
  std::vector<std::string> values;
  for (size_t at = 0; at < 40; ++at)
    values.push_back(std::string(at, '.') + "NeedLE" + std::string(40 - at, '.'));
  values.push_back(std::string(30, '.') + "nxxxxe" + std::string(30, '.'));
  values.push_back("needl");
  Store store(values);
  auto results = NewSearcher(store.db()).Search("needle", Options{});
  EXPECT_EQ(results.size(), 40u);
  for (const auto& r : results) EXPECT_NE(r.Entry->Value.find("NeedLE"), std::string::npos);
  EXPECT_EQ(NewSearcher(store.db()).Search("e", Options{}).size(), 42u);
}

}  // namespace
}  // namespace vup::search
