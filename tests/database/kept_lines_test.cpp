// Lines the store cannot read are kept where they are; appends stay appends
// around them; the unterminated end of a file is either a user's line, kept,
// or an append cut short, dropped; a failed append leaves no trace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "database/codec.hpp"
#include "database/database.hpp"
#include "support/support.hpp"

namespace vup::database {
namespace {

using vup::testing::ReadFile;
using vup::testing::TempDir;
using vup::testing::WriteFile;

std::string entry(const std::string& id, const std::string& value) {
  return "{\"id\":\"" + id + "\",\"value\":\"" + value + "\",\"datetime\":\"2024-03-07T09:00:00Z\"}\n";
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

TEST(KeptLinesTest, AddsAppendAroundKeptLines) {
  TempDir dir;
  const std::string path = dir / "h.db";
  const std::string old = "a note\n" + entry("0001", "one") + std::string(2 << 20, '#') + "\n" +
                          "{\"id\":\"0002\",\"value\":5}\n";
  WriteFile(path, old);
  const ino_t before = inodeOf(path);
  auto db = Database::Load(path);
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ((*db)->Count(), 1u);
  auto added = (*db)->Add("new");
  ASSERT_TRUE(added);
  EXPECT_EQ(ReadFile(path), old + EncodeLine(**added));
  EXPECT_EQ(inodeOf(path), before);  // appended, not rewritten
}

TEST(KeptLinesTest, UnterminatedEndIsKeptUnlessItIsACutAppend) {
  const std::string head = entry("0001", "one");
  struct Case {
    const char* name;
    std::string tail;
    size_t entries;  // after loading
    bool kept;       // the next write keeps the tail (with a line feed)
  };
  const std::vector<Case> cases = {
      {"an entry", "{\"id\":\"0002\",\"value\":\"two\",\"datetime\":\"2024-03-07T09:00:01Z\"}", 2, true},
      {"a user's note", "remember the milk", 1, true},
      {"cut inside the value", "{\"id\":\"0002\",\"value\":\"tw", 1, false},
      {"cut inside the datetime", "{\"id\":\"0002\",\"value\":\"two\",\"datetime\":\"2024-0", 1, false},
      {"cut after the brace", "{", 1, false},
      {"cut inside the id", "{\"id\":\"00", 1, false},
      {"another spelling", "{\"ID\":\"0002\",\"value\":\"tw", 1, true},
      {"an upper-case id", "{\"id\":\"00AB\",\"value\":\"tw", 1, true},
      {"a raw control byte", "{\"id\":\"0002\",\"value\":\"a\tb", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.entries == 1) {  // the rule is for tails that do not read
      EXPECT_EQ(CutAppend(c.tail), !c.kept);
    }
    TempDir dir;
    const std::string path = dir / "h.db";
    WriteFile(path, head + c.tail);
    auto db = Database::Load(path);
    ASSERT_TRUE(db) << db.error().Text();
    EXPECT_EQ((*db)->Count(), c.entries);
    auto added = (*db)->Add("next");
    ASSERT_TRUE(added);
    EXPECT_EQ(ReadFile(path), head + (c.kept ? c.tail + "\n" : "") + EncodeLine(**added));
  }
}

TEST(KeptLinesTest, AFailedAppendIsUndone) {
  TempDir dir;
  const std::string path = dir / "h.db";
  const std::string old = entry("0001", "one") + entry("0002", "two");
  WriteFile(path, old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The file may grow by 100 bytes only: the append's write stops midway.
    ::signal(SIGXFSZ, SIG_IGN);
    auto db = Database::Load(path);
    if (!db) ::_exit(2);
    const rlimit lim{static_cast<rlim_t>(old.size() + 100), static_cast<rlim_t>(old.size() + 100)};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
    auto added = (*db)->Add(std::string(1000, 'x'));
    if (added) ::_exit(4);
    ::_exit(added.error().Text() == "write " + path + ": short write" ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(path), old);
}

}  // namespace
}  // namespace vup::database
