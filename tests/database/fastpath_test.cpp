// Lines in the exact format take a short way through the reader. These tests
// hold it to the general parser: same result for every line, same store for
// every file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "database/codec.hpp"
#include "database/database.hpp"
#include "database/scanners.hpp"
#include "support/support.hpp"
#include "text/time.hpp"

namespace vup::database {
namespace {

using vup::testing::ReadFile;
using vup::testing::TempDir;
using vup::testing::WriteFile;

constexpr const char* kTime = "2024-03-07T09:05:31.5+01:00";

std::string canon(const std::string& id, const std::string& rawValue, const std::string& datetime = kTime) {
  return "{\"id\":\"" + id + "\",\"value\":\"" + rawValue + "\",\"datetime\":\"" + datetime + "\"}";
}

struct Case {
  std::string name;
  std::string line;  // without its line feed
  bool shortWay;     // the short way must accept it
};

std::vector<Case> cases() {
  std::vector<Case> c = {
      {"plain", canon("3f0a", "hello"), true},
      {"empty value", canon("0000", ""), true},
      {"simple escapes", canon("3f0a", R"(a\"b\\c\/d\b\f\n\r\t)"), true},
      {"unicode escapes", canon("3f0a", R"(\u003cb\u0026c\u003e\u0001\u2028)"), true},
      {"upper-case unicode escape", canon("3f0a", R"(\u003C)"), true},
      {"needless unicode escape", canon("3f0a", R"(\u0041)"), true},
      {"bad hex digit in a common-looking escape", canon("3f0a", R"(\u0g3c)"), false},
      {"escaped backslash before u0026", canon("3f0a", R"(\\u0026\\\u0026)"), true},
      {"escaped quote then more", canon("3f0a", R"(\"\\\"\\\\)"), true},
      {"surrogate pair", canon("3f0a", R"(\ud83d\ude00)"), true},
      {"lone surrogates", canon("3f0a", R"(\ud83d x \ude00 \ud83d\u0041)"), true},
      {"raw UTF-8", canon("3f0a", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"), true},
      {"invalid UTF-8", canon("3f0a", "a\xff\xc3(\xed\xa0\x80\xe2\x80\xa8"), true},
      {"html bytes", canon("3f0a", "a<b>&c"), true},
      {"backslash before the closing quote", canon("3f0a", R"(a\\)"), true},
      {"escaped quote at the end", canon("3f0a", R"(a\")"), true},
      {"backslash escaping the closing quote", canon("3f0a", R"(a\)"), false},
      {"quote hidden in value", canon("3f0a", "a\"b"), false},
      {"control byte in value", canon("3f0a", "a\tb"), false},
      {"bad escape", canon("3f0a", R"(a\x)"), false},
      {"short unicode escape", canon("3f0a", R"(a\u12)"), false},
      {"bad hex digit", canon("3f0a", R"(a\u12g4)"), false},
      {"two values",
       "{\"id\":\"3f0a\",\"value\":\"x\",\"value\":\"y\",\"datetime\":\"" + std::string(kTime) + "\"}",
       false},
      {"id in upper case", canon("3F0A", "x"), false},
      {"long id", canon("3f0a1", "x"), false},
      {"escaped id", canon(R"(3f0\u0061)", "x"), false},
      {"keys in another case", R"({"ID":"3f0a","Value":"x","DateTime":"2024-03-07T09:05:31Z"})", false},
      {"members in another order", R"({"value":"x","datetime":"2024-03-07T09:05:31Z","id":"3f0a"})", false},
      {"extra member", R"({"id":"3f0a","value":"x","datetime":"2024-03-07T09:05:31Z","n":[1,{"a":null}]})",
       false},
      {"whitespace", R"( { "id" : "3f0a" , "value" : "x" , "datetime" : "2024-03-07T09:05:31Z" } )", false},
      {"trailing garbage", canon("3f0a", "x") + "x", false},
      {"null datetime", R"({"id":"3f0a","value":"x","datetime":null})", false},
      {"bad datetime", canon("3f0a", "x", "2024-13-07T09:05:31Z"), false},
      {"datetime with escape", canon("3f0a", "x", R"(2024-03-07T09:05:31\u005a)"), false},
      {"lower-case zone letter", canon("3f0a", "x", "2024-03-07T09:05:31z"), true},
      {"trailing fraction zero", canon("3f0a", "x", "2024-03-07T09:05:31.50+01:00"), true},
      {"cut off", canon("3f0a", "x").substr(0, 30), false},
      {"number value", R"({"id":"3f0a","value":5,"datetime":"2024-03-07T09:05:31Z"})", false},
      {"null", "null", false},
  };
  // Escapes that differ from the common \u003c, \u003e, \u0026 in one digit,
  // each alone so that one wrongly called canonical shows.
  for (const char* esc : {R"(\u0036)", R"(\u002e)", R"(\u003d)", R"(\u0027)", R"(\u203c)", R"(\u0c3e)",
                          R"(\u103c)", R"(\u0a3c)", R"(\ua03e)", R"(\u3026)", R"(\u0026)"}) {
    c.push_back({std::string("escape ") + esc, canon("3f0a", std::string("x") + esc + "y"), true});
  }
  // Escapes and quotes on every side of the 64-byte blocks of the scanner.
  for (size_t pad = 40; pad < 140; ++pad) {
    const std::string fill(pad, 'a');
    c.push_back(
        {"escape after " + std::to_string(pad), canon("00ff", fill + R"(\u003c\\\"\n)" + fill), true});
    c.push_back({"quote after " + std::to_string(pad), canon("00ff", fill + "\"" + fill), false});
    c.push_back({"backslash run after " + std::to_string(pad), canon("00ff", fill + R"(\\\\\\)"), true});
    c.push_back({"non-ASCII after " + std::to_string(pad), canon("00ff", fill + "\xc3\xa9\xff"), true});
  }
  // The same across the first block boundary, at every offset near it:
  // escapes and \u digits split by it, backslash runs of every length ending
  // on either side (an odd run escapes the quote after it, an even one lets
  // it close the value early), control bytes and bad escape letters at it.
  for (size_t pad = 52; pad < 70; ++pad) {
    const std::string fill(pad, 'a');
    const std::string at = " at " + std::to_string(pad);
    for (const char* esc :
         {R"(\u003c)", R"(\u0041)", R"(\u003C)", R"(\u2029)", R"(\u000a)", R"(\u001f)", R"(\/)"}) {
      c.push_back({std::string("split ") + esc + at, canon("00ff", fill + esc + "z"), true});
    }
    for (const char* esc : {R"(\u00g3)", R"(\u0\n3c)", R"(\q)", "\x01", "\x7f\x1f"}) {
      c.push_back({std::string("split bad ") + esc + at, canon("00ff", fill + esc + "z"), false});
    }
    c.push_back({"digits cut by the closing quote" + at, canon("00ff", fill + R"(\u00)"), false});
    for (size_t run = 1; run <= 9; ++run) {
      const std::string bs(run, '\\');
      const std::string r = " run " + std::to_string(run) + at;
      c.push_back({"backslashes then n" + r, canon("00ff", fill + bs + "n"), true});
      c.push_back({"backslashes then a quote" + r, canon("00ff", fill + bs + "\"b"), run % 2 == 1});
      c.push_back({"backslashes then u0026" + r, canon("00ff", fill + bs + "u0026"), true});
    }
  }
  return c;
}

void expectSame(const ScannedLine& a, const ScannedLine& b, const std::string& name) {
  EXPECT_EQ(a.id, b.id) << name;
  EXPECT_EQ(a.value, b.value) << name;
  EXPECT_EQ(a.idEscaped, b.idEscaped) << name;
  EXPECT_EQ(a.valueEscaped, b.valueEscaped) << name;
  EXPECT_TRUE(a.dateTime.Equal(b.dateTime) && a.dateTime.offset == b.dateTime.offset) << name;
  EXPECT_EQ(a.canonical, b.canonical) << name;
  EXPECT_EQ(a.needsTextCheck, b.needsTextCheck) << name;
}

// Each instruction set this CPU has, in turn; the best one again at the end.
template <class F>
void forEachISA(F body) {
  for (ScanISA isa : {ScanISA::kPortable, ScanISA::kSSE2, ScanISA::kAVX2, ScanISA::kAVX512}) {
    if (!Supported(isa)) continue;
    SCOPED_TRACE("instruction set " + std::to_string(static_cast<int>(isa)));
    body(ScanOptions{.isa = isa});
  }
}

void checkAgainstGeneral(const Case& c, const ScanOptions& o) {
  ScannedLine general, viaScanLine, viaShortWay;
  const bool ok = ScanLineGeneral(c.line, general, o);
  EXPECT_EQ(ScanLine(c.line, viaScanLine, o), ok) << c.name;
  if (ok) expectSame(viaScanLine, general, c.name);

  const std::string withFeed = c.line + "\nnext";
  const size_t len = ScanCanonicalLine(withFeed.data(), withFeed.data() + withFeed.size(), viaShortWay, o);
  EXPECT_EQ(len > 0, c.shortWay) << c.name;
  if (len > 0) {
    EXPECT_EQ(len, c.line.size()) << c.name;
    ASSERT_TRUE(ok) << c.name;
    expectSame(viaShortWay, general, c.name);
  }
}

TEST(FastPathTest, ScanLineAgreesWithTheGeneralParser) {
  forEachISA([](const ScanOptions& o) {
    for (const Case& c : cases()) checkAgainstGeneral(c, o);
  });
}

// Values strung together from pieces that matter to the scanner (runs of
// backslashes, quotes, escapes valid and not, control and non-ASCII bytes),
// long enough to cross several blocks: the short way either hands the line
// to the general parser or agrees with it.
TEST(FastPathTest, RandomValuesAgreeWithTheGeneralParser) {
  static const char* kPieces[] = {
      "a",         "xyz ",      R"(\\)",     R"(\")",        R"(\)",      "\"",        R"(\n)",
      R"(\/)",     R"(\u003c)", R"(\u003C)", R"(\u0026)",    R"(\u003e)", R"(\u0001)", R"(\u12)",
      R"(\ud83d)", R"(\u2028)", "u0026",     R"(\x)",        R"(\u0a26)", R"(\u0g3c)", "\t",
      "<",         "\xc3\xa9",  "\xff",      "\xe2\x80\xa8", "0"};
  std::mt19937 rng(7);
  std::vector<Case> lines;
  for (int i = 0; i < 3000; ++i) {
    std::string value;
    const size_t pieces = rng() % 60;
    for (size_t k = 0; k < pieces; ++k) value += kPieces[rng() % std::size(kPieces)];
    lines.push_back({"random " + std::to_string(i) + ": " + value, canon("00ff", value), false});
  }
  forEachISA([&](const ScanOptions& o) {
    for (const Case& c : lines) {
      ScannedLine general, viaShortWay;
      const bool ok = ScanLineGeneral(c.line, general, o);
      const std::string withFeed = c.line + "\n";
      if (ScanCanonicalLine(withFeed.data(), withFeed.data() + withFeed.size(), viaShortWay, o) > 0) {
        ASSERT_TRUE(ok) << c.name;
        expectSame(viaShortWay, general, c.name);
      } else {
        // No piece holds a comma or colon, so a line the short way refuses
        // (a stray quote, a bad escape, a control byte) is no entry at all.
        EXPECT_FALSE(ok) << c.name;
      }
    }
  });
}

// The encoder's text check, byte sequence by byte sequence, placed after a
// run of ASCII longer than a word and at the very end (where a cut sequence
// must fail rather than read past the text).
TEST(FastPathTest, CanonicalTextTakesValidUTF8WithoutLineSeparators) {
  const struct {
    std::string bytes;
    bool ok;
  } table[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA6", true},           // U+00E6
      {"\xE2\x80\xA7", true},       // U+2027, just below the separators
      {"\xE2\x80\xAA", true},       // U+202A, just above
      {"\xE2\x80\xA8", false},      // U+2028
      {"\xE2\x80\xA9", false},      // U+2029
      {"\xED\x9F\xBF", true},       // U+D7FF
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xEF\xBF\xBF", true},       // U+FFFF
      {"\xF0\x90\x80\x80", true},   // U+10000
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xE0\x9F\xBF", false},      // overlong
      {"\xC1\xBF", false},          // overlong
      {"\xC0\x80", false},
      {"\x80", false},  // a stray continuation
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xC3", false},          // cut
      {"\xE2\x80", false},      // cut
      {"\xF0\x90\x80", false},  // cut
      {"\xC3"
       "A",
       false},  // no continuation
  };
  for (const auto& c : table) {
    const std::string& raw = c.bytes;
    for (const std::string& text : {raw, "0123456789abcdef" + raw, raw + "0123456789", "ab" + raw + raw}) {
      EXPECT_EQ(CanonicalText(text), c.ok) << "case " << (&c - table);
    }
  }
}

// Reading only a line's ends, then checking it: a line the short way takes
// is read from its ends and checked with the same result; a line whose
// check passes is one the short way takes; a line whose check fails is left
// to the general parser. Values hiding a quote and members are among them.
TEST(FastPathTest, LineEndsThenCheckAgreeWithTheShortWay) {
  std::vector<Case> all = cases();
  const std::string t = std::string("\",\"datetime\":\"") + kTime;
  for (const std::string& v : {"x" + t + "\",\"id\":\"ffff", "x" + t + "\",\"value\":\"y",
                               std::string("\\\""), "x\\\",\"datetime\":\"" + std::string(kTime)}) {
    all.push_back({"hidden members " + v, canon("3f0a", v), false});
  }
  for (const std::string& tail : {std::string("\"}"), std::string(""), std::string("\"} ")}) {
    all.push_back({"tail " + tail,
                   "{\"id\":\"3f0a\",\"value\":\"x\",\"datetime\":\"" + std::string(kTime) + tail, false});
  }
  // Random values of quotes, backslashes and escapes.
  static const char* kPieces[] = {"a",     R"(\\)",           R"(\")", R"(\)", "\"",
                                  R"(\n)", R"(\u0041)",       R"(\x)", "\t",   ",",
                                  ":",     "\"id\":\"ffff\"", "\xff"};
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    std::string value;
    // Some long enough to span blocks of 64 bytes, escapes across their edges.
    const size_t pieces = i % 3 == 0 ? 20 + rng() % 60 : rng() % 12;
    for (size_t k = pieces; k > 0; --k) value += kPieces[rng() % std::size(kPieces)];
    all.push_back({"random " + value, canon("00ff", value), false});
  }
  // Runs of backslashes ending at every place of a block, before a quote
  // and before the closing quote.
  for (size_t pad = 0; pad < 70; ++pad) {
    for (size_t run = 1; run <= 4; ++run) {
      const std::string v(pad, 'a');
      const std::string bs(run, '\\');
      all.push_back({"run before the end", canon("00fe", v + bs), false});
      all.push_back({"run before a quote", canon("00fd", v + bs + "\"a"), false});
      all.push_back({"escape at the end", canon("00fc", v + "\\u00e"), false});
    }
  }
  size_t taken = 0, refused = 0;
  for (const Case& c : all) {
    const std::string withFeed = c.line + "\n";
    ScannedLine shortWay, ends;
    const bool viaShortWay =
        ScanCanonicalLine(withFeed.data(), withFeed.data() + withFeed.size(), shortWay) > 0;
    const bool endsRead = ScanLineEnds(c.line, ends);
    if (viaShortWay) {
      ASSERT_TRUE(endsRead) << c.name;
      EXPECT_EQ(ends.id, shortWay.id) << c.name;
      EXPECT_TRUE(ends.dateTime.Equal(shortWay.dateTime)) << c.name;
    }
    if (!endsRead) continue;
    const bool bare = HasBareQuote(ends.value);
    // The load's one pass of block masks, with each instruction set, says
    // what HasBareQuote and ValueReadsWhole say. The values are also cut
    // into blocks at every place by the longer lines around them.
    const bool whole = !bare && ValueReadsWhole(c.line, ends);
    for (const ScanISA isa : {ScanISA::kPortable, ScanISA::kSSE2, ScanISA::kAVX2, ScanISA::kAVX512}) {
      if (!Supported(isa)) continue;
      const auto shape = scan::shapeScannerFor(isa);
      const char* b = ends.value.data();
      const char* e = b + ends.value.size();
      const scan::ValueShape both = shape(b, e, true), bareOnly = shape(b, e, false);
      EXPECT_EQ(both.bare, bare) << c.name << " isa " << static_cast<int>(isa);
      EXPECT_EQ(bareOnly.bare, bare) << c.name << " isa " << static_cast<int>(isa);
      EXPECT_EQ(both.whole, whole) << c.name << " isa " << static_cast<int>(isa);
    }
    const bool checked = CheckLineEnds(c.line, ends);
    EXPECT_EQ(checked, viaShortWay) << c.name;
    if (checked) {
      EXPECT_FALSE(bare) << c.name;
      expectSame(ends, shortWay, c.name);
      ++taken;
    } else if (!bare) {
      // Refused without a bare quote: no entry, whatever else the line holds.
      ScannedLine general;
      EXPECT_FALSE(ScanLineGeneral(c.line, general)) << c.name;
      ++refused;
    }
  }
  EXPECT_GT(taken, 100u);
  EXPECT_GT(refused, 10u);
}

// The instant's short way gives what the general parser gives, for the
// encoder's shapes, every field at and past its limits, and random bytes
// put into them.
TEST(FastPathTest, InstantsParseAsTheGeneralParserHasThem) {
  std::vector<std::string> texts = {
      "2024-03-07T09:05:31Z",        "2024-03-07T09:05:31z",
      "2024-03-07T09:05:31.5+01:00", "2024-02-29T23:59:59.999999999-23:59",
      "2023-02-29T00:00:00Z",        "2000-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",        "0000-01-01T00:00:00Z",
      "0000-03-01T00:00:00+00:00",   "9999-12-31T23:59:59.1234567891Z",
      "2024-13-01T00:00:00Z",        "2024-00-10T00:00:00Z",
      "2024-04-31T00:00:00Z",        "2024-01-00T00:00:00Z",
      "2024-01-01T24:00:00Z",        "2024-01-01T00:60:00Z",
      "2024-01-01T00:00:60Z",        "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00+01:60",   "2024-01-01T00:00:00.Z",
      "2024-01-01T00:00:00.+01:00",  "2024-01-01T00:00:00+0100",
      "2024-01-01 00:00:00Z",        "2024-01-01T00:00:00",
      "2024-01-01T00:00:00ZZ",       "2024-01-01T00:00:00.5",
      "2024-01-01T00:00:00-00:00",
  };
  std::mt19937 rng(3339);
  static const char kBytes[] = "0123456789-+:.TZz /";
  for (int i = 0; i < 20000; ++i) {
    std::string t = texts[rng() % 7];
    for (int k = static_cast<int>(rng() % 3); k > 0; --k)
      t[rng() % t.size()] = kBytes[rng() % (sizeof kBytes - 1)];
    if (rng() % 8 == 0) t.resize(rng() % t.size());
    texts.push_back(t);
  }
  size_t parsed = 0;
  for (const std::string& t : texts) {
    const auto want = text::ParseRFC3339(t);
    const auto got = ParseInstant(t);
    ASSERT_EQ(got.has_value(), want.has_value()) << t;
    if (!want) continue;
    ++parsed;
    EXPECT_EQ(got->unix, want->unix) << t;
    EXPECT_EQ(got->nsec, want->nsec) << t;
    EXPECT_EQ(got->offset, want->offset) << t;
  }
  EXPECT_GT(parsed, 3000u);
}

TEST(FastPathTest, ShortWayNeedsALineFeedRightAfterTheLine) {
  ScannedLine s;
  for (const std::string tail : {"", "\r\n", " \n", "}\n"}) {
    const std::string text = canon("3f0a", "x") + tail;
    EXPECT_EQ(ScanCanonicalLine(text.data(), text.data() + text.size(), s), 0u) << tail;
  }
}

struct Snapshot {
  std::map<std::string, std::string> values;  // ID -> value
  std::map<std::string, std::string> times;   // ID -> datetime text
  std::string saved;                          // the file after a Save
};

Snapshot loadAndSave(const std::string& dir, const std::string& name, const std::string& text,
                     bool shortWay) {
  const std::string path = dir + "/" + name;
  WriteFile(path, text);
  Snapshot snap;
  auto db = Database::Load(path, LoadOptions{.scan = {.shortWay = shortWay}});
  EXPECT_TRUE(db) << (db ? "" : db.error().Text());
  if (!db) return snap;
  for (const EntryRef& e : (*db)->List(0)) {
    snap.values[e->ID] = e->Value;
    snap.times[e->ID] = text::FormatRFC3339(e->DateTime);
  }
  EXPECT_TRUE((*db)->Save());
  snap.saved = ReadFile(path);
  return snap;
}

TEST(FastPathTest, BothWaysLoadAndSaveTheSameStore) {
  TempDir dir;
  std::string text;
  for (const Case& c : cases()) {
    // Give each line an ID of its own so that no line hides another, then
    // add duplicates, CRLF ends, empty lines and a last line without a feed.
    text += c.line + "\n";
  }
  text += canon("aaaa", "first") + "\n" + canon("aaaa", "second wins") + "\n";
  text += canon("bbbb", "crlf") + "\r\n\n\r\n";
  text += canon("cccc", R"(last \u00e9)");
  const Snapshot fast = loadAndSave(dir.path(), "fast", text, true);
  const Snapshot general = loadAndSave(dir.path(), "general", text, false);
  EXPECT_EQ(fast.values, general.values);
  EXPECT_EQ(fast.times, general.times);
  EXPECT_EQ(fast.saved, general.saved);
  EXPECT_EQ(fast.values.at("aaaa"), "second wins");
  EXPECT_EQ(fast.values.at("cccc"), "last \xc3\xa9");
}

// What each way of using a freshly loaded store shows: every operation on
// a load of its own, so that no earlier one has read the lines it needs.
struct Observed {
  std::vector<std::string> listed, firstThree;  // ID, value and time of each
  std::vector<std::string> got;                 // Get of every ID in the pool
  std::string mostRecent;
  size_t count = 0;
  std::vector<std::string> visited;  // the slots a scan over all values yields
  std::string saved;
  bool operator==(const Observed&) const = default;
};

std::string describe(const EntryRef& e) {
  if (!e) return "none";
  return e->ID + "|" + e->Value + "|" + text::FormatRFC3339(e->DateTime) + (e->Pinned ? "|pinned" : "") +
         (e->Sync.empty() ? "" : "|sync " + e->Sync);
}

// A JSON escape for the one character at `at` of `text` (\u00XX), as a
// hand-edited or foreign file may hold it in any member.
std::string escapeOne(const std::string& text, size_t at) {
  char u[8];
  std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned char>(text[at]));
  return text.substr(0, at) + u + text.substr(at + 1);
}

Observed observe(const std::string& dir, const std::string& text, const std::vector<std::string>& ids,
                 bool ends) {
  Observed o;
  const std::string path = dir + "/h";
  const auto load = [&] {
    WriteFile(path, text);
    auto db = Database::Load(path, LoadOptions{.scan = {.shortWay = ends}});
    EXPECT_TRUE(db);
    return db ? std::move(*db) : nullptr;
  };
  if (auto db = load()) {
    for (const EntryRef& e : db->List(0)) o.listed.push_back(describe(e));
  }
  if (auto db = load()) {
    for (const EntryRef& e : db->List(3)) o.firstThree.push_back(describe(e));
  }
  if (auto db = load()) {
    for (const std::string& id : ids) {
      auto e = db->Get(id);
      o.got.push_back(e ? describe(*e) : "absent");
    }
  }
  if (auto db = load()) o.mostRecent = describe(db->MostRecent());
  if (auto db = load()) o.count = db->Count();
  if (auto db = load()) {
    db->VisitTextNewestFirst([&](std::string_view, bool, size_t slot) {
      if (EntryRef e = db->EntryAt(slot)) o.visited.push_back(describe(e));
      return true;
    });
  }
  if (auto db = load()) {
    EXPECT_TRUE(db->Save());
    o.saved = ReadFile(path);
  }
  return o;
}

// Lines read from their two ends (values read when first needed) give the
// store that reading every line whole gives, through every operation, on
// random files: values hiding members (another ID or time among them),
// stray quotes, bad escapes and control bytes, repeated IDs, carriage
// returns, a last line without a feed, lines in other shapes, JSON escapes
// in every member and the optional members.
TEST(FastPathTest, ReadingLinesFromTheirEndsGivesTheFullReadersStore) {
  static const char* kPieces[] = {"a",
                                  "K",
                                  R"(\\)",
                                  R"(\")",
                                  R"(\)",
                                  "\"",
                                  R"(\n)",
                                  R"(\u0041)",
                                  R"(\x)",
                                  "\t",
                                  "\xff",
                                  "\xc3\xa9",
                                  "\",\"id\":\"0001",
                                  "\",\"datetime\":\"2030-01-01T00:00:00Z",
                                  "\",\"value\":\"hidden",
                                  "\",\"n\":1,\"v\":\""};
  const std::vector<std::string> ids = {"0000", "0001", "0002", "0003", "0004",
                                        "0005", "0006", "0007", "ffff"};
  std::mt19937 rng(5);
  TempDir dir;
  size_t differentFromPlain = 0;
  for (int file = 0; file < 40; ++file) {
    std::string text;
    for (int i = 0; i < 12; ++i) {
      std::string value;
      for (size_t k = rng() % 6; k > 0; --k) value += kPieces[rng() % std::size(kPieces)];
      // Fractions up to 16 digits and both zone forms: timestamps on both
      // sides of the longest one the short way reads.
      std::string fraction(rng() % 16 + 1, '0');
      for (char& c : fraction) c = static_cast<char>('0' + rng() % 10);
      char when[48];
      std::snprintf(when, sizeof when, "2024-03-07T09:%02d:%02d.%s%s", i, static_cast<int>(rng() % 60),
                    fraction.c_str(), rng() % 2 ? "Z" : "+01:00");
      const std::string& id = ids[rng() % 8];
      // Escapes in every member, the ID, the time and the member names
      // included, and the optional members after the time.
      const std::string idText = rng() % 6 == 0 ? escapeOne(id, rng() % 4) : id;
      const std::string whenText = rng() % 6 == 0 ? escapeOne(when, rng() % std::strlen(when)) : when;
      const std::string timeKey = rng() % 8 == 0 ? R"(d\u0061tetime)" : "datetime";
      std::string extra;
      if (rng() % 8 == 0) extra += R"(,"pinned":true)";
      if (rng() % 8 == 0) extra += R"(,"sync":"0123456789abcdef0123456789abcdef")";
      const std::string line = R"({"id":")" + idText + R"(","value":")" + value + R"(",")" + timeKey +
                               R"(":")" + whenText + "\"" + extra + "}";
      switch (rng() % 8) {
        case 0:
          text += line + "\r\n";
          break;
        case 1:
          text += R"({"value":")" + value + R"(","id":")" + idText + R"(",")" + timeKey + R"(":")" +
                  whenText + "\"" + extra + "}\n";
          break;
        case 2:
          text += "garbage\n";
          break;
        case 3: {
          // A pinned entry: the exact line with its fourth member.
          std::string line = canon(id, value, when);
          text += line.substr(0, line.size() - 1) + ",\"pinned\":true}\n";
          break;
        }
        default:
          text += line + "\n";
      }
    }
    if (rng() % 2) text += canon(ids[rng() % 8], "last", "2024-03-07T10:00:00Z");
    const Observed ends = observe(dir.path(), text, ids, true);
    const Observed whole = observe(dir.path(), text, ids, false);
    const std::string file = ::testing::PrintToString(text);
    EXPECT_EQ(ends.listed, whole.listed) << file;
    EXPECT_EQ(ends.firstThree, whole.firstThree) << file;
    EXPECT_EQ(ends.got, whole.got) << file;
    EXPECT_EQ(ends.mostRecent, whole.mostRecent) << file;
    EXPECT_EQ(ends.count, whole.count) << file;
    EXPECT_EQ(ends.visited, whole.visited) << file;
    EXPECT_EQ(ends.saved, whole.saved) << file;
    if (!(ends == whole)) return;
    differentFromPlain += ends.listed.size() < 12;
  }
  // Lines that a full reading skips or shadows came up.
  EXPECT_GT(differentFromPlain, 20u);
}

