/*
 * Runs the store against real files in temporary directories. The tests write raw bytes or add
 * entries, load the path, change the store and then compare its view with the file's bytes or with
 * a second load. Add, Delete and DeleteExact reach the file by themselves; Save is for writing out
 * a loaded store that was not changed. Two stores loaded from one path play two processes, and a
 * change made through one must take the other's into account.
 */
#include "database/database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "database/codec.hpp"
#include "database/load.hpp"
#include "support/support.hpp"

namespace vup::database {
namespace {

using vup::testing::Exists;
using vup::testing::ModeOf;
using vup::testing::ReadFile;
using vup::testing::TempDir;
using vup::testing::WriteFile;

// Nothing is escaped here, which the reading tests use on purpose: they pass JSON escapes and raw
// invalid bytes through these arguments.
std::string line(const std::string& id, const std::string& value, const std::string& datetime) {
  return "{\"id\":\"" + id + "\",\"value\":\"" + value + "\",\"datetime\":\"" + datetime + "\"}\n";
}

std::vector<std::string> ids(const std::vector<EntryRef>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e->ID);
  return out;
}

// Splits at line feeds and drops them. A final line feed adds no empty last line, so "a\nb" and
// "a\nb\n" both give two lines; a test that cares about the last byte must look at the text
// itself.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    // When no line feed is left, nl - pos is a huge count, and substr cuts it to the end of the
    // text.
    out.push_back(text.substr(pos, nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// The modification time with its nanoseconds, taken before and after a call to show that the file
// was not written.
struct timespec mtimeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim;
}

TEST(LoadTest, MissingFileGivesAnEmptyStoreAndCreatesNothing) {
  TempDir dir;
  auto db = load(dir / "h.db");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Count(), 0u);
  EXPECT_TRUE(db->List(0).empty());
  // An empty store answers with a null entry here, not with an error.
  EXPECT_EQ(db->MostRecent(), nullptr);
  EXPECT_FALSE(Exists(dir / "h.db"));
}

TEST(LoadTest, ReadingRules) {
  const std::string a = line("aaaa", "first", "2024-03-07T09:00:00Z");
  // 10:00+01:00 is 09:00Z, the same instant as in the line above. Cases that hold both therefore
  // also fix how a tie is listed: aaaa, the upper line, comes before bbbb.
  const std::string b = line("bbbb", "second", "2024-03-07T10:00:00+01:00");
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> want;  // ID=value, newest first
  };
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"only empty lines", "\n\n\r\n\n", {}},
      {"crlf line ends",
       "{\"id\":\"aaaa\",\"value\":\"x\",\"datetime\":\"2024-03-07T09:00:00Z\"}\r\n"
       "{\"id\":\"bbbb\",\"value\":\"y\",\"datetime\":\"2024-03-07T08:00:00Z\"}\r",
       {"aaaa=x", "bbbb=y"}},
      {"no final line feed", a + b.substr(0, b.size() - 1), {"aaaa=first", "bbbb=second"}},
      {"garbage between", a + "not json at all\n" + b, {"aaaa=first", "bbbb=second"}},
      {"lower duplicate wins", a + line("aaaa", "later", "2020-01-01T00:00:00Z"), {"aaaa=later"}},
      {"keys in any case, others ignored, any order",
       "{\"DateTime\":\"2024-03-07T09:00:00Z\",\"extra\":[1,{\"x\":null}],\"VALUE\":\"v\",\"Id\":\"cccc\"}\n",
       {"cccc=v"}},
      {"escaped key", "{\"\\u0069d\":\"dddd\",\"value\":\"v\"}\n", {"dddd=v"}},
      {"missing members", "{\"value\":\"orphan\"}\n", {"=orphan"}},
      {"null members keep earlier ones",
       "{\"id\":\"eeee\",\"id\":null,\"value\":\"v\",\"datetime\":null}\n",
       {"eeee=v"}},
      {"whitespace between tokens", " { \"id\" : \"ffff\" ,\t\"value\":\"v\" } \n", {"ffff=v"}},
      {"wrong member type", "{\"id\":1234,\"value\":\"v\"}\n" + a, {"aaaa=first"}},
      {"datetime not a string", "{\"id\":\"1111\",\"datetime\":5}\n" + a, {"aaaa=first"}},
      {"invalid timestamp", line("1111", "v", "2024-02-30T00:00:00Z") + a, {"aaaa=first"}},
      // The time is the JSON string's decoded text, as for every member.
      {"escaped timestamp",
       line("1111", "v", "2024-03-07T09:00:00\\u002b01:00") + a,
       {"aaaa=first", "1111=v"}},
      {"escaped ID", line("\\u0031111", "v", "2024-03-07T08:00:00Z"), {"1111=v"}},
      {"an escaped ID takes an earlier line's",
       a + line("\\u0061aaa", "later", "2024-03-07T08:00:00Z"),
       {"aaaa=later"}},
      {"escapes in every member",
       "{\"\\u0069d\":\"\\u0031111\",\"v\\u0061lue\":\"\\u0076\",\"d\\u0061tetime\":\"2024-03-07T09:00:"
       "00\\u005a\"}\n",
       {"1111=v"}},
      {"optional members",
       "{\"id\":\"1111\",\"value\":\"v\",\"datetime\":\"2024-03-07T09:00:00Z\",\"pinned\":true,\"sync\":"
       "\"0123456789abcdef0123456789abcdef\"}\n",
       {"1111=v"}},
      {"a bare quote in the value and its closing quote escaped",
       "{\"id\":\"1111\",\"value\":\"a\"b\\\",\"datetime\":\"2024-03-07T09:00:00Z\"}\n" + b,
       {"bbbb=second"}},
      {"trailing data", a.substr(0, a.size() - 1) + "x\n" + b, {"bbbb=second"}},
      {"two objects on a line", a.substr(0, a.size() - 1) + a, {}},
      {"not an object", "[\"aaaa\"]\n\"aaaa\"\n42\n" + b, {"bbbb=second"}},
      {"raw control byte in a string", "{\"id\":\"1111\",\"value\":\"a\tb\"}\n" + b, {"bbbb=second"}},
      {"bad escape", "{\"id\":\"1111\",\"value\":\"\\x\"}\n" + b, {"bbbb=second"}},
      {"cut line", a + b.substr(0, 30) + "\n", {"aaaa=first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "h.db", c.file);
    auto db = load(dir / "h.db");
    ASSERT_TRUE(db);
    std::vector<std::string> got;
    for (const auto& e : db->List(0)) got.push_back(e->ID + "=" + e->Value);
    EXPECT_EQ(got, c.want);
    // The count has to leave out skipped lines and duplicates that lost, just as the list does.
    EXPECT_EQ(db->Count(), c.want.size());
  }
}

