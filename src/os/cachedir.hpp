// A directory of this user's own for cache files (the history's index): files
// there are only ever a faster way to what another file holds, so anything
// found in it that is not plainly this user's own regular file is refused,
// and every write is a whole new file renamed into place.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "os/fs.hpp"

namespace vup::os {

// What tells one version of a file from another, in more detail than
// FileStamp: the inode's change time moves with every write, also one that
// puts the modification time back (touch -r).
struct FileDetail {
  FileStamp stamp;
  int64_t ctimeSec = 0;
  int64_t ctimeNsec = 0;
  bool operator==(const FileDetail&) const = default;
};
Result<FileDetail> DetailOf(int fd, const std::string& path);

class CacheDir {
 public:
  // Opens the directory `path` (absolute), creating it and its missing
  // parents with mode 0700. Refuses a symlink in its place, anything but a
  // directory, a directory another user owns, and one that group or others
  // may write.
  static Result<CacheDir> Open(const std::string& path);

  const std::string& Path() const { return path_; }

  // The content of `name` in the directory, when it is a regular file this
  // user owns with no other hard link, not reached through a symlink, of at
  // most `maxBytes` (larger fails with EFBIG, unread). A missing file fails
  // with ENOENT.
  Result<std::string> Read(const std::string& name, size_t maxBytes, FileStamp* stamp = nullptr) const;

  // `name` opened for reading as Read accepts it, for reads of parts of it
  // (ReadAt); `stamp` gets its stamp.
  Result<UniqueFd> OpenForReading(const std::string& name, FileStamp& stamp) const;

  // Appends `data` to `name` with one write, only while it is a regular
  // file this user owns with one link and the stamp `expected` has its
  // device, inode and size: false, nothing written, otherwise. `after` gets
  // its new stamp. Not flushed.
  Result<bool> AppendIf(const std::string& name, std::string_view data, const FileStamp& expected,
                        FileStamp* after) const;

  // Replaces `name` with `data`: a new file of mode 0600 (O_EXCL, never
  // through a symlink), renamed over whatever stands there. Not flushed: a
  // cache a crash may lose.
  Status Replace(const std::string& name, std::string_view data, FileStamp* stamp = nullptr) const;
  // The same with the content given in pieces, written one after another.
  Status Replace(const std::string& name, const std::vector<std::string_view>& pieces,
                 FileStamp* stamp = nullptr) const;

  // Removes `name` (a missing one is fine).
  void Remove(const std::string& name) const;

 private:
  CacheDir(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

}  // namespace vup::os
