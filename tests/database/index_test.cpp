// The index beside the history: every reading through it answers as a
// reading of the whole file does, whatever other programs did to the history
// or to the index meanwhile.
#include "database/index.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "database/codec.hpp"
#include "database/database.hpp"
#include "database/historyfile.hpp"
#include "support/support.hpp"

namespace vup::database {
namespace {

using vup::testing::ReadFile;
using vup::testing::TempDir;
using vup::testing::WriteFile;

std::string lineOf(const std::string& id, const std::string& value, int second, bool pinned = false) {
  Entry e;
  e.ID = id;
  e.Value = value;
  e.DateTime = *text::ParseRFC3339("2024-05-01T10:00:00+02:00");
  e.DateTime.unix += second;
  e.Pinned = pinned;
  return EncodeLine(e);
}

// Every answer the commands give, each from a store of its own as each
// command is a process of its own: the newest twenty as `vup -l` lists them
// (and the list's first frame), the newest entry, IDs looked up as `vup -p`
// does, then the whole listing (which reads every line).
using Loader = std::function<std::unique_ptr<Database>()>;
std::string answers(const Loader& load) {
  std::string out;
  if (auto db = load()) {
    auto n = db->ForEachNewest(20, [&](const Entry& e) {
      out += EncodeLine(e);
      return true;
    });
    out += n ? std::to_string(*n) : "failed: " + n.error().Text();
    if (EntryRef newest = db->MostRecent()) out += "\nnewest " + newest->ID;
  }
  if (auto db = load()) {
    for (int k = 0; k < 24; ++k) {
      const std::string id = HexID(static_cast<uint16_t>(k * 2731 % 6007));
      auto e = db->Get(id);
      if (e) out += "\n" + EncodeLine(**e);
    }
  }
  out += "\n--\n";
  if (auto db = load()) {
    for (const EntryRef& e : db->List(0)) out += EncodeLine(*e);
  }
  return out;
}

struct Fixture {
  TempDir tmp;
  std::string history = tmp / "history.db";
  std::string cache = tmp / "cache/vup";

  std::unique_ptr<Database> load(bool withIndex) {
    auto db = Database::Load(history, LoadOptions{.scan = {}, .indexDir = withIndex ? cache : ""});
    EXPECT_TRUE(db) << db.error().Text();
    return db ? std::move(*db) : nullptr;
  }
  std::string whole() {
    return answers([&] { return load(false); });
  }
  std::string indexed() {
    return answers([&] { return load(true); });
  }
  // How a reading through the index goes now (and the index it leaves).
  IndexUse use() {
    Index index(cache, history);
    HistoryFile file(history, SnapshotOptions{});
    auto r = file.ReadNow(&index);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return IndexUse::kNone;
    if (r->use != IndexUse::kCurrent) index.Save(r->snapshot, r->version.stamp);
    return r->use;
  }
  std::string indexPath() { return cache + "/" + Index::FileName(history); }
};

// Where two sets of answers part, for a failure message of a few lines.
std::string firstDifference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const size_t from = at > 80 ? at - 80 : 0;
  return "indexed: ..." + a.substr(from, 160) + "\nwhole:   ..." + b.substr(from, 160);
}
#define EXPECT_SAME_ANSWERS(a, b) EXPECT_EQ(firstDifference(a, b), "")
#define ASSERT_SAME_ANSWERS(a, b) ASSERT_EQ(firstDifference(a, b), "")

std::string someHistory(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    // Instants out of file order, as imports and sync make them.
    text += lineOf(HexID(static_cast<uint16_t>(i)), "value " + std::to_string(i) + std::string(i % 7, 'x'),
                   (i * 7919) % 1000, i % 11 == 0);
  }
  return text;
}

// Writes `text` at `off` in place and puts the modification time back, as
// `touch -r` does: only the change time tells.
void rewriteInPlace(const std::string& path, uint64_t off, const std::string& text) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(off)),
            static_cast<ssize_t>(text.size()));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// The offset of the value of the line holding `marker`.
uint64_t offsetOf(const std::string& path, const std::string& marker) {
  const std::string text = ReadFile(path);
  const size_t at = text.find(marker);
  EXPECT_NE(at, std::string::npos) << marker;
  return at;
}

