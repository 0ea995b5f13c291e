#include "os/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>

namespace vup::os {

// Ownership moves: `o` is left with -1, and the descriptor held here before is closed.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// `fd` must not be the descriptor already held, which would be closed and then kept.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  return UniqueFd(fd);
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + path, errno));
    }
    // A write may accept only part of the data; the accepted bytes are cut from the front and the
    // loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Appends to what `out` already holds. The size from fstat is only a hint for the first
// reservation: reading goes on until read returns 0, so pipes and growing files work too. On an
// error `out` keeps the bytes read before it.
Status ReadAll(int fd, std::string& out, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(out.size() + static_cast<size_t>(st.st_size) + 1);
  }
  for (;;) {
    // With a capacity of 100000 and 98000 bytes used, 2000 are free, so the capacity grows to at
    // least 265536.
    if (out.capacity() - out.size() < 4096) out.reserve(out.capacity() * 2 + 65536);
    const size_t old = out.size();
    const size_t room = out.capacity() - old;
    // resize_and_overwrite would avoid zero-filling; the copy is cheap next
    // to the read itself.
    out.resize(old + room);
    const ssize_t n = ::read(fd, out.data() + old, room);
    if (n < 0) {
      // Drops the zero-filled tail, so a retry after a signal reads into the same place.
      out.resize(old);
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path, errno));
    }
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) return {};
  }
}

// O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
// terminal from becoming the controlling one. The type is checked on the open descriptor, so
// replacing the path in between cannot get around the check.
Result<UniqueFd> OpenRegularFile(const std::string& path, int flags) {
  auto fd = OpenFile(path, flags | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    // Without O_NOFOLLOW, ELOOP means too many links on the way, so the ordinary error text stays.
    if (fd.error().Code() == ELOOP && (flags & O_NOFOLLOW))
      return Fail(Error("open " + path + ": is a symbolic link"));
    return Fail(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return Fail(ErrnoError("read " + path, EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return Fail(Error("open " + path + ": not a regular file", EINVAL));
  }
  return std::move(*fd);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes, int openFlags) {
  auto fd = OpenRegularFile(path, O_RDONLY | openFlags);
  if (!fd) return Fail(fd.error());
  std::string out;
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) {
    out.reserve(std::min(static_cast<size_t>(st.st_size), maxBytes) + 1);
  }
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd->get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path, errno));
    }
    if (n == 0) return out;
    // The limit applies to the bytes really read, so a file that grows after fstat is still
    // caught. With maxBytes 20000 and a file of 20001 bytes, 16384 are kept first, then 3617 more
    // would make 20001 and the call fails; exactly 20000 bytes pass.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      return Fail(Error("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes", EFBIG));
    }
    out.append(chunk, static_cast<size_t>(n));
  }
}

// Has no size limit and no check of the file type: a pipe is read until its writers close it.
Result<std::string> ReadWholeFile(const std::string& path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  std::string out;
  if (auto st = ReadAll(fd->get(), out, path); !st) return Fail(st.error());
  return out;
}

namespace {

// Gives twelve hex digits for six bytes; the byte 0xA7 becomes "a7".
std::string randomSuffix() {
  unsigned char b[6];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No random source: the pid and a counter still make clashes unlikely,
      // and O_EXCL rules them out.
      static unsigned counter = 0;
      const unsigned v = static_cast<unsigned>(::getpid()) * 2654435761u + counter++;
      // The shifts run from 0 to 25, so the six bytes are overlapping windows of the 32-bit value.
      // They overwrite what getrandom had already filled in.
      for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<unsigned char>(v >> (i * 5));
      break;
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 0xF]);
  }
  return s;
}

// Creates a fresh temporary file beside `target`.
Result<std::pair<std::string, UniqueFd>> createTemp(const std::string& target, mode_t mode) {
  const std::string dir = DirName(target);
  const std::string base = BaseName(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = dir + "/." + base + ".tmp-" + randomSuffix();
    auto fd = OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd) return std::make_pair(std::move(temp), std::move(*fd));
    // A name clash is retried with a new suffix, up to 100 times; another error would only repeat
    // itself and ends the loop.
    if (fd.error().Code() != EEXIST) return Fail(fd.error());
  }
  return Fail(Error("open " + target + ": cannot create a temporary file"));
}

// A new or renamed directory entry is sure to survive a crash only once the directory itself is
// synced. Failures go unreported.
void syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

