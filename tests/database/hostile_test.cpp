// The store against files that are not what they seem and against other
// programs: FIFOs, devices and links in place of its files, a file rewritten
// in place under a reader, a lock held by someone else, a file the user may
// not write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "database/codec.hpp"
#include "database/database.hpp"
#include "os/fs.hpp"
#include "support/support.hpp"

namespace vup::database {
namespace {

using vup::testing::ReadFile;
using vup::testing::TempDir;
using vup::testing::WriteFile;

std::string line(const std::string& id, const std::string& value) {
  return "{\"id\":\"" + id + "\",\"value\":\"" + value + "\",\"datetime\":\"2024-03-07T09:00:00Z\"}\n";
}

// Runs `body` in a child process, so that a crash or an exhausted memory
// shows as its status: the child's exit status, or 128 + the signal that
// ended it. With `seconds`, SIGALRM ends it after that long: only for a body
// that would otherwise wait forever (a read of a FIFO), never to bound work.
int inChild(const std::function<int()>& body, unsigned seconds = 0) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (seconds > 0) ::alarm(seconds);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(HostileFileTest, NonRegularHistoryIsRefusedWithoutHangingOrAllocating) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {"link to /dev/null", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/null", p.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "h.db";
    c.make(path);
    // Every entry point that opens the history, each in a child so that a
    // hang or an exhausted memory shows as its status.
    const int status = inChild([&] {
      if (auto db = Database::Load(path); db || db.error().Text() != "open " + path + ": not a regular file")
        return 1;
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
}

TEST(HostileFileTest, InPlaceRewritesUnderAReaderNeverCrashIt) {
  TempDir dir;
  const std::string path = dir / "h.db";
  std::string big, small;
  for (int k = 0; k < 4000; ++k) big += line(std::to_string(1000 + k).substr(0, 4), std::string(100, 'b'));
  for (int k = 0; k < 10; ++k) small += line(std::to_string(1000 + k), "s");
  WriteFile(path, big);
  // A writer that truncates and rewrites the file in place, as `cp` and a
  // shell redirect do, alternating a large and a small content.
  const pid_t writer = ::fork();
  if (writer == 0) {
    for (;;) {
      for (const std::string* text : {&big, &small}) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0) ::_exit(2);
        for (size_t off = 0; off < text->size();) {
          const ssize_t n = ::write(fd, text->data() + off, std::min<size_t>(65536, text->size() - off));
          if (n <= 0) ::_exit(3);
          off += static_cast<size_t>(n);
        }
        ::close(fd);
      }
    }
  }
  // A fixed number of readings, each bounded by the store's own attempts:
  // the test takes as long as that work, however loaded the machine is.
  const int status = inChild([&] {
    for (int i = 0; i < 100; ++i) {
      auto db = Database::Load(path);
      if (!db) continue;  // "kept changing" is allowed; a crash is not
      // Touch every value: with a mapped file this faults once truncated.
      size_t sum = 0;
      (*db)->VisitNewestFirst([&](std::string_view v, size_t) {
        sum += v.size();
        return true;
      });
      // An outside writer is not atomic, so a load may see part of its
      // content; but never bytes the file did not hold at one time.
      bool whole = true;
      (*db)->VisitNewestFirst([&](std::string_view v, size_t) {
        whole = v == "s" || v == std::string(100, 'b');
        return whole;
      });
      if (!whole || sum > 4000 * 100) {
        std::fprintf(stderr, "saw %zu entries, %zu bytes\n", (*db)->Count(), sum);
        return 4;
      }
    }
    return 0;
  });
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  EXPECT_EQ(status, 0);
  // Once the writer has stopped (midway, perhaps), what it left reads.
  auto db = Database::Load(path);
  ASSERT_TRUE(db) << db.error().Text();
  (*db)->VisitNewestFirst([&](std::string_view v, size_t) {
    EXPECT_TRUE(v == "s" || v == std::string(100, 'b')) << v;
    return true;
  });
}

TEST(HostileFileTest, LockFileThatIsNotAPlainFileIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& lock, const std::string& victim)> make;
    std::string error;  // after "open LOCK: "
  };
  const std::vector<Case> cases = {
      {"link to a file",
       [](const std::string& lock, const std::string& victim) {
         ASSERT_EQ(::symlink(victim.c_str(), lock.c_str()), 0);
       },
       "is a symbolic link, not a lock file"},
      {"dangling link",
       [](const std::string& lock, const std::string& victim) {
         ASSERT_EQ(::unlink(victim.c_str()), 0);
         ASSERT_EQ(::symlink(victim.c_str(), lock.c_str()), 0);
       },
       "is a symbolic link, not a lock file"},
      {"hard link to a file",
       [](const std::string& lock, const std::string& victim) {
         ASSERT_EQ(::link(victim.c_str(), lock.c_str()), 0);
       },
       "has other hard links, not a lock file"},
      {"fifo",
       [](const std::string& lock, const std::string&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "h.db";
    const std::string lock = dir / ".h.db.lock";
    const std::string victim = dir / "victim";
    const std::string victimText = "precious bytes";
    WriteFile(path, line("abcd", "x"));
    WriteFile(victim, victimText);
    c.make(lock, victim);
    auto db = Database::Load(path);
    ASSERT_TRUE(db);
    const Status deleted = (*db)->Delete("abcd");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().Text(), "open " + lock + ": " + c.error);
    auto added = (*db)->Add("y");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().Text(), "open " + lock + ": " + c.error);
    EXPECT_EQ(ReadFile(path), line("abcd", "x"));
    if (std::string(c.name) == "dangling link") {
      EXPECT_FALSE(vup::testing::Exists(victim));
    } else if (std::string(c.name) != "fifo") {
      EXPECT_EQ(ReadFile(victim), victimText);
    }
  }
}

