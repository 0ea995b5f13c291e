// Files: an owning descriptor, whole-file reads and writes, atomic replace,
// exclusive creation and advisory locks. Every descriptor opened here is
// close-on-exec. Errors read like "open PATH: permission denied".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vup::os {

// Owns one file descriptor; closes it when destroyed. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; EINTR is retried.
Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode = 0);

// Writes all of `data`, retrying short writes. `path` names the file in errors.
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Reads from `fd` until end of file, appending to `out`.
Status ReadAll(int fd, std::string& out, const std::string& path);

// The whole content of the file at `path`.
Result<std::string> ReadWholeFile(const std::string& path);

// Opens `path` (flags as for open(2); O_NONBLOCK, O_NOCTTY and O_CLOEXEC are
// added) and accepts it only when it is a regular file: a FIFO or device in
// its place neither hangs the open nor is read. A symlink is followed unless
// `flags` holds O_NOFOLLOW. Errors: "open PATH: no such file or directory"
// (Code() ENOENT, so a caller tells a missing file from a broken one),
// "read PATH: is a directory" (EISDIR), "open PATH: not a regular file"
// (EINVAL) and "open PATH: is a symbolic link" (no code). errno is left set
// as well.
Result<UniqueFd> OpenRegularFile(const std::string& path, int flags);

// The whole content of the regular file at `path`, opened as OpenRegularFile
// does with O_RDONLY | `openFlags` (pass O_NOFOLLOW to refuse a symlink:
// "open PATH: is a symbolic link"), read up to end of file but never more
// than `maxBytes`: a larger file fails with "read PATH: larger than N bytes"
// (EFBIG). The file's reported size is only a hint, so a file whose size lies
// (as those of /proc do) is still read whole and still bounded. For user
// files of a known small size: configuration, PID files.
Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes, int openFlags = 0);

// What identifies one version of a file: device, inode, size and modification
// time. Two equal stamps mean "unchanged" for all practical purposes.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of what `st` describes (exists == true).
FileStamp StampOf(const struct stat& st);
// The stamp of `path` (following symlinks); exists == false when it is missing.
Result<FileStamp> StampOf(const std::string& path);
Result<FileStamp> StampOf(int fd, const std::string& path);
// The stamp of `path` itself: a symlink gives its own stamp, never its
// target's. `isRegular` tells whether it is a regular file.
Result<FileStamp> StampOfLink(const std::string& path, bool& isRegular);

// `path` with every symlink along the final component followed, so that
// writing the result replaces the link's target, not the link. A path that is
// not a symlink, or that does not exist, comes back unchanged.
Result<std::string> FollowSymlinks(const std::string& path);

// A replacement for one file, written to a temporary file in the same
// directory and moved over the target by Commit (fsync, rename, fsync of the
// directory): readers see the old content or the new, never a mix. The
// replaced file keeps its mode; a new one gets `newMode` (less the umask).
// A target that exists must be a regular file this process may write
// (checked with the effective IDs, so root writes as it would in place):
// otherwise Create fails as opening it for writing would ("open PATH:
// permission denied"), and nothing is replaced. Destroyed without Commit,
// the temporary file is removed.
class AtomicFile {
 public:
  static Result<AtomicFile> Create(const std::string& target, mode_t newMode);
  ~AtomicFile();
  AtomicFile(AtomicFile&&) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;

  int fd() const { return fd_.get(); }
  Status Write(std::string_view data);
  // Appends `len` bytes of the open file `from` starting at `offset`,
  // copied inside the kernel where it can (see CopyRange).
  Status CopyFrom(int from, uint64_t offset, uint64_t len);
  // Flushes to disk and renames over the target. The stamp of the new file
  // is stored in `stamp` when it is not null.
  Status Commit(FileStamp* stamp = nullptr);

 private:
  AtomicFile(std::string target, std::string temp, UniqueFd fd);
  std::string target_;
  std::string temp_;
  UniqueFd fd_;
  bool done_ = false;
};

// Removes the named temporary files that AtomicFile leaves beside `target`
// (through symlinks) when its writer dies between naming the new content
// and moving it into place. Only call it while holding the lock that every
// writer of `target` holds: then no live writer owns such a file.
void RemoveStaleTemporaries(const std::string& target);

// Replaces the file at `path` (through symlinks) with `data`, atomically.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t newMode);

