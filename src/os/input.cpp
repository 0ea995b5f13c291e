#include "os/input.hpp"

#include <unistd.h>

#include <cerrno>

namespace vup::os {

Result<BoundedInput> ReadBounded(int fd, size_t maxBytes, const std::string& what) {
  BoundedInput in;
  char buf[1 << 16];
  for (;;) {
    // One byte past the bound tells a stream of exactly maxBytes from a longer one.
    const size_t room = maxBytes + 1 - in.data.size();
    const ssize_t n = ::read(fd, buf, room < sizeof buf ? room : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read " + what, errno));
    if (n == 0) return in;
    in.data.append(buf, static_cast<size_t>(n));
    if (in.data.size() > maxBytes) {
      in.data.resize(maxBytes);
      in.over = true;
      return in;
    }
  }
}

}  // namespace vup::os
