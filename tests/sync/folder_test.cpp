// This device's side of the shared folder: appends to its own log, the
// reading of every log from where it stopped, and compaction, on real files.
#include "sync/folder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/logfile.hpp"
#include "support/support.hpp"

namespace vup::sync {
namespace {

using vup::testing::Exists;
using vup::testing::ReadFile;
using vup::testing::TempDir;
using vup::testing::WriteFile;

// Dereferences the parse result unchecked, so pass only well-formed RFC 3339 literals.
text::Time at(const char* rfc3339) { return *text::ParseRFC3339(rfc3339); }

// Each call draws a fresh random identity, so two entries with the same value are still different
// records. Keep the returned record when a later deletion or comparison has to name it.
Record entry(const std::string& value, const std::string& device = "a",
             const char* time = "2024-03-07T09:00:00Z") {
  Record r;
  r.id = Identity::Random();
  r.value = value;
  r.time = at(time);
  r.device = device;
  return r;
}

// `id` is the identity of the entry being deleted, not one of the deletion's own. The default time
// is an hour after the default time of `entry`.
Record deletion(const Identity& id, const char* time = "2024-03-07T10:00:00Z") {
  Record r;
  r.kind = RecordKind::kDeletion;
  r.id = id;
  r.time = at(time);
  return r;
}

// The record exactly as it stands in a log, line feed included, so its size is also the distance a
// reader's offset moves past it. The result is dereferenced unchecked: use it only for records
// that fit in a line.
std::string line(const Record& r) { return *EncodeRecord(r); }

// One shared folder, from which a test can open several devices. The lock files sit beside the
// shared directory, not in it, so the folder holds only what a test or Append puts there.
struct Fixture {
  TempDir tmp;
  // Built from `tmp`, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string dir = tmp / "shared";
  Fixture() { ::mkdir(dir.c_str(), 0700); }
  Folder folder(const std::string& device) const { return Folder(dir, device, tmp / (device + ".lock")); }
};

// Reduces records to their texts, in order, so that expectations need not know the random
// identities.
std::vector<std::string> values(const std::vector<Record>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.value);
  return out;
}

TEST(SyncFolderAppend, OneWriteOfWholeLinesIntoTheOwnLogOnly) {
  Fixture f;
  Folder a = f.folder("a");
  const Record r1 = entry("one"), r2 = entry("two\nlines");
  ASSERT_TRUE(a.Append({r1}));
  ASSERT_TRUE(a.Append({r2, deletion(r1.id)}));
  // The second call must add to the first one's line, not replace it, and the records of one call
  // stay in the order given.
  EXPECT_EQ(ReadFile(f.dir + "/a.jsonl"), line(r1) + line(r2) + line(deletion(r1.id)));
  struct stat st;
  ASSERT_EQ(::stat((f.dir + "/a.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A record too long for a line fails the call, and nothing is written.
  Record huge = entry(std::string(MaxRecordLine(), 'x'));
  // The record that fits comes first on purpose: written one by one, "fits" would already be in
  // the log when the second is refused. The value alone has MaxRecordLine() bytes, so the JSON
  // around it takes the line over the bound.
  auto bad = a.Append({entry("fits"), huge});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("too long"), std::string::npos) << bad.error().Text();
  EXPECT_EQ(ReadFile(f.dir + "/a.jsonl"), line(r1) + line(r2) + line(deletion(r1.id)));
}

TEST(SyncFolderAppend, RefusesWhatIsNotItsOwnRegularFile) {
  struct Case {
    const char* what;
    // Puts the obstacle at the path of the device's own log before the first Append; `error` is a
    // part of the message that must come back.
    std::function<void(const std::string& log, const TempDir& tmp)> plant;
    const char* error;
  } cases[] = {
      {"a symlink to another file",
       [](const std::string& log, const TempDir& tmp) {
         WriteFile(tmp / "victim", "keep\n");
         ASSERT_EQ(::symlink((tmp / "victim").c_str(), log.c_str()), 0);
       },
       "symbolic link"},
      {"a dangling symlink",
       [](const std::string& log, const TempDir& tmp) {
         // The victim is not created here. An append that followed the link could create it, and
         // the check on the victim's content below would then find something other than "keep".
         ASSERT_EQ(::symlink((tmp / "victim").c_str(), log.c_str()), 0);
       },
       "symbolic link"},
      {"a FIFO", [](const std::string& log, const TempDir&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
       "not a regular file"},
      {"a hard link to another file",
       [](const std::string& log, const TempDir& tmp) {
         // A hard link is a regular file in every other respect; what gives it away is its link
         // count.
         WriteFile(tmp / "victim", "keep\n");
         ASSERT_EQ(::link((tmp / "victim").c_str(), log.c_str()), 0);
       },
       "hard link"},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.plant(f.dir + "/a.jsonl", f.tmp);
    // For the FIFO it also matters that this returns at all: with no reader at the other end, a
    // plain blocking open for writing would hang the test.
    auto ok = f.folder("a").Append({entry("secret")});
    ASSERT_FALSE(ok) << c.what;
    EXPECT_NE(ok.error().Text().find(c.error), std::string::npos) << c.what << ": " << ok.error().Text();
    if (Exists(f.tmp / "victim")) {
      EXPECT_EQ(ReadFile(f.tmp / "victim"), "keep\n") << c.what;
    }
  }
}

TEST(SyncFolderAppend, AFailedWriteIsUndone) {
  Fixture f;
  Folder a = f.folder("a");
  const Record r1 = entry("kept");
  ASSERT_TRUE(a.Append({r1}));
  const std::string before = ReadFile(f.dir + "/a.jsonl");
  // The file size limit makes the kernel refuse most of the next write.
  struct sigaction ignore {
  }, old{};
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with
  // EFBIG, which Append can then handle.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit oldLimit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
  rlimit small = oldLimit;
  // Only the soft limit is lowered, so it can be raised again afterwards. The 100 spare bytes let
  // a first piece of the 4,000-byte record reach the file, so there is a partial line to take back
  // and not merely a refused write.
  small.rlim_cur = before.size() + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto ok = a.Append({entry(std::string(4000, 'y'))});
  ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  ::sigaction(SIGXFSZ, &old, nullptr);
  // Checked only after the limit and the signal action are restored: a failing ASSERT returns at
  // once and would leave both changed for the tests that follow in this process.
  ASSERT_FALSE(ok);
  EXPECT_EQ(ReadFile(f.dir + "/a.jsonl"), before) << "no part of the failed record stays";
}

TEST(SyncFolderRead, FromWhereItStoppedAndOnlyWholeLines) {
  Fixture f;
  Folder a = f.folder("a");
  const Record b1 = entry("b one", "b"), b2 = entry("b two", "b"), own = entry("mine");
  WriteFile(f.dir + "/b.jsonl", line(b1));
  // The own log deletes an entry that b's log still holds. ReadNew does not match the two: it
  // hands out both the entry and the deletion, and applying them is left to the caller.
  ASSERT_TRUE(a.Append({own, deletion(b1.id)}));

  // Empty positions mean every log is read from its start; the second argument is the budget in
  // bytes, here 1 MiB.
  auto first = a.ReadNew({}, 1 << 20);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(values(first->entries), std::vector<std::string>{"b one"})
      << "the own log's entries are never handed out";
  ASSERT_EQ(first->deletions.size(), 1u) << "the own log's deletions are";
  EXPECT_EQ(first->deletions[0], b1.id);
  EXPECT_FALSE(first->more);

  // Nothing new: nothing handed out again.
  auto again = a.ReadNew(first->positions, 1 << 20);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->entries.empty());
  EXPECT_TRUE(again->deletions.empty());

  // A line being written (no line feed yet) waits; once whole it is read.
  const std::string l2 = line(b2);
  WriteFile(f.dir + "/b.jsonl", line(b1) + l2.substr(0, 20));
  auto cut = a.ReadNew(again->positions, 1 << 20);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->entries.empty());
  // The offset stays at the end of the last whole line, not at the end of the file, so the 20
  // bytes already there are read again together with the rest.
  EXPECT_EQ(cut->positions.at("b").offset, line(b1).size());
  {
    // Adds the missing bytes to the existing file through the log functions, so the reader meets a
    // log that grew in place.
    auto fd = os::OpenAppendLog(f.dir + "/b.jsonl", 0600);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(os::AppendUndoable(fd->get(), l2.substr(20), "b"));
  }
  auto whole = a.ReadNew(cut->positions, 1 << 20);
  ASSERT_TRUE(whole);
  EXPECT_EQ(values(whole->entries), std::vector<std::string>{"b two"})
      << "appended in place: only the new line";
}

TEST(SyncFolderRead, ReplacedOrShrunkLogsAreReadAgainFromTheStart) {
  Fixture f;
  Folder a = f.folder("a");
  const Record b1 = entry("b one", "b"), b2 = entry("b two", "b");
  const std::string log = f.dir + "/b.jsonl";
  WriteFile(log, line(b1) + line(b2));
  auto first = a.ReadNew({}, 1 << 20);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->entries.size(), 2u);

  // Cut by hand to one line, in place (same inode, smaller than the offset).
  ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(line(b1).size())), 0);
  auto shrunk = a.ReadNew(first->positions, 1 << 20);
  ASSERT_TRUE(shrunk);
  // The saved offset was the end of both lines, now beyond the end of the file. Getting "b one" a
  // second time shows that reading went back to zero.
  EXPECT_EQ(values(shrunk->entries), std::vector<std::string>{"b one"});

  // Replaced by another file of the same size or larger: a new inode.
  const std::string other = f.tmp / "other";
  const Record c1 = entry("c one", "b");
  WriteFile(other, line(c1) + line(b2));
  ASSERT_EQ(::rename(other.c_str(), log.c_str()), 0);
  // "c one" is as long as "b one", so the saved offset falls exactly between the two new lines.
  // Going on from it would look fine and give only "b two"; "c one" shows that the replacement was
  // noticed.
  auto replaced = a.ReadNew(shrunk->positions, 1 << 20);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(values(replaced->entries), (std::vector<std::string>{"c one", "b two"}));
}

