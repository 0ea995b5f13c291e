/*
 * Passes a regular file to a callback piece by piece, ending at end of file, on a read error or
 * when the callback returns false.
 */
#include "os/chunks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "os/fs.hpp"

namespace vup::os {

Status ReadInChunks(const std::string& path, size_t chunk,
                    const std::function<bool(std::string_view)>& visit) {
  auto fd = OpenRegularFile(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  // A chunk of 0 becomes 1: a read into an empty buffer returns 0, which would look like end of
  // file.
  std::vector<char> buf(chunk == 0 ? 1 : chunk);
  while (true) {
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path, errno));
    }
    if (n == 0) return {};
    if (!visit(std::string_view(buf.data(), static_cast<size_t>(n)))) return {};
  }
}

}  // namespace vup::os
