#include "os/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace vup::os {
namespace {

// The self-pipe is shared by every stream of the process and never closed,
// so a handler can never write to a descriptor that has been reused.
int pipeRead = -1;
std::atomic<int> pipeWrite{-1};
// True while a signal number waits in the pipe: the queue's one place.
std::atomic<bool> slotTaken{false};

extern "C" void onSignal(int sig) {
  const int saved = errno;
  if (!slotTaken.exchange(true)) {
    const unsigned char b = static_cast<unsigned char>(sig);
    if (::write(pipeWrite.load(), &b, 1) != 1) slotTaken.store(false);
  }
  errno = saved;
}

Status openPipe() {
  static std::once_flag once;
  static int err = 0;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      err = errno;
      return;
    }
    pipeRead = fds[0];
    pipeWrite.store(fds[1]);
  });
  if (err != 0) return Fail(ErrnoError("signal pipe", err));
  return {};
}

void drain() {
  unsigned char buf[64];
  while (::read(pipeRead, buf, sizeof buf) > 0) {
  }
  slotTaken.store(false);
}

}  // namespace

Result<std::shared_ptr<SignalStream>> SignalStream::Notify(std::initializer_list<int> signals) {
  if (auto ok = openPipe(); !ok) return Fail(ok.error());
  drain();
  for (int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(sig, &sa, nullptr) != 0) return Fail(ErrnoError("sigaction", errno));
  }
  return std::shared_ptr<SignalStream>(new SignalStream());
}

std::optional<int> SignalStream::Receive(std::stop_token stop) {
  // An eventfd that a stop request rings, so the wait ends on either.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return std::nullopt;
  std::optional<int> got;
  {
    std::stop_callback ring(stop, [wake] {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    });
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{pipeRead, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents & POLLIN) {
        unsigned char b;
        if (::read(pipeRead, &b, 1) == 1) {
          slotTaken.store(false);
          got = b;
          break;
        }
      }
    }
  }
  ::close(wake);
  return got;
}

}  // namespace vup::os