TEST(SyncFolderRead, ALogTheEngineWroteAnewIsContinuedWhenItOnlyGrew) {
  Fixture f;
  Folder a = f.folder("a");
  std::string log;
  std::vector<Record> rs;
  for (int i = 0; i < 3000; ++i) {
    rs.push_back(entry("b " + std::to_string(i), "b"));
    log += line(rs.back());
  }
  const std::string path = f.dir + "/b.jsonl";
  WriteFile(path, log);
  // A budget of 64 MiB, far above the size of this log, so that one pass reads it all and the
  // positions stand at its end.
  auto first = a.ReadNew({}, 64 << 20);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->entries.size(), 3000u);
  // A new version, as an engine writes one: a new file renamed into place.
  struct Case {
    // The ending of `what` also chooses the check: names ending in "read again" expect the whole
    // log, and their `read` stays empty and unused. The others compare with `read` exactly.
    std::string what;
    std::string content;
    std::vector<std::string> read;
  };
  const Record more = entry("b new", "b");
  std::string changedTail = log;
  changedTail[changedTail.size() - 30] ^= 1;  // a byte of the last line read
  std::string changedHead = log;
  // The identity starts after the nine characters {"sync":" so index 20 is its twelfth digit.
  // Choosing between a and b changes it in every case and keeps it a hex digit.
  changedHead[20] = changedHead[20] == 'a' ? 'b' : 'a';  // a byte of the identity of the first
  const Case cases[] = {
      {"only grew: continued", log + line(more), {"b new"}},
      {"the same bytes: nothing new", log, {}},
      {"its last line read changed: read again", changedTail + line(more), {}},
      {"its first line changed: read again", changedHead + line(more), {}},
  };
  for (const auto& c : cases) {
    const std::string next = f.tmp / "next";
    WriteFile(next, c.content);
    // The rename gives the log a new inode in each case, the unchanged one included, so the inode
    // alone cannot tell a log that grew from one that was altered: its content has to.
    ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
    // Each case starts from the positions after the original log, not from those of the case
    // before, so the order of the table does not matter.
    auto got = a.ReadNew(first->positions, 64 << 20);
    ASSERT_TRUE(got) << c.what;
    if (c.what.ends_with("read again")) {
      // The file has 3,001 lines. The bound leaves room for the altered line no longer reading as
      // a record.
      EXPECT_GE(got->entries.size(), 3000u) << c.what;
    } else {
      EXPECT_EQ(values(got->entries), c.read) << c.what;
    }
  }
}