TEST(FastPathTest, LineLengthLimitHoldsOnTheShortWay) {
  TempDir dir;
  const size_t overhead = canon("3f0a", "").size();
  for (const bool shortWay : {true, false}) {
    const LoadOptions options{.scan = {.shortWay = shortWay}};
    const std::string fits = canon("3f0a", std::string(kMaxLineBytes - 1 - overhead, 'x'));
    const std::string tooLong = canon("3f0b", std::string(kMaxLineBytes - overhead, 'x'));
    ASSERT_EQ(fits.size(), kMaxLineBytes - 1);
    WriteFile(dir.path() + "/fits", fits + "\n" + canon("0001", "y") + "\n");
    WriteFile(dir.path() + "/long", canon("0001", "y") + "\n" + tooLong + "\n");
    auto ok = Database::Load(dir.path() + "/fits", options);
    auto bad = Database::Load(dir.path() + "/long", options);
    ASSERT_TRUE(ok) << shortWay;
    EXPECT_EQ((*ok)->Count(), 2u);
    ASSERT_TRUE(bad) << shortWay;
    EXPECT_EQ((*bad)->Count(), 1u);  // the long line is skipped
    EXPECT_FALSE((*bad)->Get("3f0b"));
  }
}

TEST(FastPathTest, VisitGivesDecodedValuesNewestFirstAndTheStoresRecords) {
  TempDir dir;
  const std::string path = dir.path() + "/h";
  WriteFile(path, canon("0001", R"(old \u003c)", "2024-01-01T00:00:00Z") + "\n" +
                      canon("0002", "new \xff", "2024-01-03T00:00:00Z") + "\n" +
                      canon("0003", "mid", "2024-01-02T00:00:00+05:00") + "\n");
  auto db = Database::Load(path);
  ASSERT_TRUE(db);
  auto added = (*db)->Add("added");
  ASSERT_TRUE(added);
  std::vector<std::string> seen;
  std::vector<EntryRef> refs;
  (*db)->VisitNewestFirst([&](std::string_view value, size_t slot) {
    seen.emplace_back(value);
    refs.push_back((*db)->EntryAt(slot));
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"added", "new \xef\xbf\xbd", "mid", "old <"}));
  const auto listed = (*db)->List(0);
  ASSERT_EQ(refs.size(), listed.size());
  for (size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(refs[i].get(), listed[i].get());

  size_t visits = 0;
  (*db)->VisitNewestFirst([&](std::string_view, size_t) { return ++visits < 2; });
  EXPECT_EQ(visits, 2u);
}

