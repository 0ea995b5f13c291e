/*
 * Waits for changes in one directory by polling an inotify descriptor and an eventfd together.
 * Open creates both, Wait blocks on the pair and sorts what happened into a Woke value, and Wake
 * writes to the eventfd from another thread. Both are non-blocking, which lets Wait read queued
 * events until none are left.
 */
#include "os/dirwatch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vup::os {

Result<DirWatch> DirWatch::Open(const std::string& dir) {
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return Fail(ErrnoError("inotify", errno));
  UniqueFd inotify(in);
  constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                             IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(in, dir.c_str(), kMask) < 0) return Fail(ErrnoError("watch " + dir, errno));
  const int ev = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ev < 0) return Fail(ErrnoError("eventfd", errno));
  return DirWatch(std::move(inotify), UniqueFd(ev), dir);
}

Result<DirWatch::Woke> DirWatch::Wait(int timeoutMillis) {
  pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  int n;
  do {
    n = ::poll(fds, 2, timeoutMillis);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(ErrnoError("poll " + dir_, errno));
  if (n == 0) return Woke::kTimeout;
  // A wake-up wins over pending events, which stay queued for the next Wait. The read sets the
  // eventfd's count back to 0, so several Wake calls before it give one kWoken.
  if (fds[1].revents != 0) {
    uint64_t v;
    while (::read(wake_.get(), &v, sizeof v) < 0 && errno == EINTR) {
    }
    return Woke::kWoken;
  }
  bool gone = false;
  alignas(inotify_event) char buf[8192];
  while (true) {
    const ssize_t r = ::read(inotify_.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return Fail(ErrnoError("read inotify " + dir_, errno));
    }
    if (r == 0) break;
    for (ssize_t off = 0; off < r;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) gone = true;
      // A record is a fixed header followed by `len` bytes of name, so the next one starts after
      // both.
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return gone ? Woke::kGone : Woke::kChanged;
}

void DirWatch::Wake() const {
  const uint64_t one = 1;
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace vup::os
