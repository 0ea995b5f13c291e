// Files: an owning descriptor, whole-file reads and writes, atomic replace,
// exclusive creation and advisory locks. Every descriptor opened here is
// close-on-exec. Errors read like "open PATH: permission denied".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vup::platform {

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

// The bytes of an open file, read at once: a regular file is mapped into
// memory (no copy), anything else read into a buffer. A mapping shows the file
// as it is: whoever truncates the file in place while it is mapped makes
// later access fault, so holders re-check the file before relying on old
// bytes (vup's own writers never truncate in place). Move-only.
class FileBytes {
 public:
  FileBytes() = default;
  ~FileBytes() { reset(); }
  FileBytes(FileBytes&& o) noexcept { *this = std::move(o); }
  FileBytes& operator=(FileBytes&& o) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  // Reads the whole file behind `fd`; `path` names it in errors.
  static Result<FileBytes> Read(int fd, const std::string& path);

  const char* get() const { return data_; }
  size_t size() const { return size_; }
  void reset();

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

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

// The stamp of `path` (following symlinks); exists == false when it is missing.
Result<FileStamp> StampOf(const std::string& path);
Result<FileStamp> StampOf(int fd, const std::string& path);

// `path` with every symlink along the final component followed, so that
// writing the result replaces the link's target, not the link. A path that is
// not a symlink, or that does not exist, comes back unchanged.
Result<std::string> FollowSymlinks(const std::string& path);

// A replacement for one file, written to a temporary file in the same
// directory and moved over the target by Commit (fsync, rename, fsync of the
// directory): readers see the old content or the new, never a mix. The
// replaced file keeps its mode; a new one gets `newMode` (less the umask).
// Destroyed without Commit, the temporary file is removed.
class AtomicFile {
 public:
  static Result<AtomicFile> Create(const std::string& target, mode_t newMode);
  ~AtomicFile();
  AtomicFile(AtomicFile&&) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;

  int fd() const { return fd_.get(); }
  Status Write(std::string_view data);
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
// ever sees it half-written. False (and nothing changed) when `path` exists.
Result<bool> CreateFileExclusive(const std::string& path, std::string_view data, mode_t mode);

// An exclusive flock(2) on a lock file, created with `mode` when missing, or
// on an existing directory (which needs no file of its own). Released when
// destroyed.
class FileLock {
 public:
  static Result<FileLock> Exclusive(const std::string& path, mode_t mode = 0600);
  static Result<FileLock> Directory(const std::string& dir);
  FileLock(FileLock&&) noexcept = default;
  ~FileLock();
  // The lock file itself, open for reading and writing (a holder may keep a
  // few bytes of shared state in it).
  int fd() const { return fd_.get(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The directory part of `path` ("." when it has none) and the last component.
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

}  // namespace vup::platform