TEST(LoadTest, MissingOrNullDatetimeIsTheZeroTimeAndSortsOldest) {
  TempDir dir;
  WriteFile(dir / "h.db", "{\"id\":\"0000\",\"value\":\"old\"}\n" +
                              line("aaaa", "x", "1970-01-01T00:00:00Z") +
                              "{\"id\":\"1111\",\"value\":\"n\",\"datetime\":null}\n");
  auto db = load(dir / "h.db");
  ASSERT_TRUE(db);
  auto list = db->List(0);
  ASSERT_EQ(list.size(), 3u);
  // This entry's time is second 0 of the Unix clock, and it still comes out as the newest. The
  // zero time of the other two must therefore sort before 1970 and not be mistaken for it.
  EXPECT_EQ(list[0]->ID, "aaaa");
  EXPECT_TRUE(list[1]->DateTime.IsZero());
  EXPECT_TRUE(list[2]->DateTime.IsZero());
}

TEST(LoadTest, DecodesValues) {
  struct Case {
    std::string json;  // inside the quotes
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"(a\u003cb\u0026c)", "a<b&c"},
      {R"(line\nnext\ttab\r\b\f\/\\\")", "line\nnext\ttab\r\b\f/\\\""},
      {R"(\u00e9\u20AC\ud83d\ude00)", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {R"(\ud83d|\ude00|\ud83dx)", "\xef\xbf\xbd|\xef\xbf\xbd|\xef\xbf\xbdx"},
      // Raw bytes that are not UTF-8 read as one U+FFFD each.
      {"a\xff\xfe"
       "b\xc3",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b\xef\xbf\xbd"},
      {"ok \xe2\x82\xac", "ok \xe2\x82\xac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    TempDir dir;
    WriteFile(dir / "h.db", line("aaaa", c.json, "2024-03-07T09:00:00Z"));
    auto db = load(dir / "h.db");
    ASSERT_TRUE(db);
    auto e = db->Get("aaaa");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)->Value, c.want);
  }
}

