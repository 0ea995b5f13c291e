/*
 * Checks how files are replaced, created, read and locked, on real files and processes. Tests that
 * touch the disk each get their own TempDir, so they share no state and can count directory
 * entries exactly. Replacement is tried through WriteFileAtomic and through an AtomicFile that is
 * dropped, or whose process is killed, before any commit; the old content must stay and no extra
 * entry may appear. Error texts are compared because they must name the path the caller asked for.
 */
#include "os/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/support.hpp"

namespace vup::os {
namespace {

using vup::testing::ModeOf;
using vup::testing::ReadFile;
using vup::testing::TempDir;
using vup::testing::WriteFile;

// Counts hidden names as well but not "." and "..", so a leftover temporary file shows up whatever
// it is called.
size_t entriesIn(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(FsTest, AtomicWriteCreatesWithModeAndKeepsAnExistingMode) {
  TempDir dir;
  const std::string p = dir / "file";
  ASSERT_TRUE(WriteFileAtomic(p, "new", 0600));
  EXPECT_EQ(ReadFile(p), "new");
  EXPECT_EQ(ModeOf(p), 0600u);
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  // The 0600 passed here applies only to a new file; the 0640 set by chmod must win although the
  // content is replaced.
  ASSERT_TRUE(WriteFileAtomic(p, "again", 0600));
  EXPECT_EQ(ReadFile(p), "again");
  EXPECT_EQ(ModeOf(p), 0640u);
  EXPECT_EQ(entriesIn(dir.path()), 1u) << "temporary file left behind";
}

TEST(FsTest, AtomicWriteReplacesASymlinksTarget) {
  TempDir dir;
  const std::string target = dir / "real";
  const std::string link = dir / "link";
  WriteFile(target, "old");
  // The link is relative, so it has to be resolved against its own directory and not the working
  // directory.
  ASSERT_EQ(::symlink("real", link.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(link, "new", 0600));
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and could not tell whether it had been
  // replaced by a regular file.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(target), "new");
}

TEST(FsTest, AbandonedAtomicFileLeavesTheOldContent) {
  TempDir dir;
  const std::string p = dir / "file";
  WriteFile(p, "old");
  {
    // The inner scope destroys f without a commit, and both checks after it depend on that having
    // happened.
    auto f = AtomicFile::Create(p, 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("half"));
  }
  EXPECT_EQ(ReadFile(p), "old");
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(FsTest, AWriterKilledBeforeCommitLeavesNothingBehind) {
  TempDir dir;
  const std::string p = dir / "file";
  WriteFile(p, "old");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto f = AtomicFile::Create(p, 0600);
    // SIGKILL runs no destructor, so the cleanup cannot come from AtomicFile's own code at exit. A
    // failed create or write reaches _exit(2) instead, which the parent tells apart by
    // WIFSIGNALED.
    if (f && f->Write(std::string(1 << 20, 'x'))) ::kill(::getpid(), SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer did not get to its write";
  EXPECT_EQ(ReadFile(p), "old");
  EXPECT_EQ(entriesIn(dir.path()), 1u) << "a killed writer left its temporary file";
}

TEST(FsTest, AtomicWriteFailsInAMissingDirectory) {
  TempDir dir;
  auto st = WriteFileAtomic(dir / "no/such/file", "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("no such file or directory"), std::string::npos) << st.error().Text();
}

TEST(FsTest, CreateExclusiveNeverReplaces) {
  TempDir dir;
  const std::string p = dir / "config.json";
  auto first = CreateFileExclusive(p, "one", 0644);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  // An existing file is an answer, not an error: the call succeeds and carries false.
  auto second = CreateFileExclusive(p, "two", 0644);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(ReadFile(p), "one");
  // A directory in the way counts as existing too.
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  auto onDir = CreateFileExclusive(dir / "d", "x", 0644);
  ASSERT_TRUE(onDir);
  EXPECT_FALSE(*onDir);
  // Just config.json and d: the refused attempts left no temporary file either.
  EXPECT_EQ(entriesIn(dir.path()), 2u);
}

// The temporary file is an inner detail: a failure names the file asked for.
TEST(FsTest, CreateExclusiveErrorsNameTheTarget) {
  TempDir dir;
  const std::string p = dir / "missing/config.json";
  auto made = CreateFileExclusive(p, "x", 0644);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "open " + p + ": no such file or directory");
  // The errno value is kept beside the text, so a caller can test for ENOENT without parsing the
  // message.
  EXPECT_EQ(made.error().Code(), ENOENT);
}

TEST(FsTest, ReadErrorsNameTheFile) {
  TempDir dir;
  auto missing = ReadWholeFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "missing") + ": no such file or directory");
  // On Linux a directory can be opened for reading and fails only when read, hence "read" here and
  // "open" above.
  auto directory = ReadWholeFile(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text(), "read " + dir.path() + ": is a directory");
  // Long enough that a reader stopping after one 64 KiB chunk would return too little.
  WriteFile(dir / "f", std::string(200000, 'x'));
  EXPECT_EQ(ReadWholeFile(dir / "f").value(), std::string(200000, 'x'));
}

TEST(FsTest, LockExcludesOtherHoldersUntilReleased) {
  TempDir dir;
  const std::string p = dir / ".lock";
  // flock belongs to the open file description, so a fresh open conflicts even within the same
  // process. LOCK_NB makes it fail at once instead of waiting for a lock this very thread holds.
  const auto tryLock = [&] {
    const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
  };
  {
    auto lock = FileLock::Exclusive(p);
    ASSERT_TRUE(lock);
    EXPECT_EQ(ModeOf(p), 0600u);
    EXPECT_FALSE(tryLock());
  }
  // Without O_CREAT in the probe, success also shows that the lock file still exists after the
  // release.
  EXPECT_TRUE(tryLock());
}

TEST(FsTest, DescriptorsAreCloseOnExec) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  auto fd = OpenFile(dir / "f", O_RDONLY);
  ASSERT_TRUE(fd);
  // The caller passed only O_RDONLY, so OpenFile has to add the flag itself.
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
}

TEST(FsTest, PathParts) {
  EXPECT_EQ(DirName("/home/u/.vup.db"), "/home/u");
  EXPECT_EQ(BaseName("/home/u/.vup.db"), ".vup.db");
  // A bare name gives "." and a file in the root gives "/", so the result is never an empty path
  // in these cases.
  EXPECT_EQ(DirName("file"), ".");
  EXPECT_EQ(DirName("/file"), "/");
}

}  // namespace
}  // namespace vup::os
