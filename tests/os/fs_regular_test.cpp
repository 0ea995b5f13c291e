// Reading user files that may be anything: only regular files, never more
// than the caller's bound, never blocking on a FIFO; locks that give up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "os/fs.hpp"
#include "support/support.hpp"

namespace vup::os {
namespace {

using vup::testing::TempDir;
using vup::testing::WriteFile;

TEST(ReadRegularFileTest, AcceptsOnlyRegularFilesWithinTheBound) {
  TempDir dir;
  const std::string p = dir / "f";
  struct Case {
    const char* name;
    // Runs just before the read, since all cases build their file at the same path p.
    std::function<void()> make;
    size_t maxBytes;
    // An empty error selects the success branch, so the case "empty" expects a successful read of
    // no bytes.
    std::string want;   // the content, when error is empty
    std::string error;  // after the path
    int flags = 0;
  };
  // The bound is inclusive: with 5 allowed, "12345" is returned whole and "123456" is refused, not
  // cut to five bytes.
  const std::vector<Case> cases = {
      {"regular", [&] { WriteFile(p, "12345"); }, 5, "12345", ""},
      {"empty", [&] { WriteFile(p, ""); }, 5, "", ""},
      {"one byte over", [&] { WriteFile(p, "123456"); }, 5, "", ": larger than 5 bytes"},
      {"link to a regular file",
       [&] {
         WriteFile(dir / "real", "abc");
         ASSERT_EQ(::symlink("real", p.c_str()), 0);
       },
       10, "abc", ""},
      {"link refused",
       [&] {
         WriteFile(dir / "real", "abc");
         ASSERT_EQ(::symlink("real", p.c_str()), 0);
       },
       10, "", ": is a symbolic link", O_NOFOLLOW},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 10, "", ": not a regular file"},
      {"/dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, 10, "", ": not a regular file"},
      {"directory", [&] { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, 10, "", ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and not what it points to, so /dev/zero is untouched and
    // "real" needs its own removal.
    std::filesystem::remove_all(p);
    std::filesystem::remove_all(dir / "real");
    c.make();
    auto got = ReadRegularFile(p, c.maxBytes, c.flags);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      // The verb tells which step failed: a wrong kind or a refused link is reported as "open", a
      // directory or too many bytes as "read".
      const bool opening = c.error == ": not a regular file" || c.error == ": is a symbolic link";
      const std::string verb = opening ? "open " : "read ";
      EXPECT_EQ(got.error().Text(), verb + p + c.error);
    }
  }
}

TEST(ReadRegularFileTest, ASizeOfZeroIsOnlyAHint) {
  // Files of /proc report size 0 and still hold bytes.
  auto got = ReadRegularFile("/proc/self/stat", 4096);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->empty());
  // The bound must be held against the bytes actually read, because the reported size of 0 would
  // pass any limit.
  auto bounded = ReadRegularFile("/proc/self/stat", 3);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().Text(), "read /proc/self/stat: larger than 3 bytes");
}

// A forked child holds the lock while the parent tries twice: once with too short a wait, once
// with the lock released midway.
TEST(FileLockTest, GivesUpAfterItsWaitAndNamesTheLock) {
  TempDir dir;
  const std::string p = dir / ".lock";
  // ready carries a byte from child to parent once the lock is held; release carries one back to
  // end the holding.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT, 0600);
    ::flock(fd, LOCK_EX);
    (void)!::write(ready[1], "x", 1);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c;
  // Blocks until the child has the lock; without this the parent could win the race and the first
  // attempt would succeed.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const auto start = std::chrono::steady_clock::now();
  auto lock = FileLock::Exclusive(p, 0600, 300);
  // Giving up early would be wrong too, so the full 300 ms must have passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().Text(), p + " is held by another process (waited 300 ms)");
  // Released during the wait, the lock is taken.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)!::write(release[1], "x", 1);
  });
  auto taken = FileLock::Exclusive(p, 0600, 5000);
  later.join();
  EXPECT_TRUE(taken) << taken.error().Text();
  ::waitpid(holder, nullptr, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace vup::os