// A line too long to be an entry vup wrote is skipped and kept, like any
// line that does not read; the rest of the file loads.
TEST(LoadTest, LineLengthLimit) {
  const std::string prefix = "{\"id\":\"aaaa\",\"value\":\"";
  const std::string suffix = "\",\"datetime\":\"2024-03-07T09:00:00Z\"}";
  // Builds a line of exactly n bytes, without a line feed, by padding the value with x's. n must
  // be no less than the prefix and suffix together, since the unsigned subtraction would otherwise
  // wrap.
  const auto sized = [&](size_t n) {
    return prefix + std::string(n - prefix.size() - suffix.size(), 'x') + suffix;
  };
  const std::string good = line("bbbb", "v", "2024-03-07T09:00:00Z");
  struct Case {
    const char* name;
    std::string file;
    bool readsLong;  // aaaa, the long line, is an entry
  };
  // The limit itself is already too long: kMaxLineBytes - 1 is the longest line that reads. The
  // line feed does not count but a carriage return does, so a line one byte under the limit fails
  // once \r is added. The long line stands both before and after the good one, because the last
  // line has no line feed to end it.
  const std::vector<Case> cases = {
      {"just under", sized(kMaxLineBytes - 1) + "\n" + good, true},
      {"just under, last line", good + sized(kMaxLineBytes - 1), true},
      {"at the limit", sized(kMaxLineBytes) + "\n" + good, false},
      {"at the limit, last line", good + sized(kMaxLineBytes), false},
      {"carriage return counts", sized(kMaxLineBytes - 1) + "\r\n" + good, false},
      {"garbage at the limit", std::string(kMaxLineBytes, 'x') + "\n" + good, false},
      {"far over, last line", good + sized(2 * kMaxLineBytes + 10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "h.db", c.file);
    auto db = Database::Load(dir / "h.db");
    ASSERT_TRUE(db) << db.error().Text();
    // The short entry must load wherever the long line stands and whether or not that one reads.
    EXPECT_EQ((*db)->Get("bbbb").value()->Value, "v");
    EXPECT_EQ((*db)->Count(), c.readsLong ? 2u : 1u);
    if (c.readsLong) {
      EXPECT_EQ((*db)->Get("aaaa").value()->Value.size(), kMaxLineBytes - 1 - prefix.size() - suffix.size());
    }
  }
}

TEST(LoadTest, ErrorsOtherThanMissing) {
  TempDir dir;
  // On Linux a directory can be opened for reading and fails at the first read, so the message
  // starts with "read" and not with "open".
  auto onDir = Database::Load(dir.path());
  ASSERT_FALSE(onDir);
  EXPECT_EQ(onDir.error().Text(), "read " + dir.path() + ": is a directory");
  // Root may open a file of mode 0000, so the permission case would not fail there and is left
  // out.
  if (::geteuid() != 0) {
    WriteFile(dir / "h.db", "", 0000);
    auto denied = Database::Load(dir / "h.db");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().Text(), "open " + (dir / "h.db") + ": permission denied");
  }
}