TEST(IndexUse, AReadingOfAnUnchangedHistoryComesFromTheIndexAndAnAppendExtendsIt) {
  Fixture f;
  WriteFile(f.history, someHistory(300), 0600);
  EXPECT_EQ(f.use(), IndexUse::kNone);
  EXPECT_EQ(f.use(), IndexUse::kCurrent);
  EXPECT_EQ(vup::testing::ModeOf(f.cache), 0700u);
  EXPECT_EQ(vup::testing::ModeOf(f.indexPath()), 0600u);
  {
    std::FILE* out = std::fopen(f.history.c_str(), "a");
    std::fputs(lineOf("fff0", "appended", 5000).c_str(), out);
    std::fclose(out);
  }
  EXPECT_EQ(f.use(), IndexUse::kExtended);
  EXPECT_EQ(f.use(), IndexUse::kCurrent);
  EXPECT_SAME_ANSWERS(f.indexed(), f.whole());
  EXPECT_NE(f.whole().find("appended"), std::string::npos);
}

// What other programs do to a history that an index describes; each case
// leaves the history as it is and the index it had, and the next reading
// must answer as a whole reading does.
struct Change {
  std::string what;
  std::function<void(Fixture&)> apply;
  IndexUse expected;    // how the next reading may use the index
  bool visible = true;  // whether a whole reading answers otherwise after it
};

std::vector<Change> changes() {
  const auto append = [](const std::string& text) {
    return [text](Fixture& f) {
      std::FILE* out = std::fopen(f.history.c_str(), "a");
      std::fputs(text.c_str(), out);
      std::fclose(out);
    };
  };
  return {
      {"nothing", [](Fixture&) {}, IndexUse::kCurrent, false},
      {"a line appended with shell redirection", append(lineOf("abcd", "new", 9000)), IndexUse::kExtended},
      {"a line appended that takes a live ID", append(lineOf("0005", "took five", 9000)),
       IndexUse::kExtended},
      {"an append cut short", append(lineOf("abcd", "cut", 9000).substr(0, 30)), IndexUse::kExtended, false},
      {"a line without its line feed", append("hand written"), IndexUse::kExtended, false},
      {"a kept line appended", append("not json at all\n"), IndexUse::kExtended, false},
      {"an entry without its line feed",
       append(lineOf("abcd", "unended", 9000).substr(0, lineOf("abcd", "unended", 9000).size() - 1)),
       IndexUse::kExtended},
      {"truncated in the middle of a line",
       [](Fixture& f) { ASSERT_EQ(::truncate(f.history.c_str(), 5000), 0); }, IndexUse::kNone},
      {"a value rewritten in place, the time put back",
       [](Fixture& f) { rewriteInPlace(f.history, offsetOf(f.history, "value 12345x"), "VALUE"); },
       IndexUse::kNone},
      {"a time rewritten in place to be the newest, the time put back",
       [](Fixture& f) {
         const uint64_t at = offsetOf(f.history, "value 12345x");
         const std::string text = ReadFile(f.history);
         const size_t year = text.find("2024-", at);
         rewriteInPlace(f.history, year, "2029-");
       },
       IndexUse::kNone},
      {"an ID rewritten in place, the time put back",
       [](Fixture& f) { rewriteInPlace(f.history, offsetOf(f.history, "3039\""), "beef"); }, IndexUse::kNone},
      {"appended to and the time put back",
       [](Fixture& f) {
         struct stat before {};
         ASSERT_EQ(::stat(f.history.c_str(), &before), 0);
         std::FILE* out = std::fopen(f.history.c_str(), "a");
         std::fputs(lineOf("abcd", "hidden", 9000).c_str(), out);
         std::fclose(out);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.history.c_str(), times, 0), 0);
       },
       IndexUse::kNone},
      {"another file of the same size renamed over it",
       [](Fixture& f) {
         std::string text = ReadFile(f.history);
         const size_t at = text.find("value 8x");
         text.replace(at, 5, "VALUE");
         WriteFile(f.tmp / "other", text, 0600);
         ASSERT_EQ(::rename((f.tmp / "other").c_str(), f.history.c_str()), 0);
       },
       IndexUse::kNone},
      {"an editor's write and rename, one line gone",
       [](Fixture& f) {
         std::string text = ReadFile(f.history);
         const size_t at = text.find("\"0010\"");
         const size_t start = text.rfind('\n', at) + 1;
         text.erase(start, text.find('\n', at) + 1 - start);
         WriteFile(f.history + "~", text, 0600);
         ASSERT_EQ(::rename((f.history + "~").c_str(), f.history.c_str()), 0);
       },
       IndexUse::kNone},
      {"emptied", [](Fixture& f) { ASSERT_EQ(::truncate(f.history.c_str(), 0), 0); }, IndexUse::kNone},
      {"removed", [](Fixture& f) { ASSERT_EQ(::unlink(f.history.c_str()), 0); }, IndexUse::kNone},
  };
}

