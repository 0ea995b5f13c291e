/*
 * Fills a buffer with random bytes from the kernel, turning to the device when the system call
 * fails.
 */
#include "os/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace vup::os {

void RandomBytes(unsigned char* b, size_t n) {
  size_t got = 0;
  while (got < n) {
    // Fewer bytes than asked for may arrive, so the next call goes on at b + got; an interrupted
    // call is repeated.
    const ssize_t r = ::getrandom(b + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // getrandom(2) only fails without kernel support; fall back to the device.
      const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        while (got < n) {
          const ssize_t k = ::read(fd, b + got, n - got);
          if (k <= 0) break;
          got += static_cast<size_t>(k);
        }
        ::close(fd);
      }
      return;
    }
    got += static_cast<size_t>(r);
  }
}

}  // namespace vup::os