TEST(SyncFolderRead, AnUnendedLineTooLongForARecordIsPassedOverOnce) {
  Fixture f;
  Folder a = f.folder("a");
  const Record b1 = entry("b one", "b"), b2 = entry("b two", "b");
  const std::string path = f.dir + "/b.jsonl";
  // Already longer than a record may be and still without a line feed, so waiting for its end
  // could never yield a record.
  WriteFile(path, line(b1) + std::string(MaxRecordLine() + 4096, 'x'));
  auto first = a.ReadNew({}, 64 << 20);
  ASSERT_TRUE(first);
  EXPECT_EQ(values(first->entries), std::vector<std::string>{"b one"});
  EXPECT_EQ(first->skippedNow, 1u);
  EXPECT_EQ(first->positions.at("b").offset, ReadFile(path).size()) << "remembered, not waited for";
  auto again = a.ReadNew(first->positions, 64 << 20);
  ASSERT_TRUE(again);
  // The offset has moved past the long line, so it is not counted again at each later read.
  EXPECT_EQ(again->skippedNow, 0u);
  EXPECT_EQ(again->positions.at("b"), first->positions.at("b"));
  // Its end arrives, then a record: the record is read.
  WriteFile(path, ReadFile(path) + "\n" + line(b2));
  // The saved offset lies inside the long line. The line feed that now follows only ends that
  // line; the first record after it is b2.
  auto later = a.ReadNew(again->positions, 64 << 20);
  ASSERT_TRUE(later);
  EXPECT_EQ(values(later->entries), std::vector<std::string>{"b two"});
}