class ForeignChange : public ::testing::TestWithParam<Change> {};

// Large enough that the hash of the covered bytes samples it: a change
// between the samples is told by the change time alone.
constexpr int kLarge = 20000;

TEST_P(ForeignChange, TheNextReadingAnswersAsAWholeReadingDoes) {
  Fixture f;
  WriteFile(f.history, someHistory(kLarge), 0600);
  ASSERT_EQ(f.use(), IndexUse::kNone);
  const std::string before = f.whole();
  GetParam().apply(f);
  const std::string whole = f.whole();
  EXPECT_SAME_ANSWERS(f.indexed(), whole);
  if (GetParam().visible) {
    EXPECT_NE(firstDifference(whole, before), "") << "the change changes no answer";
  }
  // Read again through the index the first reading left.
  EXPECT_SAME_ANSWERS(f.indexed(), whole);
}

TEST_P(ForeignChange, TheIndexIsUsedOnlyAsFarAsItHolds) {
  Fixture f;
  WriteFile(f.history, someHistory(kLarge), 0600);
  ASSERT_EQ(f.use(), IndexUse::kNone);
  GetParam().apply(f);
  EXPECT_EQ(f.use(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ForeignChange, ::testing::ValuesIn(changes()),
                         vup::testing::CaseName<&Change::what>());

// What may stand in the index's place: each is passed over, the history is
// read whole, and the answers are a whole reading's.
struct Plant {
  std::string what;
  std::function<void(Fixture&)> apply;
};

std::vector<Plant> plants() {
  const auto edit = [](std::function<void(std::string&)> change) {
    return [change](Fixture& f) {
      std::string bytes = ReadFile(f.indexPath());
      change(bytes);
      ASSERT_EQ(::unlink(f.indexPath().c_str()), 0);
      WriteFile(f.indexPath(), bytes, 0600);
    };
  };
  return {
      {"an empty file", edit([](std::string& b) { b.clear(); })},
      {"the index cut short", edit([](std::string& b) { b.resize(b.size() / 2); })},
      {"the index cut by its last byte", edit([](std::string& b) { b.pop_back(); })},
      {"garbage of the same size", edit([](std::string& b) { b.assign(b.size(), '\x5a'); })},
      {"another format version", edit([](std::string& b) { b[8] = 9; })},
      {"a line count past the file", edit([](std::string& b) { b[104 + 3] = 0x7f; })},
      {"the index of another history",
       [](Fixture& f) {
         WriteFile(f.tmp / "other.db", ReadFile(f.history), 0600);
         Fixture g;
         g.history = f.tmp / "other.db";
         g.cache = f.cache;
         ASSERT_EQ(g.use(), IndexUse::kNone);
         ASSERT_EQ(::rename(g.indexPath().c_str(), f.indexPath().c_str()), 0);
       }},
      {"a symlink to a valid index",
       [](Fixture& f) {
         ASSERT_EQ(::rename(f.indexPath().c_str(), (f.tmp / "elsewhere").c_str()), 0);
         ASSERT_EQ(::symlink((f.tmp / "elsewhere").c_str(), f.indexPath().c_str()), 0);
       }},
      {"a FIFO",
       [](Fixture& f) {
         ASSERT_EQ(::unlink(f.indexPath().c_str()), 0);
         ASSERT_EQ(::mkfifo(f.indexPath().c_str(), 0600), 0);
       }},
      {"a second hard link to a valid index",
       [](Fixture& f) { ASSERT_EQ(::link(f.indexPath().c_str(), (f.tmp / "linked").c_str()), 0); }},
      {"a cache directory others may write",
       [](Fixture& f) { ASSERT_EQ(::chmod(f.cache.c_str(), 0777), 0); }},
      {"a symlink as the cache directory",
       [](Fixture& f) {
         ASSERT_EQ(::rename(f.cache.c_str(), (f.tmp / "realcache").c_str()), 0);
         ASSERT_EQ(::symlink((f.tmp / "realcache").c_str(), f.cache.c_str()), 0);
       }},
  };
}

class PlantedIndex : public ::testing::TestWithParam<Plant> {};

TEST_P(PlantedIndex, IsPassedOverAndNeverFollowed) {
  Fixture f;
  WriteFile(f.history, someHistory(300), 0600);
  ASSERT_EQ(f.use(), IndexUse::kNone);
  GetParam().apply(f);
  EXPECT_EQ(f.use(), IndexUse::kNone);
  EXPECT_SAME_ANSWERS(f.indexed(), f.whole());
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedIndex, ::testing::ValuesIn(plants()),
                         vup::testing::CaseName<&Plant::what>());

TEST(PlantedIndex, AnIndexAnotherUserOwnsIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  Fixture f;
  WriteFile(f.history, someHistory(50), 0600);
  ASSERT_EQ(f.use(), IndexUse::kNone);
  ASSERT_EQ(::chown(f.indexPath().c_str(), 65534, 65534), 0);
  EXPECT_EQ(f.use(), IndexUse::kNone);
  EXPECT_SAME_ANSWERS(f.indexed(), f.whole());
}

// Every byte of a valid index changed in turn, also where the format's
// checks cannot tell (the lines' own fields): never a crash, never another
// answer than the whole reading's.
TEST(PlantedIndex, AnyByteChangedNeverChangesAnAnswer) {
  Fixture f;
  WriteFile(f.history, someHistory(40), 0600);
  ASSERT_EQ(f.use(), IndexUse::kNone);
  const std::string good = ReadFile(f.indexPath());
  const std::string whole = f.whole();
  std::mt19937 rng(7);
  for (size_t at = 0; at < good.size(); at += 1 + rng() % 3) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ (1u << (rng() % 8)));
    ASSERT_EQ(::unlink(f.indexPath().c_str()), 0);
    WriteFile(f.indexPath(), bad, 0600);
    ASSERT_SAME_ANSWERS(f.indexed(), whole) << "byte " << at;
  }
}

