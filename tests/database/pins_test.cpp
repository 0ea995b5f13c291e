// Pins and expiry on a real history file: what the file holds, that a
// whole reading of the three-member format (members other than id, value
// and datetime passed over) sees the same entries, that the short way and
// the general reading agree on pinned lines, and which changes append.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/stat.h>

#include "database/codec.hpp"
#include "database/policy.hpp"
#include "database/snapshot.hpp"
#include "load.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"
#include "support/support.hpp"

namespace vup::database {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

struct Plain {
  std::string id, value, datetime;
  bool operator==(const Plain&) const = default;
};

// A reading of the file as any JSON reader of the three-member format does
// it: every line an object, id, value and datetime taken, the rest ignored.
std::vector<Plain> plainReading(const std::string& text) {
  std::vector<Plain> out;
  simdjson::dom::parser parser;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    simdjson::dom::element doc;
    if (parser.parse(line).get(doc)) continue;
    simdjson::dom::object obj;
    if (doc.get_object().get(obj)) continue;
    std::string_view id, value, datetime;
    if (obj["id"].get(id) || obj["value"].get(value) || obj["datetime"].get(datetime)) continue;
    out.push_back({std::string(id), std::string(value), std::string(datetime)});
  }
  std::sort(out.begin(), out.end(), [](const Plain& a, const Plain& b) { return a.id < b.id; });
  return out;
}

std::vector<Plain> storeReading(Database& db) {
  std::vector<Plain> out;
  for (const auto& e : db.List(0)) out.push_back({e->ID, e->Value, text::FormatRFC3339(e->DateTime)});
  std::sort(out.begin(), out.end(), [](const Plain& a, const Plain& b) { return a.id < b.id; });
  return out;
}

const std::string kHistory =
    "{\"id\":\"0001\",\"value\":\"oldest\",\"datetime\":\"2024-03-07T09:01:00Z\"}\n"
    "my own notes, not an entry\n"
    "{\"id\":\"0002\",\"value\":\"tab\\there \\u003c\",\"datetime\":\"2024-03-07T09:02:00+01:00\"}\n"
    "{\"id\":\"0003\",\"value\":\"newest\",\"datetime\":\"2024-03-07T09:03:00.5Z\"}\n";

std::vector<std::string> listedIDs(Database& db) {
  std::vector<std::string> out;
  for (const auto& e : db.List(0)) out.push_back(e->ID + (e->Pinned ? "*" : ""));
  return out;
}

TEST(Pins, StoredAsAFourthMemberReadByEveryReaderAndListedFirst) {
  TempDir dir;
  const std::string path = dir / "history.db";
  WriteFile(path, kHistory);
  auto db = load(path);
  auto found = db->SetPinned({"0001", "ffff", "0002"}, true);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<bool>{true, false, true}));
  const std::string pinned = ReadFile(path);
  EXPECT_EQ(pinned,
            "{\"id\":\"0001\",\"value\":\"oldest\",\"datetime\":\"2024-03-07T09:01:00Z\",\"pinned\":true}\n"
            "my own notes, not an entry\n"
            "{\"id\":\"0002\",\"value\":\"tab\\there \\u003c\",\"datetime\":\"2024-03-07T09:02:00+01:00\","
            "\"pinned\":true}\n"
            "{\"id\":\"0003\",\"value\":\"newest\",\"datetime\":\"2024-03-07T09:03:00.5Z\"}\n");
  // (0002, at 08:02 UTC, is older than 0001.)
  EXPECT_EQ(listedIDs(*db), (std::vector<std::string>{"0001*", "0002*", "0003"}));

  // Read again, the short way and the whole reading alike.
  for (const bool shortWay : {true, false}) {
    LoadOptions o;
    o.scan.shortWay = shortWay;
    auto again = Database::Load(path, o);
    ASSERT_TRUE(again);
    EXPECT_EQ(listedIDs(**again), (std::vector<std::string>{"0001*", "0002*", "0003"})) << shortWay;
    EXPECT_EQ(storeReading(**again), plainReading(pinned)) << shortWay;
    EXPECT_EQ((*again)->PinnedCount(), 2u);
  }

  // Unpinned, the file is byte for byte what it was.
  ASSERT_TRUE(db->SetPinned({"0002", "0001"}, false));
  EXPECT_EQ(ReadFile(path), kHistory);
  EXPECT_EQ(listedIDs(*db), (std::vector<std::string>{"0003", "0001", "0002"}));
}