FileStamp StampOf(const struct stat& st) {
  FileStamp s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeSec = st.st_mtim.tv_sec;
  s.mtimeNsec = st.st_mtim.tv_nsec;
  return s;
}

Result<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileStamp{};
    return Fail(ErrnoError("stat " + path, errno));
  }
  return StampOf(st);
}

Result<FileStamp> StampOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  return StampOf(st);
}

Result<FileStamp> StampOfLink(const std::string& path, bool& isRegular) {
  struct stat st {};
  isRegular = false;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileStamp{};
    return Fail(ErrnoError("stat " + path, errno));
  }
  isRegular = S_ISREG(st.st_mode);
  return StampOf(st);
}

// "a/b" gives "a", "/x" gives "/" and "x" gives ".". A trailing slash counts as a separator:
// "/a/b/" gives "/a/b", and BaseName gives an empty string for it.
std::string DirName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status CheckCanCreateIn(const std::string& dir) {
  // The nearest existing directory on the way up; what is missing below it
  // is what a writer would make.
  std::string existing = dir.empty() ? "." : dir;
  std::string missing;
  for (int depth = 0;; ++depth) {
    struct stat st;
    if (::stat(existing.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(Error(existing + " is not a directory", ENOTDIR));
      break;
    }
    // ENOTDIR: a file stands somewhere on the way up; found there.
    if ((errno != ENOENT && errno != ENOTDIR) || existing == "/" || existing == "." || depth > 4096) {
      return Fail(ErrnoError("cannot make " + dir, errno));
    }
    missing = existing;
    existing = DirName(existing);
  }
  std::string probe = existing + "/.vup-probe-XXXXXX";
  if (::mkdtemp(probe.data()) == nullptr) {
    const int err = errno;
    return Fail(
        ErrnoError(missing.empty() ? "cannot create files in " + dir : "cannot make " + missing, err));
  }
  ::rmdir(probe.c_str());
  return {};
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows the links of the last path component one by one and accepts a missing end, so a dangling
// link yields the path where the file would be created. The limit of 40 hops also ends a cycle of
// links.
Result<std::string> FollowSymlinks(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;
      return Fail(ErrnoError("lstat " + cur, errno));
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(cur.c_str(), buf, sizeof buf);
    if (n < 0) return Fail(ErrnoError("readlink " + cur, errno));
    // readlink writes no terminating zero, so the length comes from n.
    std::string link(buf, static_cast<size_t>(n));
    // Relative link text counts from the directory of the link: "/etc/a" pointing to "b/c" becomes
    // "/etc/b/c".
    cur = (!link.empty() && link[0] == '/') ? link : DirName(cur) + "/" + link;
  }
  return Fail(ErrnoError("open " + path, ELOOP));
}

// An empty `temp` marks an unnamed file. Write, Commit and the destructor go by this, and Commit
// fills temp_ in once the file has a name.
AtomicFile::AtomicFile(std::string target, std::string temp, UniqueFd fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)) {}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : target_(std::move(o.target_)), temp_(std::move(o.temp_)), fd_(std::move(o.fd_)), done_(o.done_) {
  // Keeps the destructor of the moved-from object from cleaning up a file that now belongs to this
  // one.
  o.done_ = true;
}