// Every prefix of a valid file loads, holding exactly the entries whose whole
// line (line feed optional) is in the prefix.
TEST(LoadTest, TruncationSweep) {
  // The four lines differ in what a cut can hit: escapes with a surrogate pair, escaped control
  // characters, raw multi-byte text, and other key spellings with a carriage return at the end.
  const std::string file =
      line("aaaa", R"(caf\u00e9 <tag> \ud83d\ude00 \"q\")", "2024-03-07T09:00:00.25+01:00") +
      line("bbbb", "line\\none\\ttwo", "2024-03-07T09:00:01Z") +
      line("cccc", "\xe2\x82\xac plain", "2024-03-06T23:00:00-05:30") +
      "{\"ID\":\"dddd\", \"Value\": \"spaced\"}\r\n";
  TempDir dir;
  WriteFile(dir / "full.db", file);
  auto full = load(dir / "full.db");
  ASSERT_EQ(full->Count(), 4u);
  // Where each line's object closes.
  std::vector<size_t> closes;
  // Steps from line to line and records the last closing brace before each line feed, which also
  // passes over the carriage return. The text must end in a line feed: without one, npos + 1 wraps
  // to 0 and the loop starts again.
  for (size_t pos = 0; pos < file.size(); pos = file.find('\n', pos) + 1) {
    closes.push_back(file.rfind('}', file.find('\n', pos)));
  }
  // Both ends are included, so the empty file and the complete one are tried as well.
  for (size_t n = 0; n <= file.size(); ++n) {
    SCOPED_TRACE(n);
    WriteFile(dir / "h.db", file.substr(0, n));
    auto db = Database::Load(dir / "h.db");
    ASSERT_TRUE(db);
    // A prefix of n bytes holds the offsets 0 to n - 1, so a line is whole once its brace lies
    // below n. A file cut right after a brace, before the line feed, already counts that entry.
    const size_t whole =
        static_cast<size_t>(std::count_if(closes.begin(), closes.end(), [&](size_t c) { return c < n; }));
    EXPECT_EQ(db.value()->Count(), whole);
    // What loads must equal the entry from the full file, so a cut line cannot turn up with a
    // shortened value.
    for (const auto& e : db.value()->List(0)) {
      auto want = full->Get(e->ID);
      ASSERT_TRUE(want);
      EXPECT_EQ(e->Value, (*want)->Value);
      EXPECT_TRUE(e->DateTime.Equal((*want)->DateTime));
    }
  }
}

TEST(SaveTest, WritesTheExactFormat) {
  TempDir dir;
  // Each line is valid but not in the encoder's form: one has an upper-case key, needless escapes
  // and a fraction with trailing zeros, one has its members in another order, and one holds a raw
  // byte that is not UTF-8.
  WriteFile(dir / "h.db",
            "{\"ID\":\"abcd\",\"value\":\"a\\u003Cb\\/ "
            "\\ufffd\",\"datetime\":\"2024-03-07T09:05:31.500+00:00\"}\r\n"
            "{\"value\":\"x\\u0001\\b\",\"id\":\"0123\",\"datetime\":\"2024-03-07T09:05:31.5+01:00\"}\n"
            "{\"id\":\"9999\",\"value\":\"caf\xc3\xa9 \xff\",\"datetime\":\"2024-03-07T09:05:31Z\"}\n");
  auto db = load(dir / "h.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Save());
  // Sorted because this test fixes the bytes of the lines and not their order.
  std::vector<std::string> got = lines(ReadFile(dir / "h.db"));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          "{\"id\":\"0123\",\"value\":\"x\\u0001\\b\",\"datetime\":\"2024-03-07T09:05:31.5+01:00\"}",
          "{\"id\":\"9999\",\"value\":\"caf\xc3\xa9 \xef\xbf\xbd\",\"datetime\":\"2024-03-07T09:05:31Z\"}",
          "{\"id\":\"abcd\",\"value\":\"a\\u003cb/ \xef\xbf\xbd\",\"datetime\":\"2024-03-07T09:05:31.5Z\"}",
      }));
  // Checked on its own, since lines() gives the same result with and without a final line feed.
  EXPECT_EQ(ReadFile(dir / "h.db").back(), '\n');
}

TEST(SaveTest, EmptyStoreWritesAnEmptyFile) {
  TempDir dir;
  WriteFile(dir / "h.db", line("aaaa", "x", "2024-03-07T09:00:00Z"));
  auto db = load(dir / "h.db");
  // No Save follows: Delete writes the file itself, and removing the last entry leaves no bytes
  // behind.
  ASSERT_TRUE(db->Delete("aaaa"));
  EXPECT_EQ(ReadFile(dir / "h.db"), "");
}

TEST(SaveTest, KeepsUnreadableLinesAndDropsLosingDuplicates) {
  TempDir dir;
  const std::string a = line("aaaa", "old", "2024-03-07T09:00:00Z");
  const std::string a2 = line("aaaa", "new", "2024-03-07T09:00:00Z");
  const std::string b = line("bbbb", "b", "2024-03-07T09:00:00Z");
  // The first and last lines share an ID, so the upper one has lost already at load. The garbage
  // line holds no entry but belongs to the file and must be carried along.
  WriteFile(dir / "h.db", a + "garbage\n" + b + a2);
  auto db = load(dir / "h.db");
  auto c = db->Add("c");
  ASSERT_TRUE(c);
  // The surviving lines keep their order and the new entry goes to the end; the duplicate that
  // lost is the one line missing.
  EXPECT_EQ(ReadFile(dir / "h.db"), "garbage\n" + b + a2 + EncodeLine(**c));
}

