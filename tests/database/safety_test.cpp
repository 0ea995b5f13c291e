// The store's guarantees for the user's data: whole files after a kill,
// no lost updates between processes, no replaced entries, nothing written
// that cannot be read back, private files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "database/codec.hpp"
#include "database/database.hpp"
#include "database/load.hpp"
#include "os/clock.hpp"
#include "support/support.hpp"

namespace vup::database {
namespace {

using vup::testing::Exists;
using vup::testing::ModeOf;
using vup::testing::ReadFile;
using vup::testing::TempDir;
using vup::testing::WriteFile;

size_t lineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(SafetyTest, CreatedFilesArePrivateAndExistingModesKept) {
  TempDir dir;
  const std::string path = dir / ".vup.db";
  auto db = load(path);
  ASSERT_TRUE(db->Add("secret"));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir / ".vup.db.lock"), 0600u);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(db->Add("more"));
  ASSERT_TRUE(db->Delete(db->MostRecent()->ID));
  EXPECT_EQ(ModeOf(path), 0640u);
}

TEST(SafetyTest, SymlinkedHistoryStaysALink) {
  TempDir dir;
  const std::string target = dir / "real.db";
  const std::string link = dir / "h.db";
  WriteFile(target, "\n");  // an empty line makes the next change a rewrite
  ASSERT_EQ(::symlink("real.db", link.c_str()), 0);
  auto db = load(link);
  auto e = db->Add("through the link");
  ASSERT_TRUE(e);
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(load(target)->Get((*e)->ID).value()->Value, "through the link");
  EXPECT_EQ(lineCount(ReadFile(target)), 1u);
}

TEST(SafetyTest, AppendKeepsTheFileAndRewriteMends) {
  TempDir dir;
  const std::string path = dir / "h.db";
  auto db = load(path);
  ASSERT_TRUE(db->Add("one"));
  const std::string before = ReadFile(path);
  ASSERT_TRUE(db->Add("two"));
  const std::string after = ReadFile(path);
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(lineCount(after), 2u);
  // A foreign line (another spelling of an entry) is rewritten on the next change.
  WriteFile(path, after + "{ \"id\" : \"abcd\", \"value\" : \"x\" }\n");
  auto other = load(path);
  ASSERT_TRUE(other->Add("three"));
  const std::string mended = ReadFile(path);
  EXPECT_EQ(lineCount(mended), 4u);
  EXPECT_NE(mended.find("{\"id\":\"abcd\",\"value\":\"x\",\"datetime\":\"0001-01-01T00:00:00Z\"}\n"),
            std::string::npos);
}

TEST(SafetyTest, RefusesValuesThatCouldNotBeReadBack) {
  TempDir dir;
  const std::string path = dir / "h.db";
  auto db = load(path);
  ASSERT_TRUE(db->Add("small"));
  // The line around a value: {"id":"xxxx","value":"...","datetime":"..."};
  // the timestamp's fraction takes 0 to 10 bytes.
  text::Time t = os::Now();
  t.nsec = 0;
  const size_t shortest = EncodeLine(Entry{"abcd", "", t}).size() - 1;
  t.nsec = 123456789;
  const size_t longest = EncodeLine(Entry{"abcd", "", t}).size() - 1;
  struct Case {
    const char* name;
    std::string value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"fits", std::string(kMaxLineBytes - 1 - longest, 'x'), true},
      {"over", std::string(kMaxLineBytes - shortest, 'x'), false},
      {"small but grows when escaped", std::string(kMaxLineBytes / 6 + 1, '<'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t count = db->Count();
    const std::string was = ReadFile(path);
    auto e = db->Add(c.value);
    EXPECT_EQ(e.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(e.error().Text().find("would be"), std::string::npos) << e.error().Text();
      EXPECT_EQ(db->Count(), count);
      EXPECT_EQ(ReadFile(path), was);
    }
    auto reread = Database::Load(path);
    ASSERT_TRUE(reread) << reread.error().Text();
    EXPECT_EQ(reread.value()->Count(), db->Count());
  }
}

// A line that loads can still grow when written again: each raw invalid
// byte comes back as U+FFFD, three bytes. A rewrite must not turn it into a
// line too long to read back.
TEST(SafetyTest, RewritesNeverMakeALoadedLineUnreadable) {
  TempDir dir;
  const std::string path = dir / "h.db";
  const std::string grows(kMaxLineBytes / 2, '\xff');
  WriteFile(path, "{\"id\":\"b1g0\",\"value\":\"" + grows + "\",\"datetime\":\"2024-03-07T09:05:00Z\"}\n" +
                      "{\"id\":\"0dd0\",\"value\":\"gone\",\"datetime\":\"2024-03-07T09:06:00Z\"}\n");
  auto db = load(path);
  ASSERT_TRUE(db->Delete("0dd0"));  // forces a rewrite of the whole file
  auto reread = Database::Load(path);
  ASSERT_TRUE(reread) << reread.error().Text();
  ASSERT_EQ(reread.value()->Count(), 1u);
  auto big = reread.value()->Get("b1g0");
  ASSERT_TRUE(big);
  std::string replaced;
  for (size_t i = 0; i < grows.size(); ++i) replaced += "\xef\xbf\xbd";
  EXPECT_EQ((*big)->Value, replaced);
}

TEST(SafetyTest, IDsAreNeverReusedAndAFullStoreRefuses) {
  TempDir dir;
  const std::string path = dir / "h.db";
  std::string file;
  const std::string free = "7e57";
  for (int k = 0; k < 65536; ++k) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string id = {kHex[k >> 12], kHex[(k >> 8) & 15], kHex[(k >> 4) & 15], kHex[k & 15]};
    if (id == free) continue;
    file += "{\"id\":\"" + id + "\",\"value\":\"v" + id + "\",\"datetime\":\"2024-03-07T09:00:00Z\"}\n";
  }
  WriteFile(path, file);
  auto db = load(path);
  ASSERT_EQ(db->Count(), 65535u);
  auto last = db->Add("last one");
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ((*last)->ID, free);
  const std::string full = ReadFile(path);
  auto refused = db->Add("no room");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("65536"), std::string::npos) << refused.error().Text();
  EXPECT_EQ(db->Count(), 65536u);
  EXPECT_EQ(ReadFile(path), full);
  EXPECT_EQ(db->Get("0000").value()->Value, "v0000");
}