// An unnamed file vanishes when its descriptor is closed; a named one has to be unlinked as well.
AtomicFile::~AtomicFile() {
  if (!done_) {
    fd_.reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
}

// Symlinks are resolved first, so a link at `target` survives and the file behind it is replaced.
// The temporary file must be in that file's directory, because rename cannot cross file systems.
Result<AtomicFile> AtomicFile::Create(const std::string& target, mode_t newMode) {
  auto real = FollowSymlinks(target);
  if (!real) return Fail(real.error());
  // An unnamed file first: a writer killed before Commit leaves nothing
  // behind. Where the file system cannot make one, a named temporary file.
  const int unnamed = ::open(DirName(*real).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, newMode);
  std::optional<AtomicFile> made;
  if (unnamed >= 0) {
    made.emplace(AtomicFile(*real, std::string(), UniqueFd(unnamed)));
  } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    auto temp = createTemp(*real, newMode);
    if (!temp) return Fail(temp.error());
    made.emplace(AtomicFile(*real, std::move(temp->first), std::move(temp->second)));
  } else {
    return Fail(ErrnoError("open " + DirName(*real), errno));
  }
  AtomicFile f(std::move(*made));
  struct stat st {};
  // An existing target passes its permission bits on to the replacement, and fchmod ignores the
  // umask. Without a target the mode stays as open made it from newMode.
  if (::stat(real->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(ErrnoError("open " + target, EISDIR));
    if (!S_ISREG(st.st_mode)) return Fail(Error("open " + target + ": not a regular file"));
    // Replacing needs only the directory's permission; the file's own is
    // honoured as writing it in place would.
    if (::faccessat(AT_FDCWD, real->c_str(), W_OK, AT_EACCESS) != 0)
      return Fail(ErrnoError("open " + target, errno));
    ::fchmod(f.fd(), st.st_mode & 07777);
  }
  return f;
}

Status AtomicFile::Write(std::string_view data) {
  return WriteAll(fd_.get(), data, temp_.empty() ? target_ : temp_);
}

// The data is synced before the rename, so that after a crash the target's name does not stand on
// contents that were not yet written out.
Status AtomicFile::Commit(FileStamp* stamp) {
  const std::string& what = temp_.empty() ? target_ : temp_;
  if (::fsync(fd_.get()) != 0) return Fail(ErrnoError("sync " + what, errno));
  // Taken while the descriptor is still open. The link and rename below change neither inode, size
  // nor modification time, so the stamp also fits the committed target.
  if (stamp != nullptr) {
    auto s = StampOf(fd_.get(), what);
    if (!s) return Fail(s.error());
    *stamp = *s;
  }
  if (temp_.empty()) {
    // Name the unnamed file only now, right before it replaces the target.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    // linkat cannot replace an existing name, so the file first gets a temporary one, which rename
    // then moves over the target. A clash draws a new suffix.
    for (int attempt = 0;; ++attempt) {
      std::string name = DirName(target_) + "/." + BaseName(target_) + ".tmp-" + randomSuffix();
      // AT_SYMLINK_FOLLOW makes linkat go through the /proc link to the open file instead of
      // linking the /proc entry.
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp_ = std::move(name);
        break;
      }
      if (errno != EEXIST || attempt >= 100) return Fail(ErrnoError("link " + target_, errno));
    }
  }
  fd_.reset();
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    // Saved because unlink may change errno.
    const int err = errno;
    ::unlink(temp_.c_str());
    // The temporary name is already dealt with here, so the destructor has nothing left to do.
    done_ = true;
    return Fail(ErrnoError("rename " + temp_ + " " + target_, err));
  }
  done_ = true;
  syncDir(DirName(target_));
  return {};
}

// Resolves links as Create does, so both work in the same directory, and the prefix must match the
// names that createTemp and Commit build. Age is not looked at: the temporary file of a writer
// still at work would go too, so the caller must keep other writers of the target out meanwhile.
void RemoveStaleTemporaries(const std::string& target) {
  auto real = FollowSymlinks(target);
  if (!real) return;
  const std::string prefix = "." + BaseName(*real) + ".tmp-";
  const std::string dir = DirName(*real);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(prefix)) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t newMode) {
  auto f = AtomicFile::Create(path, newMode);
  if (!f) return Fail(f.error());
  // Returning here destroys `f`, which discards the temporary file and leaves the target
  // untouched.
  if (auto st = f->Write(data); !st) return st;
  return f->Commit();
}

// The data is complete and synced under a temporary name before link gives it the final one, so
// `path` appears whole or not at all. link refuses an existing name: false means that `path` was
// already there and was left alone.
Result<bool> CreateFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  // Errors name `path`: the temporary file is nothing the user knows of.
  auto temp = createTemp(path, mode);
  if (!temp) {
    const int err = temp.error().Code();
    return Fail(err != 0 ? ErrnoError("open " + path, err) : temp.error());
  }
  auto [name, fd] = std::move(*temp);
  // Removes the temporary name on success too, when `path` is a second name of the same file.
  // Declared after `name`, it is destroyed before it.
  struct Remove {
    const std::string& n;
    ~Remove() { ::unlink(n.c_str()); }
  } remove{name};
  if (auto st = WriteAll(fd.get(), data, path); !st) return Fail(st.error());
  if (::fsync(fd.get()) != 0) return Fail(ErrnoError("sync " + path, errno));
  // Closed by hand because close can report a failed write; release gives up ownership first, so
  // the descriptor is not closed twice.
  if (::close(fd.release()) != 0) return Fail(ErrnoError("close " + path, errno));
  if (::link(name.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return Fail(ErrnoError("open " + path, errno));
  }
  syncDir(DirName(path));
  return true;
}