TEST(StoreTest, AddListGetDelete) {
  TempDir dir;
  const std::string path = dir / "h.db";
  auto db = load(path);
  auto first = db->Add("a<b&c");
  ASSERT_TRUE(first);
  auto second = db->Add("tab\there\nnewline");
  ASSERT_TRUE(second);
  for (const auto& e : {*first, *second}) {
    ASSERT_EQ(e->ID.size(), 4u);
    EXPECT_EQ(e->ID.find_first_not_of("0123456789abcdef"), std::string::npos) << e->ID;
  }
  const std::string text = ReadFile(path);
  // The second value contains a real line feed. It is stored as an escape, so two entries still
  // make two lines.
  auto got = lines(text);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(text.find("a\\u003cb\\u0026c"), std::string::npos);
  EXPECT_NE(text.find("tab\\there\\nnewline"), std::string::npos);
  // The store created this file itself, and its history is readable and writable by the owner
  // alone.
  EXPECT_EQ(ModeOf(path), 0600u);

  EXPECT_EQ(ids(db->List(0)), (std::vector<std::string>{(*second)->ID, (*first)->ID}));
  // A limit above the count, like a negative one, gives the whole list instead of an error.
  EXPECT_EQ(db->List(3).size(), 2u);
  EXPECT_EQ(db->List(-1).size(), 2u);
  EXPECT_EQ(ids(db->List(1)), std::vector<std::string>{(*second)->ID});
  // This compares references, not contents: the store hands out the same record that Add returned.
  EXPECT_EQ(db->MostRecent(), *second);
  EXPECT_EQ(db->Get((*first)->ID).value(), *first);  // the very record

  auto reread = load(path);
  EXPECT_EQ(reread->Get((*first)->ID).value()->Value, "a<b&c");
  // Seconds and nanoseconds are compared separately, so a time that lost its fraction on the way
  // through the file would show.
  EXPECT_EQ(reread->Get((*second)->ID).value()->DateTime.unix, (*second)->DateTime.unix);
  EXPECT_EQ(reread->Get((*second)->ID).value()->DateTime.nsec, (*second)->DateTime.nsec);

  // Deleting drops the store's own reference. A caller that holds another one keeps the record
  // alive, so a list taken earlier can still be read after the entry has gone.
  EntryRef held = *first;
  ASSERT_TRUE(db->Delete(held->ID));
  EXPECT_EQ(held->Value, "a<b&c");  // still valid for its holder
  EXPECT_TRUE(db->Get(held->ID).error().Is(ErrNotFound));
  EXPECT_EQ(db->Count(), 1u);
  EXPECT_EQ(lines(ReadFile(path)).size(), 1u);
}

TEST(StoreTest, AbsentIDsAreNotFoundAndLeaveTheFile) {
  TempDir dir;
  const std::string path = dir / "h.db";
  WriteFile(path, line("abcd", "x", "2024-03-07T09:00:00Z"));
  const auto before = mtimeOf(path);
  auto db = load(path);
  // IDs match exactly: the upper-case form, a prefix and a longer text that begins with the stored
  // ID are all absent, as is a well-formed ID that no line has.
  for (const char* id : {"ABCD", "abc", "abcd0", "ffff"}) {
    SCOPED_TRACE(id);
    auto got = db->Get(id);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrNotFound));
    EXPECT_EQ(got.error().Text(), "entry not found");
    auto del = db->Delete(id);
    ASSERT_FALSE(del);
    EXPECT_TRUE(del.error().Is(ErrNotFound));
  }
  // Writing the same bytes again would pass the content check below but move the modification
  // time, so both are compared.
  const auto after = mtimeOf(path);
  EXPECT_EQ(before.tv_sec, after.tv_sec);
  EXPECT_EQ(before.tv_nsec, after.tv_nsec);
  EXPECT_EQ(ReadFile(path), line("abcd", "x", "2024-03-07T09:00:00Z"));
}

