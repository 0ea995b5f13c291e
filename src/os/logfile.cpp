/*
 * Wraps the system calls behind logs kept in a folder. Failures come back as errors naming the
 * path, except that HostName returns an empty string. The functions share no state and need no
 * order of calls. OpenAppendLog opens first and checks the descriptor afterwards, so the file it
 * checked is the one the caller appends to.
 */
#include "os/logfile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

namespace vup::os {

Result<UniqueFd> OpenAppendLog(const std::string& path, mode_t mode) {
  auto fd = OpenFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
  if (!fd) {
    if (fd.error().Code() == ELOOP) return Fail(Error("open " + path + ": is a symbolic link"));
    // A FIFO without a reader refuses a non-blocking open for writing.
    if (fd.error().Code() == ENXIO) return Fail(Error("open " + path + ": not a regular file", EINVAL));
    return Fail(fd.error());
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("open " + path + ": not a regular file", EINVAL));
  // A count of 0 is refused too: the name was removed between the open and this check.
  if (st.st_nlink != 1) return Fail(Error("open " + path + ": has another hard link", EINVAL));
  return fd;
}

Result<std::vector<std::string>> ListDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(ErrnoError("open " + dir, errno));
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(ErrnoError("read " + dir, err));
  return names;
}

Status CheckWritableDirectory(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Fail(ErrnoError(dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error(dir + " is not a directory", ENOTDIR));
  // Creating an entry needs both write and search permission; AT_EACCESS tests the effective IDs,
  // not the real ones.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return Fail(ErrnoError(dir, errno));
  }
  return {};
}

std::string HostName() {
  struct utsname u;
  if (::uname(&u) != 0) return {};
  return u.nodename;
}

}  // namespace vup::os