namespace {

// Takes the Result of an open, so that a failed open passes straight through. flock has no time
// limit of its own, hence the non-blocking tries with pauses; a waitMillis of 0 means one try.
Result<UniqueFd> lockOpened(Result<UniqueFd> fd, const std::string& path, int waitMillis) {
  if (!fd) return Fail(fd.error());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMillis);
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(ErrnoError("lock " + path, errno));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // Rounded to the nearest second: 1500 reads "2 s", while 400 rounds to 0 and reads "400 ms".
      const int secs = (waitMillis + 500) / 1000;
      const std::string waited = secs > 0 ? std::to_string(secs) + " s" : std::to_string(waitMillis) + " ms";
      return Fail(Error(path + " is held by another process (waited " + waited + ")"));
    }
    // The last pause is cut to end at the deadline, after which the lock is tried once more.
    // Pauses run 1, 2, 4, 8, 16, 32 and then 50 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return std::move(*fd);
}

// The lock file at `path`, opened without following a symlink and created
// exclusively when missing.
Result<UniqueFd> openLockFile(const std::string& path, mode_t mode) {
  // Another process may create the file between the two opens, giving EEXIST, and the next pass
  // then opens that file.
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto fd = OpenFile(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd && fd.error().Code() == ENOENT) {
      fd = OpenFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
      if (!fd && fd.error().Code() == EEXIST) continue;  // made by another process meanwhile
    }
    if (!fd) {
      if (fd.error().Code() == ELOOP)
        return Fail(Error("open " + path + ": is a symbolic link, not a lock file"));
      return Fail(fd.error());
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
    if (!S_ISREG(st.st_mode)) return Fail(Error("open " + path + ": not a regular file"));
    // BumpLockCounter writes into the lock file, so a file with a second name elsewhere would be
    // changed there too.
    if (st.st_nlink != 1) return Fail(Error("open " + path + ": has other hard links, not a lock file"));
    return std::move(*fd);
  }
  return Fail(Error("open " + path + ": keeps appearing and vanishing"));
}

}  // namespace

Result<FileLock> FileLock::Exclusive(const std::string& path, mode_t mode, int waitMillis) {
  auto fd = lockOpened(openLockFile(path, mode), path, waitMillis);
  if (!fd) return Fail(fd.error());
  return FileLock(std::move(*fd));
}

// Locks the directory itself, which needs no lock file; flock accepts a descriptor opened for
// reading.
Result<FileLock> FileLock::Directory(const std::string& dir, int waitMillis) {
  auto fd = lockOpened(OpenFile(dir, O_RDONLY | O_DIRECTORY), dir, waitMillis);
  if (!fd) return Fail(fd.error());
  return FileLock(std::move(*fd));
}

Result<std::optional<FileLock>> FileLock::TryExclusive(const std::string& path, mode_t mode) {
  auto fd = openLockFile(path, mode);
  if (!fd) return Fail(fd.error());
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return Fail(ErrnoError("lock " + path, errno));
  }
  return std::optional<FileLock>(FileLock(std::move(*fd)));
}