TEST(StoreTest, OrdersByInstantAcrossOffsets) {
  TempDir dir;
  WriteFile(dir / "h.db", line("0001", "a", "2024-03-07T10:00:00+02:00") +  // 08:00Z
                              line("0002", "b", "2024-03-07T08:30:00Z") +
                              line("0003", "c", "2024-03-07T03:15:00-05:00"));  // 08:15Z
  auto db = load(dir / "h.db");
  // As instants the entries are 08:30Z, 08:15Z and 08:00Z. Sorting by the written clock time would
  // put 0001 first, with its 10:00.
  EXPECT_EQ(ids(db->List(0)), (std::vector<std::string>{"0002", "0003", "0001"}));
  EXPECT_EQ(ids(db->List(2)), (std::vector<std::string>{"0002", "0003"}));
  EXPECT_EQ(db->MostRecent()->ID, "0002");
}

// The IDs Add hands out: four lower-case hex digits, never one already in
// the store, drawn at random rather than counted up, and the ones the file
// keeps.
TEST(StoreTest, GeneratedIDs) {
  TempDir dir;
  auto db = load(dir / "h.db");
  constexpr int kAdds = 600;
  std::vector<std::string> made;
  for (int i = 0; i < kAdds; ++i) {
    auto e = db->Add("v" + std::to_string(i));
    ASSERT_TRUE(e) << e.error().Text();
    const std::string& id = (*e)->ID;
    ASSERT_EQ(id.size(), 4u) << id;
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    made.push_back(id);
  }
  const std::set<std::string> distinct(made.begin(), made.end());
  EXPECT_EQ(distinct.size(), made.size()) << "Add reused an ID that was taken";
  // A counter (or a clock) gives neighbours one apart; random draws almost never do.
  int steps = 0;
  // Among 599 neighbouring pairs of random draws from 65,536 IDs, a step of exactly one is
  // expected about 0.01 times, so five leaves wide room for chance. A plain counter would give
  // nearly 599.
  for (size_t i = 1; i < made.size(); ++i)
    if (std::stoi(made[i], nullptr, 16) - std::stoi(made[i - 1], nullptr, 16) == 1) ++steps;
  EXPECT_LT(steps, 5) << "IDs follow one another";
  // Spread over the whole range, not stuck in a corner of it.
  const auto [lo, hi] = std::minmax_element(distinct.begin(), distinct.end());
  // The IDs have a fixed width and lower-case digits, so the smallest and largest strings are also
  // the smallest and largest numbers. Each bound asks for one draw in an outer sixteenth of the
  // range; the chance that 600 random draws all miss it is (15/16)^600, far below one in a
  // billion.
  EXPECT_LT(std::stoi(*lo, nullptr, 16), 0x1000) << *lo;
  EXPECT_GT(std::stoi(*hi, nullptr, 16), 0xefff) << *hi;

  // A second load must find exactly the IDs that Add returned, so none was lost or changed when
  // written.
  auto back = load(dir / "h.db");
  std::set<std::string> stored;
  for (const auto& e : back->List(0)) stored.insert(e->ID);
  EXPECT_EQ(stored, distinct);
}

TEST(StoreTest, AddIfNewSkipsTheNewestValue) {
  TempDir dir;
  auto db = load(dir / "h.db");
  // The result has two layers: the outer one tells of an error, and a null entry inside a success
  // means the value was skipped. Callers have to check both.
  auto a = db->AddIfNew("same");
  ASSERT_TRUE(a);
  ASSERT_NE(*a, nullptr);
  auto again = db->AddIfNew("same");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, nullptr);
  ASSERT_TRUE(db->AddIfNew("other").value());
  EXPECT_NE(db->AddIfNew("same").value(), nullptr);  // only the newest counts
  EXPECT_EQ(db->Count(), 3u);
}

TEST(StoreTest, AddIfNewSeesWhatAnotherProcessAdded) {
  TempDir dir;
  auto mine = load(dir / "h.db");
  auto theirs = load(dir / "h.db");
  ASSERT_TRUE(theirs->Add("copied"));
  // This store was loaded before the other one added the text, so its own memory holds nothing to
  // compare with. The skip shows that AddIfNew looks at the file as it is now, and the count of 1
  // shows that it also took the other's entry in.
  EXPECT_EQ(mine->AddIfNew("copied").value(), nullptr);
  EXPECT_EQ(mine->Count(), 1u);
  EXPECT_EQ(lines(ReadFile(dir / "h.db")).size(), 1u);
}