TEST(HostileFileTest, AHeldLockIsWaitedForABoundedTimeThenNamed) {
  TempDir dir;
  const std::string path = dir / "h.db";
  const std::string lock = dir / ".h.db.lock";
  WriteFile(path, line("abcd", "x"));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ::flock(fd, LOCK_EX);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto db = Database::Load(path);
  ASSERT_TRUE(db);
  const auto start = std::chrono::steady_clock::now();
  const Status st = (*db)->Delete("abcd");
  const auto waited = std::chrono::steady_clock::now() - start;
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), lock + " is held by another process (waited 10 s)");
  EXPECT_GE(waited, std::chrono::milliseconds(os::kLockWaitMillis));
  EXPECT_EQ(ReadFile(path), line("abcd", "x"));
  // The failed change left the store as it was: the entry is still there,
  // and once the holder is gone the same store deletes it.
  EXPECT_EQ((*db)->Count(), 1u);
  const Status again = (*db)->Delete("abcd");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(ReadFile(path), "");
}

// As a user without root's override: a file the user may not write stays.
TEST(HostileFileTest, AHistoryTheUserMayNotWriteIsNotReplaced) {
  TempDir dir;
  const std::string path = dir / "h.db";
  const std::string content = line("abcd", "x") + line("beef", "y");
  WriteFile(path, content, 0400);
  const int status = inChild([&] {
    if (::geteuid() == 0) {
      // Root may write any file and would replace it as it would write it in
      // place; the check is about the user's own permission, so run as an
      // ordinary user who owns the file and the directory.
      const passwd* nobody = ::getpwnam("nobody");
      if (nobody == nullptr) return 10;
      if (::chown(dir.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0 ||
          ::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0 || ::setgid(nobody->pw_gid) != 0 ||
          ::setuid(nobody->pw_uid) != 0) {
        return 11;
      }
    }
    auto db = Database::Load(path);
    if (!db) return 12;
    const Status del = (*db)->Delete("abcd");
    if (del || del.error().Text() != "open " + path + ": permission denied") return 13;
    auto add = (*db)->Add("z");
    if (add || add.error().Text() != "open " + path + ": permission denied") return 14;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(path), content);
  EXPECT_EQ(vup::testing::ModeOf(path), 0400u);
}

}  // namespace
}  // namespace vup::database
