/*
 * Cleans and joins paths as text and creates directory chains. CleanPath never looks at the disk,
 * so "link/.." becomes "." even when link is a symbolic link; only MkdirAll touches the file
 * system.
 */
#include "config/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace vup::config {

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + "/" + b);
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // "a/../../b" gives "../b": with no element left to remove, a relative path keeps the "..",
      // while a rooted one drops it, so "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(std::move(elem));
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

Status MkdirAll(const std::string& dir, unsigned mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // stat succeeded and left no errno to report, so the code is given here.
    return Fail(ErrnoError("mkdir " + dir, ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  // mkdir makes one level only, so the parent comes first; slash > 0 ends the recursion below "/".
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(dir.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno.
    int err = errno;
    // Lost a race with another process creating it: fine when it is a directory.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir " + dir, err));
  }
  return {};
}

}  // namespace vup::config
