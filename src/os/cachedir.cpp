#include "os/cachedir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vup::os {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

Status makeDirs(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) return {};
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeDirs(dir.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + dir, errno));
  return {};
}

}  // namespace

Result<FileDetail> DetailOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  FileDetail d;
  d.stamp.exists = true;
  d.stamp.dev = st.st_dev;
  d.stamp.ino = st.st_ino;
  d.stamp.size = st.st_size;
  d.stamp.mtimeSec = st.st_mtim.tv_sec;
  d.stamp.mtimeNsec = st.st_mtim.tv_nsec;
  d.ctimeSec = st.st_ctim.tv_sec;
  d.ctimeNsec = st.st_ctim.tv_nsec;
  return d;
}

Result<CacheDir> CacheDir::Open(const std::string& path) {
  if (path.empty() || path[0] != '/')
    return Fail(Error("cache directory " + path + ": not an absolute path"));
  if (auto made = makeDirs(path); !made) return Fail(made.error());
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  UniqueFd dir(fd);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (st.st_uid != ::geteuid()) return Fail(Error("cache directory " + path + ": owned by another user"));
  if ((st.st_mode & 022) != 0) {
    return Fail(Error("cache directory " + path + ": group or others may write it"));
  }
  return CacheDir(path, std::move(dir));
}

namespace {

// Opens `name` in `dir` as Read and AppendIf accept it.
Result<UniqueFd> openOwn(int dir, const std::string& full, const std::string& name, int flags,
                         struct stat& st) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open " + full, errno));
  UniqueFd file(fd);
  if (::fstat(file.get(), &st) != 0) return Fail(ErrnoError("stat " + full, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("open " + full + ": not a regular file", EINVAL));
  if (st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return Fail(Error("open " + full + ": not this user's own file", EPERM));
  }
  return file;
}

}  // namespace

Result<UniqueFd> CacheDir::OpenForReading(const std::string& name, FileStamp& stamp) const {
  struct stat st {};
  auto file = openOwn(fd_.get(), path_ + "/" + name, name, O_RDONLY, st);
  if (!file) return Fail(file.error());
  stamp = StampOf(st);
  return file;
}

Result<bool> CacheDir::AppendIf(const std::string& name, std::string_view data, const FileStamp& expected,
                                FileStamp* after) const {
  const std::string full = path_ + "/" + name;
  struct stat st {};
  auto file = openOwn(fd_.get(), full, name, O_WRONLY | O_APPEND, st);
  if (!file) return Fail(file.error());
  const FileStamp now = StampOf(st);
  if (now.dev != expected.dev || now.ino != expected.ino || now.size != expected.size) return false;
  const ssize_t n = ::write(file->get(), data.data(), data.size());
  if (n != static_cast<ssize_t>(data.size())) {
    const int err = n < 0 ? errno : EIO;
    // A record cut short is what a reader passes over; the size is put back
    // when it can be.
    if (::ftruncate(file->get(), now.size) != 0) return Fail(ErrnoError("write " + full, err));
    return Fail(ErrnoError("write " + full, err));
  }
  if (after) {
    if (::fstat(file->get(), &st) != 0) return Fail(ErrnoError("stat " + full, errno));
    *after = StampOf(st);
  }
  return true;
}

Result<std::string> CacheDir::Read(const std::string& name, size_t maxBytes, FileStamp* stamp) const {
  const std::string full = path_ + "/" + name;
  struct stat st {};
  auto opened = openOwn(fd_.get(), full, name, O_RDONLY, st);
  if (!opened) return Fail(opened.error());
  UniqueFd file = std::move(*opened);
  if (stamp) *stamp = StampOf(st);
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    return Fail(Error("read " + full + ": larger than " + std::to_string(maxBytes) + " bytes", EFBIG));
  }
  std::string out;
  Status failed;
  // A file that grew meanwhile is read only as far as it was; one that
  // shrank reads short, which the format's own checks refuse.
  out.resize_and_overwrite(static_cast<size_t>(st.st_size), [&](char* buf, size_t n) -> size_t {
    auto got = ReadAt(file.get(), 0, buf, n, full);
    if (!got) {
      failed = Fail(got.error());
      return 0;
    }
    return *got;
  });
  if (!failed) return Fail(failed.error());
  if (stamp) stamp->size = static_cast<off_t>(out.size());
  return out;
}

Status CacheDir::Replace(const std::string& name, std::string_view data, FileStamp* stamp) const {
  return Replace(name, std::vector<std::string_view>{data}, stamp);
}

Status CacheDir::Replace(const std::string& name, const std::vector<std::string_view>& pieces,
                         FileStamp* stamp) const {
  const std::string temp = "." + name + ".tmp." + std::to_string(::getpid());
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    do {
      fd = ::openat(fd_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    } while (fd < 0 && errno == EINTR);
    // Left by a process of this number that was killed while it wrote.
    if (fd < 0 && errno == EEXIST) ::unlinkat(fd_.get(), temp.c_str(), 0);
  }
  if (fd < 0) return Fail(ErrnoError("open " + path_ + "/" + temp, errno));
  UniqueFd file(fd);
  const auto undo = [&](Error e) {
    ::unlinkat(fd_.get(), temp.c_str(), 0);
    return Fail(std::move(e));
  };
  for (const std::string_view data : pieces) {
    if (auto st = WriteAll(file.get(), data, path_ + "/" + temp); !st) return undo(st.error());
  }
  if (stamp) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return undo(ErrnoError("stat " + path_ + "/" + temp, errno));
    *stamp = StampOf(st);
  }
  if (::renameat(fd_.get(), temp.c_str(), fd_.get(), name.c_str()) != 0) {
    return undo(ErrnoError("rename " + path_ + "/" + name, errno));
  }
  return {};
}

void CacheDir::Remove(const std::string& name) const { ::unlinkat(fd_.get(), name.c_str(), 0); }

}  // namespace vup::os