TEST(Pins, PinnedLinesWrittenByHandReadAsAWholeReadingReadsThem) {
  struct Case {
    std::string line;
    bool entry, pinned;
  } cases[] = {
      {R"({"id":"00a1","value":"x","datetime":"2024-03-07T09:01:00Z","pinned":true})", true, true},
      {R"({"id":"00a1","value":"x","datetime":"2024-03-07T09:01:00Z","PINNED":true})", true, true},
      {R"({"id":"00a1","pinned":true,"value":"x","datetime":"2024-03-07T09:01:00Z"})", true, true},
      {R"({"id":"00a1","value":"x","datetime":"2024-03-07T09:01:00Z","pinned":false})", true, false},
      {R"({"id":"00a1","value":"x","datetime":"2024-03-07T09:01:00Z","pinned":"yes"})", true, false},
      {R"({"id":"00a1","value":"x","datetime":"2024-03-07T09:01:00Z","pinned":1})", true, false},
      {R"({"id":"00a1","value":"x","datetime":"2024-03-07T09:01:00Z","pinned":true,"pinned":false})", true,
       false},
      {R"({"id":"00a1","value":"x\",\"pinned\":true","datetime":"2024-03-07T09:01:00Z"})", true, false},
      {R"({"id":"00a1","value":"x","datetime":"2024-03-07T09:01:00Z","pinned":tru})", false, false},
  };
  for (const auto& c : cases) {
    for (const bool shortWay : {true, false}) {
      TempDir dir;
      WriteFile(dir / "h", c.line + "\n");
      LoadOptions o;
      o.scan.shortWay = shortWay;
      auto db = Database::Load(dir / "h", o);
      ASSERT_TRUE(db);
      EXPECT_EQ((*db)->Count(), c.entry ? 1u : 0u) << c.line;
      EXPECT_EQ((*db)->PinnedCount(), c.pinned ? 1u : 0u) << c.line << " short way " << shortWay;
      if (c.entry) {
        EXPECT_EQ(storeReading(**db), plainReading(c.line)) << c.line;
      }
    }
  }
}

TEST(Pins, OnlyADeleteRemovesAPinnedEntry) {
  TempDir dir;
  const std::string path = dir / "history.db";
  WriteFile(path, kHistory);
  auto db = load(path);
  ASSERT_TRUE(db->SetPinned({"0001"}, true));

  // A clear keeps the pinned entry and the user's line.
  auto removed = db->Clear();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(ReadFile(path),
            "{\"id\":\"0001\",\"value\":\"oldest\",\"datetime\":\"2024-03-07T09:01:00Z\",\"pinned\":true}\n"
            "my own notes, not an entry\n");
  // Nothing to clear: untouched.
  struct stat before, after;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_EQ(db->Clear().value(), 0u);
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Old beyond any maxAge and any maxEntries: it stays.
  EXPECT_EQ(db->Expire(1min).value(), 0u);
  AddOptions tight;
  tight.maxEntries = 1;
  tight.maxAge = 1min;
  for (const char* v : {"a", "b", "c"}) ASSERT_TRUE(db->AddIfNew(v, tight));
  EXPECT_EQ(listedIDs(*db).front(), "0001*");
  EXPECT_EQ(db->Count(), 2u) << "the pinned entry and the newest";
  EXPECT_EQ(storeReading(*db), plainReading(ReadFile(path))) << ReadFile(path);

  ASSERT_TRUE(db->Delete("0001"));
  EXPECT_EQ(db->PinnedCount(), 0u);
  EXPECT_EQ(ReadFile(path).find("oldest"), std::string::npos);
}