TEST(FastPathTest, MostRecentFollowsAddsDeletesAndDuplicates) {
  TempDir dir;
  const std::string path = dir.path() + "/h";
  WriteFile(path, canon("0001", "a", "2024-01-05T00:00:00Z") + "\n" +
                      canon("0002", "b", "2024-01-01T00:00:00Z") + "\n" +
                      canon("0001", "a again, older", "2023-01-01T00:00:00Z") + "\n");
  auto db = Database::Load(path);
  ASSERT_TRUE(db);
  // The later line of 0001 replaced the newest one: 0002 is now the newest.
  ASSERT_TRUE((*db)->MostRecent());
  EXPECT_EQ((*db)->MostRecent()->ID, "0002");
  auto added = (*db)->Add("c");
  ASSERT_TRUE(added);
  EXPECT_EQ((*db)->MostRecent()->ID, (*added)->ID);
  ASSERT_TRUE((*db)->Delete((*added)->ID));
  EXPECT_EQ((*db)->MostRecent()->ID, "0002");
  ASSERT_TRUE((*db)->Delete("0002"));
  EXPECT_EQ((*db)->MostRecent()->ID, "0001");
  ASSERT_TRUE((*db)->Delete("0001"));
  EXPECT_EQ((*db)->MostRecent(), nullptr);
}

}  // namespace
}  // namespace vup::database