// A lying index that the validity checks cannot see: the reading of one
// version saved with the stamp of the next, which other programs made in
// place with the same size. What a command shows is still checked against
// the file, and any line that does not stand where the index says makes the
// store read the file whole.
TEST(PlantedIndex, LinesThatDoNotStandWhereTheIndexSaysAreReadWhole) {
  Fixture f;
  const std::string text = someHistory(40);
  WriteFile(f.history, text, 0600);
  HistoryFile file(f.history, SnapshotOptions{});
  auto old = file.ReadNow();
  ASSERT_TRUE(old);
  // Two neighbouring lines of different lengths swapped, and the newest
  // entry's value changed: the same bytes elsewhere.
  const size_t a = text.find("{\"id\":\"0003\"");
  const size_t aEnd = text.find('\n', a) + 1;
  const size_t bEnd = text.find('\n', aEnd) + 1;
  std::string swapped =
      text.substr(0, a) + text.substr(aEnd, bEnd - aEnd) + text.substr(a, aEnd - a) + text.substr(bEnd);
  ASSERT_EQ(swapped.size(), text.size());
  rewriteInPlace(f.history, 0, swapped);
  auto now = os::StampOf(f.history);
  ASSERT_TRUE(now);
  Index(f.cache, f.history).Save(old->snapshot, *now);
  ASSERT_EQ(f.use(), IndexUse::kCurrent) << "the lie is not one the validity checks see";
  const std::string whole = f.whole();
  EXPECT_SAME_ANSWERS(f.indexed(), whole);
}