TEST(StoreTest, RefreshReadsAnotherProcessesChanges) {
  TempDir dir;
  auto mine = load(dir / "h.db");
  // Refreshing before the file exists is no error and leaves the store empty.
  ASSERT_TRUE(mine->Refresh());
  auto theirs = load(dir / "h.db");
  auto e = theirs->Add("x");
  ASSERT_TRUE(e);
  // The view stays as it was loaded until a refresh or a change of its own; another store's write
  // does not show through by itself.
  EXPECT_EQ(mine->Count(), 0u);
  ASSERT_TRUE(mine->Refresh());
  EXPECT_EQ(mine->Count(), 1u);
  EXPECT_EQ(mine->Get((*e)->ID).value()->Value, "x");
}

}  // namespace
}  // namespace vup::database

namespace vup::database {
namespace {

TEST(StoreTest, DeleteExactRemovesOnlyTheEntryAsShown) {
  // The stored value spells < as an escape while the shown entry has the character itself, so the
  // comparison must be made on decoded text.
  const std::string stored = line("abcd", "x\\u003cy", "2024-03-07T10:00:00.5+01:00") +
                             line("beef", "other", "2024-03-07T08:00:00Z");
  const auto at = [](const char* text) { return text::ParseRFC3339(text).value(); };
  struct Case {
    const char* name;
    Entry shown;
    bool removed;
  };
  // Every refused case differs from the stored entry in one respect. The offset counts as well as
  // the instant: 09:00:00.5Z is the same moment as 10:00:00.5+01:00, yet it does not match.
  const std::vector<Case> cases = {
      {"as stored", {"abcd", "x<y", at("2024-03-07T10:00:00.5+01:00")}, true},
      {"other value", {"abcd", "x<z", at("2024-03-07T10:00:00.5+01:00")}, false},
      {"value is a prefix", {"abcd", "x<", at("2024-03-07T10:00:00.5+01:00")}, false},
      {"other instant", {"abcd", "x<y", at("2024-03-07T10:00:00.6+01:00")}, false},
      {"same instant, other offset", {"abcd", "x<y", at("2024-03-07T09:00:00.5Z")}, false},
      {"absent id", {"abcf", "x<y", at("2024-03-07T10:00:00.5+01:00")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "h.db";
    WriteFile(path, stored);
    auto db = load(path);
    const Status st = db->DeleteExact(c.shown);
    if (c.removed) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(ReadFile(path), line("beef", "other", "2024-03-07T08:00:00Z"));
      EXPECT_EQ(db->Count(), 1u);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(ErrNotFound)) << st.error().Text();
      // A refusal must leave the file's bytes and the store's entries as they were, the unrelated
      // one included.
      EXPECT_EQ(ReadFile(path), stored);
      EXPECT_EQ(db->Count(), 2u);
    }
  }
}

TEST(StoreTest, DeleteExactJudgesByTheFilesCurrentContent) {
  TempDir dir;
  const std::string path = dir / "h.db";
  auto mine = load(path);
  auto added = mine->Add("shown");
  ASSERT_TRUE(added);
  // A copy of the entry, as a caller would keep it while showing it. The replacement made from it
  // differs in the value alone, so neither ID nor time can give the change away.
  const Entry shown = **added;
  // Another process replaces the entry under the same ID and time.
  Entry replaced = shown;
  replaced.Value = "replaced";
  // This write goes past the store, which still holds the old value in memory. Judged by memory
  // alone the delete would succeed and remove an entry that its caller has not seen.
  WriteFile(path, EncodeLine(replaced));
  const std::string before = ReadFile(path);
  auto st = mine->DeleteExact(shown);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotFound));
  EXPECT_EQ(ReadFile(path), before);
  // The entry as it now stands is removed.
  ASSERT_TRUE(mine->DeleteExact(replaced));
  EXPECT_EQ(ReadFile(path), "");
}

}  // namespace
}  // namespace vup::database