// Creates `path` holding `data` only if it does not exist yet, atomically: the
// content is written to a temporary file and linked into place, so no reader
// ever sees it half-written. False (and nothing changed) when `path` exists
// (a directory of that name counts). The new file gets `mode` less the
// umask. Errors name `path` ("open PATH: permission denied", "sync PATH:
// ..."), never the temporary file.
Result<bool> CreateFileExclusive(const std::string& path, std::string_view data, mode_t mode);

// How long taking a lock waits for another holder before it gives up.
inline constexpr int kLockWaitMillis = 10000;

// An exclusive flock(2) on a lock file, or on an existing directory (which
// needs no file of its own). Released when destroyed.
//
// The lock file is never reached through a symlink (O_NOFOLLOW: "open PATH:
// is a symbolic link, not a lock file"), must be a regular file ("open PATH:
// not a regular file") with no other hard link, and is created with O_EXCL and `mode`
// when missing, so a planted link can neither aim the lock's bytes at another
// file nor make one appear. Waiting for another holder is bounded by
// `waitMillis`; then "PATH is held by another process (waited N s)".
class FileLock {
 public:
  static Result<FileLock> Exclusive(const std::string& path, mode_t mode = 0600,
                                    int waitMillis = kLockWaitMillis);
  static Result<FileLock> Directory(const std::string& dir, int waitMillis = kLockWaitMillis);
  // The lock when nobody holds it, without waiting: nothing when another
  // process holds it; an error when the file cannot be opened as above.
  static Result<std::optional<FileLock>> TryExclusive(const std::string& path, mode_t mode = 0600);
  FileLock(FileLock&&) noexcept = default;
  ~FileLock();
  // The lock file itself, open for reading and writing (a holder may keep a
  // few bytes of shared state in it).
  int fd() const { return fd_.get(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Replaces the whole content of the lock file `lockFd` with `text` (cut to
// nothing, then written at its start); `path` names it in errors.
Status RewriteLockFile(int lockFd, std::string_view text, const std::string& path);

// Up to `n` bytes of `fd` at `offset` (pread(2), EINTR retried, short reads
// continued): fewer only at end of file. `path` names the file in errors.
Result<size_t> ReadAt(int fd, uint64_t offset, char* buf, size_t n, const std::string& path);

// Copies `len` bytes of `from` at `offset` to `to` at its current position,
// inside the kernel (copy_file_range(2)); where the kernel refuses (another
// file system, an old kernel), through a small buffer instead. Fails when
// `from` ends before `len` bytes. `path` names the target in errors.
Status CopyRange(int from, uint64_t offset, uint64_t len, int to, const std::string& path);

// Appends `data` to `fd` (open with O_APPEND) with one write(2), then
// fsync(2). When either fails, or the write is short ("write PATH: short
// write"), the file is cut back to the size it had before and the error is
// returned: readers never meet half a record. Call it under the lock every
// writer of the file holds, so that the cut takes back nothing but `data`.
Status AppendUndoable(int fd, std::string_view data, const std::string& path);

// The outcome of AppendIfUnchanged.
enum class Appended { kDone, kFileChanged };

// Appends `data` to the regular file at `path` as AppendUndoable does, but
// only while the file still has the stamp `expected`: kFileChanged, nothing
// written, when it has another. `after` gets the file's new stamp. Call it
// under the lock every writer of the file holds.
Result<Appended> AppendIfUnchanged(const std::string& path, std::string_view data, const FileStamp& expected,
                                   FileStamp* after);

// The change counter a lock file holds in its first 8 bytes (0 when it holds
// none): every writer of the guarded file bumps it under the lock, so a
// reader tells at once whether the file changed, however coarse its clock.
uint64_t LockCounter(int lockFd);
// Stores counter + 1 and returns it.
uint64_t BumpLockCounter(int lockFd);
// The counter read without the lock: never through a symlink and never from
// anything but a regular file (0 otherwise).
uint64_t PeekLockCounter(const std::string& lockPath);

// Whether something that is no directory exists at `path` (following
// symlinks).
bool ExistsNotDirectory(const std::string& path);

// Whether this process can create what a writer makes in `dir`: its missing
// directories, then files in it. Tried for real, and undone at once: a
// temporary directory is made in `dir`, or in its nearest existing parent
// when `dir` is missing, and removed (access(2) approves directories such as
// /proc that refuse every new name). Fails with the reason: "cannot make
// /proc/vup: No such file or directory".
Status CheckCanCreateIn(const std::string& dir);

// The directory part of `path` ("." when it has none) and the last component.
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

}  // namespace vup::os