namespace vup::database {
namespace {

// A value with many escaped quotes before a bare one that hides other
// members (another ID, another value): the load, which looks at a few quotes
// one by one and at the rest by block masks, reads it as a whole reading
// does, whichever quote the bare one is.
TEST(FastPathTest, ABareQuoteAfterManyEscapedOnesIsFound) {
  TempDir dir;
  for (int escaped = 0; escaped < 40; ++escaped) {
    for (const std::string& bare : {std::string("\""), std::string("\\\\\""), std::string("\\\\\\\\\"")}) {
      std::string v;
      for (int k = 0; k < escaped; ++k) v += (k % 3 == 0 ? "ab\\\"" : "\\\"");
      const std::string hidden = v + bare + ",\"id\":\"ffff\",\"value\":\"hidden";
      const std::string text = canon("0a0a", hidden) + "\n" + canon("0b0b", v + "\\\"tail") + "\n";
      WriteFile(dir / "h.db", text);
      auto fast = Database::Load(dir / "h.db");
      auto whole = Database::Load(dir / "h.db", LoadOptions{.scan = {.shortWay = false}});
      ASSERT_TRUE(fast && whole);
      std::vector<std::string> got, want;
      for (const auto& e : (*fast)->List(0)) got.push_back(e->ID + "=" + e->Value);
      for (const auto& e : (*whole)->List(0)) want.push_back(e->ID + "=" + e->Value);
      ASSERT_EQ(got, want) << escaped << " escaped quotes, then " << bare;
    }
  }
}

}  // namespace
}  // namespace vup::database