// Random sequences of vup's own changes, other programs' changes and a
// stale or broken index, each answer compared with a whole reading's.
TEST(IndexDifferential, RandomSequencesAnswerAsWholeReadings) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Fixture f;
    WriteFile(f.history, someHistory(6000), 0600);
    std::string staleIndex;
    int next = 0;
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const auto appendText = [&](const std::string& text) {
      std::FILE* out = std::fopen(f.history.c_str(), "a");
      std::fputs(text.c_str(), out);
      std::fclose(out);
    };
    for (int step = 0; step < 60; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      auto db = Database::Load(f.history, LoadOptions{.scan = {}, .indexDir = f.cache});
      ASSERT_TRUE(db) << db.error().Text();
      const std::string id = HexID(static_cast<uint16_t>(pick(6100)));
      switch (pick(14)) {
        case 0:
          ASSERT_TRUE((*db)->Add("added " + std::to_string(++next)));
          break;
        case 1:
          (void)(*db)->Delete(id);
          break;
        case 2:
          ASSERT_TRUE((*db)->SetPinned({id}, pick(2) == 0));
          break;
        case 3:
          appendText(lineOf(HexID(static_cast<uint16_t>(pick(200))), "foreign " + std::to_string(++next),
                            pick(9000)));
          break;
        case 4:
          appendText(lineOf("abcd", "cut", 1).substr(0, static_cast<size_t>(5 + pick(40))));
          break;
        case 5:
          appendText("no line feed " + std::to_string(++next));
          break;
        case 6: {
          const uintmax_t size = std::filesystem::file_size(f.history);
          ASSERT_EQ(::truncate(f.history.c_str(), static_cast<off_t>(size - size / 8)), 0);
          break;
        }
        case 7: {
          const std::string text = ReadFile(f.history);
          // A letter of some value: the same size, the modification time put back.
          const size_t at = text.find("value ", static_cast<size_t>(pick(static_cast<int>(text.size()))));
          if (at != std::string::npos) rewriteInPlace(f.history, at, std::string(1, 'V'));
          break;
        }
        case 8: {
          std::string text = ReadFile(f.history);
          const size_t at = text.find("2024-05-01T1");
          if (at != std::string::npos) text[at + 3] = static_cast<char>('5' + pick(4));
          WriteFile(f.tmp / "new", text, 0600);
          ASSERT_EQ(::rename((f.tmp / "new").c_str(), f.history.c_str()), 0);
          break;
        }
        case 9:
          staleIndex = vup::testing::Exists(f.indexPath()) ? ReadFile(f.indexPath()) : "";
          break;
        case 10:
          if (!staleIndex.empty()) {
            ::unlink(f.indexPath().c_str());
            WriteFile(f.indexPath(), staleIndex, 0600);
          }
          break;
        case 11:
          if (vup::testing::Exists(f.indexPath())) {
            std::string bytes = ReadFile(f.indexPath());
            bytes[static_cast<size_t>(pick(static_cast<int>(bytes.size())))] ^= 0x10;
            ::unlink(f.indexPath().c_str());
            WriteFile(f.indexPath(), bytes, 0600);
          }
          break;
        case 12:
          ASSERT_TRUE((*db)->Expire(std::chrono::seconds(1)));
          break;
        case 13: {
          // Some line's year made the newest, the modification time put back.
          const std::string text = ReadFile(f.history);
          const size_t at = text.find("\"2024-", static_cast<size_t>(pick(static_cast<int>(text.size()))));
          if (at != std::string::npos) rewriteInPlace(f.history, at + 4, "9");
          break;
        }
      }
      db->reset();
      ASSERT_SAME_ANSWERS(f.indexed(), f.whole());
    }
  }
}

