/*
 * Loops over write(2) until the text is gone or an error other than EINTR drops the rest; fatal
 * does this before _exit.
 */
#include "os/output.hpp"

#include <unistd.h>

#include <cerrno>

namespace vup {

void say(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void fatal(std::string_view text) {
  say(2, text);
  ::_exit(1);
}

}  // namespace vup