Status RewriteLockFile(int lockFd, std::string_view text, const std::string& path) {
  if (::ftruncate(lockFd, 0) != 0) return Fail(ErrnoError("truncate " + path, errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(lockFd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(ErrnoError("write " + path, n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  return {};
}

// Unlocking explicitly frees the lock at once, even if a forked child still holds a copy of the
// descriptor, which closing alone would not do.
FileLock::~FileLock() {
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

}  // namespace vup::os

namespace vup::os {

Status AtomicFile::CopyFrom(int from, uint64_t offset, uint64_t len) {
  return CopyRange(from, offset, len, fd_.get(), temp_.empty() ? target_ : temp_);
}

// pread leaves the descriptor's file position alone. A result below `n` means the file ended there
// and is not an error.
Result<size_t> ReadAt(int fd, uint64_t offset, char* buf, size_t n, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Writes at the current position of `to` but reads by explicit offset, so the position of `from`
// does not move. `offset` and `len` advance together, which lets the buffered loop go on exactly
// where the kernel copy stopped.
Status CopyRange(int from, uint64_t offset, uint64_t len, int to, const std::string& path) {
  const auto truncated = [&] {
    return Fail(Error("read " + path + ": the file ended before the range copied"));
  };
  bool inKernel = true;
  while (len > 0 && inKernel) {
    // A fresh copy for each call, since copy_file_range advances it itself.
    loff_t in = static_cast<loff_t>(offset);
    const ssize_t n =
        ::copy_file_range(from, &in, to, nullptr, static_cast<size_t>(std::min<uint64_t>(len, 1u << 30)), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // These say that the kernel cannot copy between these two descriptors, such as EXDEV for two
      // file systems or EBADF for a destination opened with O_APPEND. Plain reads and writes may
      // still work, and a real fault shows up again there.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF ||
          errno == EPERM) {
        inKernel = false;
        break;
      }
      return Fail(ErrnoError("write " + path, errno));
    }
    // Zero bytes with some still owed means the source has ended; trying again would loop forever.
    if (n == 0) return truncated();
    offset += static_cast<uint64_t>(n);
    len -= static_cast<uint64_t>(n);
  }
  if (len == 0) return {};
  constexpr size_t kBuffer = size_t{256} << 10;
  std::unique_ptr<char[]> buf(new char[std::min<uint64_t>(len, kBuffer)]);
  while (len > 0) {
    // A rest of 600 KiB goes over in pieces of 256, 256 and 88 KiB.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(len, kBuffer));
    auto got = ReadAt(from, offset, buf.get(), want, path);
    if (!got) return Fail(got.error());
    if (*got == 0) return truncated();
    if (auto st = WriteAll(to, std::string_view(buf.get(), *got), path); !st) return st;
    offset += *got;
    len -= *got;
  }
  return {};
}

// Makes one write, and on a failed or short write or a failed sync cuts the file back to its old
// size. The caller must keep other writers out: bytes they append after the fstat would be cut off
// with the rest. `fd` must write at the end of the file.
Status AppendUndoable(int fd, std::string_view data, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  const off_t before = st.st_size;
  // The Error is built before ftruncate runs, so a changed errno cannot alter the one reported.
  const auto undo = [&](const Error& e) -> Status {
    while (::ftruncate(fd, before) != 0 && errno == EINTR) {
    }
    return Fail(e);
  };
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return undo(ErrnoError("write " + path, errno));
  if (static_cast<size_t>(n) != data.size()) return undo(Error("write " + path + ": short write", ENOSPC));
  if (::fsync(fd) != 0) return undo(ErrnoError("sync " + path, errno));
  return {};
}

// Without O_CREAT a missing file is an error, not kFileChanged. The stamp comes from the
// descriptor written to, so check and append concern the same file even if `path` is replaced
// meanwhile. `after` receives the stamp that includes the new data, fit to be the next call's
// `expected`.
Result<Appended> AppendIfUnchanged(const std::string& path, std::string_view data, const FileStamp& expected,
                                   FileStamp* after) {
  auto fd = OpenRegularFile(path, O_WRONLY | O_APPEND);
  if (!fd) return Fail(fd.error());
  auto before = StampOf(fd->get(), path);
  if (!before) return Fail(before.error());
  if (*before != expected) return Appended::kFileChanged;
  // A kill in the middle of the write leaves a cut line, which the
  // history's readers recognise.
  if (auto wrote = AppendUndoable(fd->get(), data, path); !wrote) return Fail(wrote.error());
  auto now = StampOf(fd->get(), path);
  if (!now) return Fail(now.error());
  if (after != nullptr) *after = *now;
  return Appended::kDone;
}

// The counter is the first eight bytes of the file in the machine's byte order. A new, empty lock
// file is too short and reads as 0.
uint64_t LockCounter(int lockFd) {
  uint64_t g = 0;
  if (::pread(lockFd, &g, sizeof g, 0) != static_cast<ssize_t>(sizeof g)) return 0;
  return g;
}

// Reading and writing are two steps, so the caller must hold the lock, or two processes could
// arrive at the same number. The new value is returned even if storing it fails.
uint64_t BumpLockCounter(int lockFd) {
  const uint64_t g = LockCounter(lockFd) + 1;
  (void)!::pwrite(lockFd, &g, sizeof g, 0);
  return g;
}

// Follows symlinks; a missing path and a failed stat both give false.
bool ExistsNotDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Takes no lock, so the value may be out of date on return. A lock file that is missing, a symlink
// or cannot be opened gives 0, the same as one never bumped.
uint64_t PeekLockCounter(const std::string& lockPath) {
  auto fd = OpenRegularFile(lockPath, O_RDONLY | O_NOFOLLOW);
  return fd ? LockCounter(fd->get()) : 0;
}

}  // namespace vup::os