TEST(IndexWrites, AChangeLeavesAnIndexOfTheNewFile) {
  Fixture f;
  WriteFile(f.history, someHistory(60), 0600);
  auto db = Database::Load(f.history, LoadOptions{.scan = {}, .indexDir = f.cache});
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Add("one more"));
  EXPECT_EQ(f.use(), IndexUse::kCurrent);
  ASSERT_TRUE((*db)->Delete("0007"));
  EXPECT_EQ(f.use(), IndexUse::kCurrent);
  ASSERT_TRUE((*db)->SetPinned({"0008"}, true));
  EXPECT_EQ(f.use(), IndexUse::kCurrent);
  EXPECT_SAME_ANSWERS(f.indexed(), f.whole());
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The monitor's copies: each adds a small record to the index, which the
// next reading takes as it is; a record cut short (a writer killed midway)
// leaves the index of the state before it.
TEST(IndexWrites, AppendsAddRecordsThatTheNextReadingTakes) {
  Fixture f;
  WriteFile(f.history, someHistory(2000), 0600);
  // The store's own reading writes the index it then adds to.
  auto db = Database::Load(f.history, LoadOptions{.scan = {}, .indexDir = f.cache});
  ASSERT_TRUE(db);
  const ino_t index = inodeOf(f.indexPath());
  uintmax_t size = std::filesystem::file_size(f.indexPath());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE((*db)->Add("copied " + std::to_string(i)));
    EXPECT_EQ(inodeOf(f.indexPath()), index) << "the index is added to, not written whole";
    const uintmax_t now = std::filesystem::file_size(f.indexPath());
    EXPECT_GT(now, size);
    EXPECT_LT(now - size, 256u);
    size = now;
  }
  EXPECT_EQ(f.use(), IndexUse::kCurrent);
  EXPECT_SAME_ANSWERS(f.indexed(), f.whole());
  EXPECT_NE(f.whole().find("copied 4"), std::string::npos);

  ASSERT_EQ(::truncate(f.indexPath().c_str(), static_cast<off_t>(size - 3)), 0);
  EXPECT_EQ(f.use(), IndexUse::kExtended) << "the records before the cut one still hold";
  EXPECT_SAME_ANSWERS(f.indexed(), f.whole());
  // A deletion writes the index whole again.
  ASSERT_TRUE((*db)->Delete("0009"));
  EXPECT_EQ(f.use(), IndexUse::kCurrent);
  EXPECT_SAME_ANSWERS(f.indexed(), f.whole());
}

// The index holds the live entries only; a change that rewrites works from
// a whole reading, so lines the store keeps stay byte for byte.
TEST(IndexWrites, ARewriteThroughAStoreTheIndexGaveKeepsTheKeptLines) {
  Fixture f;
  const std::string kept = "a line of the user's own\n{\"id\":\"not quite json\n";
  WriteFile(f.history, someHistory(50) + kept + lineOf("0004", "took four", 7000) + someHistory(3), 0600);
  ASSERT_EQ(f.use(), IndexUse::kNone);
  ASSERT_EQ(f.use(), IndexUse::kCurrent);
  EXPECT_LT(std::filesystem::file_size(f.indexPath()), 51u * 24 + 512) << "only live entries are indexed";
  auto db = Database::Load(f.history, LoadOptions{.scan = {}, .indexDir = f.cache});
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Delete("0007"));
  const std::string text = ReadFile(f.history);
  EXPECT_NE(text.find(kept), std::string::npos);
  EXPECT_EQ(text.find("value 4xxxx"), std::string::npos) << "the superseded entry goes";
  EXPECT_NE(text.find("took four"), std::string::npos);
  EXPECT_SAME_ANSWERS(f.indexed(), f.whole());
}

// Another program's edit in place (the modification time put back) that the
// store's stamp does not show, then a copy appended by a store that read the
// history before it: the index must not pass the edit off as covered.
TEST(IndexWrites, AnAppendAfterAnUnseenEditInPlaceLeavesNoIndexOfTheOldLines) {
  Fixture f;
  WriteFile(f.history, someHistory(kLarge), 0600);
  auto db = Database::Load(f.history, LoadOptions{.scan = {}, .indexDir = f.cache});
  ASSERT_TRUE(db);
  const uint64_t at = offsetOf(f.history, "value 12345x");
  const std::string text = ReadFile(f.history);
  rewriteInPlace(f.history, text.find("2024-", at), "2029-");
  ASSERT_TRUE((*db)->Add("copied after the edit"));
  db->reset();
  EXPECT_SAME_ANSWERS(f.indexed(), f.whole());
  EXPECT_NE(f.whole().find("value 12345x"), std::string::npos);
}

TEST(IndexWrites, ACacheThatCannotBeWrittenFailsNoCommand) {
  Fixture f;
  WriteFile(f.history, someHistory(60), 0600);
  // A file where the cache directory would be.
  WriteFile(f.tmp / "cache", "not a directory", 0600);
  auto db = Database::Load(f.history, LoadOptions{.scan = {}, .indexDir = f.cache});
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE((*db)->Add("still added"));
  ASSERT_TRUE((*db)->Delete("0003"));
  EXPECT_SAME_ANSWERS(f.indexed(), f.whole());
}

}  // namespace
}  // namespace vup::database
