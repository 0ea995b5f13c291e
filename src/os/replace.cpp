/*
 * Swaps in a file's new content through a temporary file and a rename, and probes whether a shared
 * library loads. A failed write, close or rename goes through one helper that unlinks the
 * temporary file before returning the error.
 */
#include "os/replace.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/fs.hpp"

namespace vup::os {

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = DirName(path);
  const std::string base = BaseName(path);
  std::string tmp;
  UniqueFd fd;
  // A name already taken gives EEXIST and the next number is tried, 100 at most; other errors
  // except EINTR end the search.
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmp = dir + "/." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    const int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (raw >= 0) {
      fd.reset(raw);
    } else if (errno != EEXIST && errno != EINTR) {
      return Fail(ErrnoError("open " + tmp, errno));
    }
  }
  if (!fd) return Fail(ErrnoError("open " + tmp, EEXIST));
  auto undo = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto wrote = WriteAll(fd.get(), data, tmp); !wrote) return undo(wrote.error());
  // release() gives up ownership first, so the UniqueFd does not close the descriptor a second
  // time.
  if (::close(fd.release()) != 0) return undo(ErrnoError("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return undo(ErrnoError("rename " + tmp + " " + path, errno));
  return {};
}

bool LibraryLoadable(const std::string& name) {
  void* h = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (h == nullptr) return false;
  ::dlclose(h);
  return true;
}

}  // namespace vup::os
