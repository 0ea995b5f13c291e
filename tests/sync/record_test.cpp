// The per-device log format: what a writer produces reads back exactly, and
// every malformed line is refused rather than half-read.
#include "sync/record.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "text/time.hpp"

namespace vup::sync {
namespace {

// Encodes records to single JSON lines and decodes them again, comparing the fields, then gives
// the decoder hand-written lines of an older and a later format and a table of malformed ones.
// EncodeRecord ends its line with a line feed while DecodeRecord takes the line without it, so a
// round trip drops the last byte first. The helper dereferences the parsed time unchecked, so it
// is fit only for literals known to parse.
text::Time at(const char* rfc3339) { return *text::ParseRFC3339(rfc3339); }

TEST(SyncRecord, EntryAndDeletionReadBackExactly) {
  Record e;
  e.id = *Identity::Parse("0123456789abcdef0123456789abcdef");
  // Bytes a JSON encoder must escape, non-ASCII, a NUL and a line feed.
  using namespace std::string_literals;
  // The `s` literal carries its own length, so the NUL and the `z` after it stay in the value; a
  // plain char pointer would end the text at the NUL.
  e.value = "a\"b\\c\n\t<&>\u00e9\u2028\0z"s;
  e.time = at("2024-03-07T09:05:31.5+01:00");
  e.device = "laptop";
  auto line = EncodeRecord(e);
  ASSERT_TRUE(line);
  // The first line feed found must be the last byte, which also proves that the one inside the
  // value was escaped.
  EXPECT_EQ(line->find('\n'), line->size() - 1) << "one line, its only line feed at the end";
  // With a start position of 0, rfind can match only at the beginning, so this tests a prefix: the
  // identity comes first and the value second.
  EXPECT_EQ(line->rfind("{\"sync\":\"0123456789abcdef0123456789abcdef\",\"value\":", 0), 0u) << *line;
  auto back = DecodeRecord(std::string_view(*line).substr(0, line->size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, RecordKind::kEntry);
  EXPECT_EQ(back->id, e.id);
  EXPECT_EQ(back->value, e.value);
  EXPECT_TRUE(back->time.Equal(e.time));
  EXPECT_EQ(back->time.offset, 3600);
  EXPECT_EQ(back->device, "laptop");

  Record d;
  d.kind = RecordKind::kDeletion;
  d.id = e.id;
  d.time = at("2024-03-08T10:00:00Z");
  auto dl = EncodeRecord(d);
  ASSERT_TRUE(dl);
  // The whole text is compared, so key order counts, and a deletion must carry neither value nor
  // device. The version is written although the test never sets it.
  EXPECT_EQ(
      *dl,
      "{\"delete\":\"0123456789abcdef0123456789abcdef\",\"datetime\":\"2024-03-08T10:00:00Z\",\"v\":2}\n");
  auto dback = DecodeRecord(std::string_view(*dl).substr(0, dl->size() - 1));
  ASSERT_TRUE(dback);
  EXPECT_EQ(dback->kind, RecordKind::kDeletion);
  EXPECT_EQ(dback->id, e.id);
}

TEST(SyncRecord, EveryKindReadsBackAndTheFirstFormatStillReads) {
  const Identity id = *Identity::Parse("0123456789abcdef0123456789abcdef");
  const Identity writer = *Identity::Parse("fedcba9876543210fedcba9876543210");
  // `pinned` is tried only with an entry and `cleared` only with a deletion; the pin and unpin
  // kinds carry neither flag.
  struct Case {
    RecordKind kind;
    bool pinned, cleared;
  } cases[] = {{RecordKind::kEntry, false, false},    {RecordKind::kEntry, true, false},
               {RecordKind::kDeletion, false, false}, {RecordKind::kDeletion, false, true},
               {RecordKind::kPin, false, false},      {RecordKind::kUnpin, false, false}};
  for (const auto& c : cases) {
    Record r;
    r.kind = c.kind;
    r.id = id;
    r.time = at("2024-03-08T10:00:00Z");
    // Value and device are filled in for every kind so that one setup serves all six rows; the
    // checks below compare only what the kinds have in common.
    r.value = "text";
    r.device = "laptop";
    r.pinned = c.pinned;
    r.cleared = c.cleared;
    r.writer = writer;
    auto line = EncodeRecord(r);
    ASSERT_TRUE(line);
    auto back = DecodeRecord(std::string_view(*line).substr(0, line->size() - 1));
    ASSERT_TRUE(back) << *line;
    EXPECT_EQ(back->kind, c.kind) << *line;
    EXPECT_EQ(back->id, id) << *line;
    EXPECT_EQ(back->pinned, c.pinned) << *line;
    EXPECT_EQ(back->cleared, c.cleared) << *line;
    EXPECT_EQ(back->version, kRecordVersion) << *line;
    EXPECT_EQ(back->writer, writer) << *line;
  }
  // Lines of the first format, as older installations still write them.
  auto entry = DecodeRecord(
      R"({"sync":"0123456789abcdef0123456789abcdef","value":"x","datetime":"2024-03-07T09:05:31Z","device":"old"})");
  ASSERT_TRUE(entry);
  // The line has no `v` key, which must read as version 1, and the absent writer stays unset
  // instead of making the line fail.
  EXPECT_EQ(entry->version, 1);
  EXPECT_FALSE(entry->writer);
  auto del =
      DecodeRecord(R"({"delete":"0123456789abcdef0123456789abcdef","datetime":"2024-03-07T09:05:31Z"})");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->kind, RecordKind::kDeletion);
  EXPECT_FALSE(del->cleared);
  // A later version is read for what it shares with this one.
  auto later = DecodeRecord(
      R"({"pin":"0123456789abcdef0123456789abcdef","datetime":"2024-03-07T09:05:31Z","v":9,"more":[1]})");
  // Neither the higher version 9 nor the unknown `more` key may cause a refusal.
  ASSERT_TRUE(later);
  EXPECT_EQ(later->kind, RecordKind::kPin);
}

TEST(SyncRecord, IdentitiesAreRandomAndRoundTrip) {
  const Identity a = Identity::Random(), b = Identity::Random();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.Hex().size(), 32u);
  EXPECT_EQ(Identity::Parse(a.Hex()), a);
  EXPECT_FALSE(Identity::Parse("0123456789ABCDEF0123456789abcdef")) << "upper case is not the format";
  // One digit short: 31 instead of 32.
  EXPECT_FALSE(Identity::Parse("0123456789abcdef0123456789abcde"));
}

TEST(SyncRecord, LongestTextFitsAndOneMoreByteIsRefused) {
  Record e;
  e.id = Identity::Random();
  e.time = at("2024-03-07T09:05:31Z");
  e.device = "d";
  e.value = "";
  // The length of everything but the value, without the line feed. It stays the same below because
  // only the value changes.
  const size_t overhead = EncodeRecord(e)->size() - 1;
  // An `x` needs no JSON escape, so each one adds exactly one byte. With an overhead of 100, the
  // value would get MaxRecordLine() - 100 bytes and the line would be exactly at the limit, its
  // line feed not counted.
  e.value.assign(MaxRecordLine() - overhead, 'x');
  auto line = EncodeRecord(e);
  ASSERT_TRUE(line);
  EXPECT_TRUE(DecodeRecord(std::string_view(*line).substr(0, line->size() - 1)));
  e.value.push_back('x');
  EXPECT_FALSE(EncodeRecord(e));
}

// `what` becomes part of the test's name through CaseName, and `line` is given to the decoder as
// it stands, without a line feed.
struct BadLine {
  const char* what;
  std::string line;
};

class SyncRecordRefuses : public ::testing::TestWithParam<BadLine> {};

TEST_P(SyncRecordRefuses, Line) { EXPECT_FALSE(DecodeRecord(GetParam().line)) << GetParam().line; }

// A well-formed identity, so that a table line using it is not refused for its identity.
const std::string kId = "0123456789abcdef0123456789abcdef";
// Rows such as `no time`, `no value` and `no device` are a first-format entry with one key left
// out, so each refusal points to one rule. Keep a new row valid in everything but its defect, or
// it may pass for another reason.
INSTANTIATE_TEST_SUITE_P(
    Table, SyncRecordRefuses,
    ::testing::Values(
        BadLine{"not json", "{\"sync\":"}, BadLine{"an array", "[1,2]"}, BadLine{"an empty line", ""},
        BadLine{"no time", "{\"sync\":\"" + kId + "\",\"value\":\"x\",\"device\":\"d\"}"},
        BadLine{"a time that does not read",
                "{\"sync\":\"" + kId + "\",\"value\":\"x\",\"datetime\":\"yesterday\",\"device\":\"d\"}"},
        BadLine{"no value",
                "{\"sync\":\"" + kId + "\",\"datetime\":\"2024-03-07T09:05:31Z\",\"device\":\"d\"}"},
        BadLine{
            "a value that is a number",
            "{\"sync\":\"" + kId + "\",\"value\":5,\"datetime\":\"2024-03-07T09:05:31Z\",\"device\":\"d\"}"},
        BadLine{"no device",
                "{\"sync\":\"" + kId + "\",\"value\":\"x\",\"datetime\":\"2024-03-07T09:05:31Z\"}"},
        BadLine{"a device that is no file name",
                "{\"sync\":\"" + kId +
                    "\",\"value\":\"x\",\"datetime\":\"2024-03-07T09:05:31Z\",\"device\":\"../x\"}"},
        BadLine{"a short identity",
                "{\"sync\":\"0123\",\"value\":\"x\",\"datetime\":\"2024-03-07T09:05:31Z\",\"device\":\"d\"}"},
        BadLine{"both an entry and a deletion",
                "{\"sync\":\"" + kId + "\",\"delete\":\"" + kId +
                    "\",\"value\":\"x\",\"datetime\":\"2024-03-07T09:05:31Z\","
                    "\"device\":\"d\"}"},
        BadLine{"a deletion without identity", "{\"delete\":\"\",\"datetime\":\"2024-03-07T09:05:31Z\"}"},
        BadLine{"a history line", "{\"id\":\"3f0a\",\"value\":\"x\",\"datetime\":\"2024-03-07T09:05:31Z\"}"}),
    testing::CaseName<&BadLine::what>());

TEST(SyncRecord, LogFileNamesAreDeviceNamesOnly) {
  EXPECT_EQ(LogFileName("laptop"), "laptop.jsonl");
  EXPECT_EQ(DeviceOfLogFile("laptop.jsonl"), "laptop");
  // Only the final `.jsonl` is taken off; dots inside a device name are allowed.
  EXPECT_EQ(DeviceOfLogFile("my-pc.home.jsonl"), "my-pc.home");
  // Since inner dots are allowed, the conflict copy at the end would otherwise pass as a device of
  // its own, and has to be recognised by its pattern.
  for (const char* name :
       {".laptop.jsonl", ".laptop.jsonl.tmp-0a1b2c", "laptop.json", ".jsonl", "a b.jsonl", "laptop.jsonl~",
        ".stfolder", "laptop.sync-conflict-20240307-090531-ABCDEFG.jsonl"}) {
    EXPECT_FALSE(DeviceOfLogFile(name)) << name;
  }
}

}  // namespace
}  // namespace vup::sync