// The newest lines by time are in the store's exact shape, so the scan
// reads them from their ends, but once read whole they prove to be no
// entries; an older entry is pinned. The newest entry is then the unpinned
// one between them, not the pinned one that the listing puts first: the
// one MostRecent gives and AddIfNew compares a new text with.
TEST(Pins, TheNewestEntryGoesByTimeWhenTheNewestLinesProveToBeNone) {
  const struct {
    const char* what;
    std::vector<std::string> values;  // of the lines after the entries, newer each
  } cases[] = {
      {"a bad escape", {"\\x"}},
      {"a raw control byte", {"a\tb"}},
      {"two such lines", {"\\x", "a\tb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "history.db";
    std::string file =
        "{\"id\":\"0001\",\"value\":\"pinned\",\"datetime\":\"2024-03-07T09:01:00Z\",\"pinned\":true}\n"
        "{\"id\":\"0002\",\"value\":\"newest entry\",\"datetime\":\"2024-03-07T09:02:00Z\"}\n";
    for (size_t i = 0; i < c.values.size(); ++i) {
      file += "{\"id\":\"000" + std::to_string(3 + i) + "\",\"value\":\"" + c.values[i] +
              "\",\"datetime\":\"2024-03-07T09:0" + std::to_string(3 + i) + ":00Z\"}\n";
    }
    WriteFile(path, file);

    auto fd = os::OpenFile(path, O_RDONLY);
    ASSERT_TRUE(fd);
    auto snap = Snapshot::Scan(std::make_shared<os::UniqueFd>(std::move(*fd)), file.size(), path, {});
    ASSERT_TRUE(snap) << snap.error().Text();
    // The file is what it claims: the scan's newest line is read from its
    // ends and proves to be none.
    const size_t last = c.values.size() + 1;
    ASSERT_EQ(snap->Newest(), std::optional<size_t>(last));
    ASSERT_EQ(snap->At(last).Kind(), LineKind::kEntryFromEnds);
    ASSERT_EQ(snap->ReadEntry(last).value(), std::nullopt);

    const SnapshotHistory h(*snap);
    EXPECT_EQ(h.Newest().value(), std::optional<uint32_t>(1));
    auto newest = h.NewestEntry();
    ASSERT_TRUE(newest && *newest);
    EXPECT_EQ((*newest)->ID, "0002");
    EXPECT_EQ((*newest)->Value, "newest entry");

    auto db = load(path);
    ASSERT_TRUE(db);
    ASSERT_NE(db->MostRecent(), nullptr);
    EXPECT_EQ(db->MostRecent()->ID, "0002");
    auto same = db->AddIfNew("newest entry");
    ASSERT_TRUE(same) << same.error().Text();
    EXPECT_FALSE(*same) << "the same as the newest entry: not added";
    EXPECT_EQ(ReadFile(path), file);
    auto added = db->AddIfNew("pinned");
    ASSERT_TRUE(added) << added.error().Text();
    EXPECT_TRUE(*added) << "the pinned entry is not the newest: added";
  }
}

TEST(Expiry, RemovesWhatIsOlderAtStartAndInBatchesAsItRecords) {
  TempDir dir;
  const std::string path = dir / "history.db";
  const text::Time now = os::Now();
  const auto line = [](const std::string& id, int64_t unix) {
    return "{\"id\":\"" + id + "\",\"value\":\"v" + id + "\",\"datetime\":\"" +
           text::FormatRFC3339(text::Time{unix, 0, 0}) + "\"}\n";
  };
  // 0001 is 40 days old, 0002 32 days, 0003 a day.
  WriteFile(path, line("0001", now.unix - 40 * 86400) + "kept line\n" + line("0002", now.unix - 32 * 86400) +
                      line("0003", now.unix - 86400));
  auto db = load(path);
  ASSERT_TRUE(db->SetPinned({"0001"}, true));

  // A copy while the oldest unpinned entry is within the batch's grace
  // appends: the file is the same file, one line longer.
  AddOptions month;
  month.maxAge = 30 * 24h;
  struct stat before, after;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(db->AddIfNew("fresh", month));
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "appended, not rewritten";
  EXPECT_EQ(db->Count(), 4u);

  // At start everything older than maxAge goes, pinned entries and lines
  // that are no entries stay.
  auto expired = db->Expire(30 * 24h);
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, 1u);
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.find("v0002"), std::string::npos) << text;
  EXPECT_NE(text.find("kept line\n"), std::string::npos) << text;
  EXPECT_NE(text.find("v0001"), std::string::npos) << text;
  EXPECT_EQ(db->Expire(30 * 24h).value(), 0u);

  // Once the oldest unpinned entry is past the grace, the copy that finds
  // it removes every entry older than maxAge in the same change.
  auto db2 = load(path);
  AddOptions day;
  day.maxAge = 12h;  // 0003 is a day old: past 12 h + 72 min
  ASSERT_TRUE(db2->AddIfNew("another", day));
  EXPECT_EQ(ReadFile(path).find("v0003"), std::string::npos);
  EXPECT_EQ(db2->Count(), 3u) << "0001 (pinned), fresh, another";
  EXPECT_EQ(storeReading(*db2), plainReading(ReadFile(path))) << ReadFile(path);
}

}  // namespace
}  // namespace vup::database