// Several processes add and delete on one file at once; afterwards the file
// holds exactly what was added and not deleted.
TEST(SafetyTest, NoLostUpdatesBetweenProcesses) {
  TempDir dir;
  const std::string path = dir / "h.db";
  WriteFile(path, "{\"id\":\"0000\",\"value\":\"seed\",\"datetime\":\"2024-03-07T09:00:00Z\"}\n");
  constexpr int kProcs = 6;
  constexpr int kAdds = 40;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each process loads once, then adds its values and deletes every
      // third one it added, as a monitor and a browser would.
      auto db = Database::Load(path);
      if (!db) ::_exit(2);
      for (int i = 0; i < kAdds; ++i) {
        auto e = (*db)->Add("p" + std::to_string(p) + "-" + std::to_string(i));
        if (!e) ::_exit(3);
        if (i % 3 == 0 && !(*db)->Delete((*e)->ID)) ::_exit(4);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto db = load(path);
  std::multiset<std::string> got;
  for (const auto& e : db->List(0)) got.insert(e->Value);
  std::multiset<std::string> want = {"seed"};
  for (int p = 0; p < kProcs; ++p) {
    for (int i = 0; i < kAdds; ++i) {
      if (i % 3 != 0) want.insert("p" + std::to_string(p) + "-" + std::to_string(i));
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(lineCount(ReadFile(path)), want.size());
}

// A process killed at any moment of a rewrite leaves the old file or the new
// one, never a cut one.
TEST(SafetyTest, KilledSavesLeaveAWholeFile) {
  TempDir dir;
  const std::string path = dir / "h.db";
  std::string file;
  for (int i = 0; i < 2000; ++i) {
    file += "{\"id\":\"" + std::string(1, "0123456789abcdef"[i % 16]) + std::to_string(1000 + i).substr(1) +
            "\",\"value\":\"" + std::string(400, 'a' + i % 26) +
            "\",\"datetime\":\"2024-03-07T09:00:00Z\"}\n";
  }
  // Not in the exact format, so every change is a full rewrite.
  WriteFile(path, file + "\n");
  const size_t total = 2000;
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto db = Database::Load(path);
      if (!db) ::_exit(2);
      for (;;) {
        if (!(*db)->Save()) ::_exit(3);
      }
    }
    ::usleep(static_cast<useconds_t>(2000 + round * 1500));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto db = Database::Load(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(db.value()->Count(), total) << "round " << round;
    const std::string text = ReadFile(path);
    EXPECT_TRUE(text == file + "\n" || lineCount(text) == total) << "round " << round;
  }
  // Temporary files of killed writers stay behind; the history is whole.
  EXPECT_TRUE(Exists(path));
}

// A change that cannot take the lock fails whole: nothing in memory, nothing
// in the file, and no later change writes it behind the caller's back.
TEST(SafetyTest, AFailedChangeLeavesStoreAndFileAsTheyWere) {
  TempDir dir;
  const std::string path = dir / "h.db";
  const std::string lock = dir / ".h.db.lock";
  auto db = load(path);
  auto first = db->Add("first");
  ASSERT_TRUE(first);
  // A lock file that cannot be opened makes every change fail, even for root.
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
  const std::string before = ReadFile(path);
  EXPECT_FALSE(db->Add("not recorded"));
  EXPECT_FALSE(db->AddIfNew("not recorded", AddOptions{.dedupeAll = true, .maxEntries = 1}));
  EXPECT_FALSE(db->Delete((*first)->ID));
  EXPECT_FALSE(db->DeleteIDs({(*first)->ID}));
  EXPECT_FALSE(db->DeleteExact(**first));
  EXPECT_FALSE(db->Clear());
  EXPECT_FALSE(db->Save());
  EXPECT_FALSE(db->SetPinned({(*first)->ID}, true));
  EXPECT_FALSE(db->AddBatch({Entry{"", "batch", os::Now()}}));
  EXPECT_EQ(db->Count(), 1u);
  EXPECT_EQ(db->MostRecent(), *first);
  EXPECT_EQ(ReadFile(path), before);
  ASSERT_EQ(::rmdir(lock.c_str()), 0);
  auto other = load(path);
  ASSERT_TRUE(other->Add("from elsewhere"));
  ASSERT_TRUE(db->Add("third"));
  std::multiset<std::string> got;
  for (const auto& e : load(path)->List(0)) got.insert(e->Value);
  EXPECT_EQ(got, (std::multiset<std::string>{"first", "from elsewhere", "third"}));
}

}  // namespace
}  // namespace vup::database