TEST(SyncFolderRead, LinesThatDoNotReadAreSkippedAndCounted) {
  Fixture f;
  Folder a = f.folder("a");
  const Record b1 = entry("b one", "b"), b2 = entry("b two", "b");
  std::string tooLong = "{\"sync\":\"" + std::string(MaxRecordLine() + 10, 'x') + "\"}\n";
  WriteFile(f.dir + "/b.jsonl", line(b1) + "garbage\n" + tooLong + "\n" + line(b2));
  auto got = a.ReadNew({}, 64 << 20);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(values(got->entries), (std::vector<std::string>{"b one", "b two"}));
  // The three are "garbage", the overlong line and the empty line. `skippedNow` counts this call
  // alone, while `skipped` is carried in the position; they agree here because reading began from
  // empty positions.
  EXPECT_EQ(got->skippedNow, 3u);
  EXPECT_EQ(got->positions.at("b").skipped, 3u);
  EXPECT_EQ(got->positions.at("b").offset, ReadFile(f.dir + "/b.jsonl").size());
}

TEST(SyncFolderRead, OnlyRegularLogFilesAreRead) {
  Fixture f;
  Folder a = f.folder("a");
  const Record b1 = entry("secret elsewhere", "b");
  WriteFile(f.tmp / "elsewhere", line(b1));
  // The target holds a valid record, so following the link would show up as an entry below.
  ASSERT_EQ(::symlink((f.tmp / "elsewhere").c_str(), (f.dir + "/b.jsonl").c_str()), 0);
  ASSERT_EQ(::mkfifo((f.dir + "/c.jsonl").c_str(), 0600), 0);
  WriteFile(f.dir + "/.d.jsonl.tmp-123456", line(entry("half", "d")));
  WriteFile(f.dir + "/notes.txt", line(entry("notes", "n")));
  std::vector<std::string> problems;
  // The temporary file and notes.txt do not have the name of a log and are passed over without a
  // word; only the two that do, but are not regular files, are reported.
  auto got = a.ReadNew({}, 1 << 20, &problems);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->entries.empty());
  EXPECT_EQ(problems.size(), 2u) << "the symlink and the FIFO are named";
}

TEST(SyncFolderRead, StopsAtTheBudgetAndGoesOnFromThere) {
  Fixture f;
  Folder a = f.folder("a");
  std::string text;
  for (int i = 0; i < 50; ++i) text += line(entry("value " + std::to_string(i), "b"));
  WriteFile(f.dir + "/b.jsonl", text);
  std::map<std::string, LogPosition> pos;
  std::vector<std::string> all;
  int passes = 0;
  while (true) {
    // With 500 bytes a pass, the fifty lines need many passes. Each one goes on from the positions
    // the last returned, so a line lost or repeated at a seam would break the exact count and
    // order checked below.
    auto got = a.ReadNew(pos, 500);
    ASSERT_TRUE(got);
    for (auto& v : values(got->entries)) all.push_back(v);
    pos = got->positions;
    ++passes;
    if (!got->more) break;
    // Keeps the loop finite should `more` stay true without progress.
    ASSERT_LT(passes, 100);
  }
  ASSERT_EQ(all.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(all[i], "value " + std::to_string(i));
  EXPECT_GT(passes, 5);
}

TEST(SyncFolderCompact, DropsWhatIsDeletedEverywhereAndKeepsTheRest) {
  Fixture f;
  Folder a = f.folder("a");
  const text::Time now = at("2024-06-01T00:00:00Z");
  std::vector<Record> live, dead;
  // Indexes divisible by four live: 10 live entries and 30 dead ones.
  for (int i = 0; i < 40; ++i) {
    (i % 4 == 0 ? live : dead).push_back(entry(std::string(200, static_cast<char>('a' + i % 26))));
  }
  ASSERT_TRUE(a.Append(live));
  ASSERT_TRUE(a.Append(dead));
  // Half the deletions are made here, half on b.
  std::vector<Record> ownDeletions;
  std::string bLog;
  // Even indexes are deleted in a's own log and odd ones in b's, 15 each: compaction has to take
  // the deletions of every log into account, not only its own.
  for (size_t i = 0; i < dead.size(); ++i) {
    if (i % 2 == 0) {
      ownDeletions.push_back(deletion(dead[i].id, "2024-05-30T00:00:00Z"));
    } else {
      bLog += line(deletion(dead[i].id));
    }
  }
  // An old deletion of an entry b still holds, and an old one nobody holds.
  const Record bHeld = entry("b still has it", "b");
  bLog += line(bHeld);
  // Both old deletions are five months old at `now`; they differ only in whether some log still
  // holds the entry. Dropping the one for b's entry would let that entry come back.
  const Record oldHeld = deletion(bHeld.id, "2024-01-01T00:00:00Z");
  const Record oldGone = deletion(Identity::Random(), "2024-01-01T00:00:00Z");
  ownDeletions.push_back(oldHeld);
  ownDeletions.push_back(oldGone);
  ASSERT_TRUE(a.Append(ownDeletions));
  WriteFile(f.dir + "/b.jsonl", bLog);
  // A line another program put in this device's log is not vup's to drop.
  {
    auto fd = os::OpenAppendLog(a.OwnLogPath(), 0600);
    ASSERT_TRUE(os::AppendUndoable(fd->get(), "a hand-written note\n", "a"));
  }

  auto done = a.Compact(now);
  ASSERT_TRUE(done) << done.error().Text();
  // The outer result says whether compaction worked, the inner value whether it rewrote the log.
  ASSERT_TRUE(*done);
  std::string want;
  for (const auto& r : live) want += line(r);
  for (size_t i = 0; i < ownDeletions.size(); ++i) {
    // Of the 17 own deletions only `oldGone` goes. The 15 recent ones stay although their entries
    // leave this log, since other devices may not have read them yet. What remains is 10 entries,
    // 16 deletions and the note, in their original order.
    if (ownDeletions[i].id != oldGone.id) want += line(ownDeletions[i]);
  }
  want += "a hand-written note\n";
  EXPECT_EQ(ReadFile(a.OwnLogPath()), want);

  // Nothing more to drop: left alone.
  auto again = a.Compact(now);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(SyncFolderCompact, ADeletedTextLeavesAtOnceAndALiveLogIsLeftAlone) {
  Fixture f;
  Folder a = f.folder("a");
  std::vector<Record> rs;
  // The number follows the run of v's directly, so searching for the text of entry 7 does not
  // match entry 17 or 27.
  for (int i = 0; i < 30; ++i) rs.push_back(entry(std::string(300, 'v') + std::to_string(i)));
  ASSERT_TRUE(a.Append(rs));
  // Deletion records of texts other logs held, young enough to stay: with
  // every text live, nothing to do.
  std::vector<Record> dels;
  for (int i = 0; i < 3; ++i) dels.push_back(deletion(Identity::Random(), "2024-05-30T00:00:00Z"));
  ASSERT_TRUE(a.Append(dels));
  const std::string before = ReadFile(a.OwnLogPath());
  auto idle = a.Compact(at("2024-06-01T00:00:00Z"));
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  EXPECT_EQ(ReadFile(a.OwnLogPath()), before);
  // One deleted text, in a log that is mostly live: it goes at once.
  ASSERT_TRUE(a.Append({deletion(rs[7].id, "2024-05-31T00:00:00Z")}));
  // One dead entry among 30 is enough: a deleted text does not wait until much of the log is
  // waste.
  auto done = a.Compact(at("2024-06-01T00:00:00Z"));
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  const std::string after = ReadFile(a.OwnLogPath());
  EXPECT_EQ(after.find(rs[7].value), std::string::npos) << "the deleted text left the folder";
  EXPECT_NE(after.find(rs[8].value), std::string::npos);
  EXPECT_NE(after.find(rs[7].id.Hex()), std::string::npos) << "its deletion record stays for the others";
}

TEST(SyncFolderCompact, TheOwnLogHoldsWhatAnyMachineCanImportAndNothingExpiredHere) {
  Fixture f;
  Folder a = f.folder("a");
  // Against the `now` used below, the numbered entries are 12 hours old and stay, while the two
  // from the start of May are a month past the limit.
  a.SetMaxAge(std::chrono::hours(24));
  Record old = entry("expired here", "a", "2024-05-01T00:00:00Z");
  Record oldPinned = entry("old but pinned", "a", "2024-05-01T00:00:00Z");
  Record pin;
  pin.kind = RecordKind::kPin;
  pin.id = oldPinned.id;
  pin.time = at("2024-05-02T00:00:00Z");
  std::vector<Record> rs;
  for (size_t i = 0; i < kMaxLogEntries + 10; ++i)
    rs.push_back(entry("n" + std::to_string(i), "a", "2024-05-31T12:00:00Z"));
  for (const Record& r : {old, oldPinned, pin}) rs.push_back(r);
  ASSERT_TRUE(a.Append(rs));
  auto done = a.Compact(at("2024-06-01T00:00:00Z"));
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(*done);
  const std::string log = ReadFile(a.OwnLogPath());
  EXPECT_EQ(log.find("expired here"), std::string::npos);
  // The log has kMaxLogEntries + 12 entries: the numbered ones and then the two old ones. Newest
  // goes by place in the log, so the first 12, n0 to n11, are dropped. The quotes keep "n11" from
  // matching n110.
  EXPECT_EQ(log.find("\"n11\""), std::string::npos) << "the oldest beyond the bound go";
  EXPECT_NE(log.find("\"n12\""), std::string::npos);
  EXPECT_NE(log.find("old but pinned"), std::string::npos) << "a pinned text never expires";
  size_t entries = 0;
  for (size_t at = 0; (at = log.find("{\"sync\":", at)) != std::string::npos; ++at) ++entries;
  // The expired entry stands near the end of the log, so it takes one of the kMaxLogEntries places
  // before it is dropped for its age; no older entry fills the gap.
  EXPECT_EQ(entries, kMaxLogEntries - 1) << "the newest 65,536, less the one expired";
}

TEST(SyncFolderCompact, AReaderTreatsTheCompactedLogAsNew) {
  Fixture f;
  Folder a = f.folder("a"), b = f.folder("b");
  std::vector<Record> rs, dels;
  for (int i = 0; i < 30; ++i) rs.push_back(entry(std::string(300, 'w'), "a"));
  ASSERT_TRUE(a.Append(rs));
  // Starts at 1, so rs[0] is the one entry left alive. All the values are equal, which is why the
  // check below goes by identity.
  for (int i = 1; i < 30; ++i) dels.push_back(deletion(rs[i].id, "2024-05-30T00:00:00Z"));
  ASSERT_TRUE(a.Append(dels));
  auto before = b.ReadNew({}, 1 << 20);
  ASSERT_TRUE(before);
  ASSERT_TRUE(*a.Compact(at("2024-06-01T00:00:00Z")));
  auto after = b.ReadNew(before->positions, 1 << 20);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->entries.size(), 1u);
  EXPECT_EQ(after->entries[0].id, rs[0].id);
  // The 29 deletions are handed out to b a second time. Compaction makes readers start over, so
  // whoever applies the records must accept ones already seen.
  EXPECT_EQ(after->deletions.size(), 29u);
}

}  // namespace
}  // namespace vup::sync
