/*
 * Starts a child process in a session of its own and carries the news that it is ready back to
 * whoever waits for it. SpawnDetached can hand the child one end of a socket pair; in the child,
 * Readiness::FromEnvironment picks it up, ExitIfStarterLeaves may watch it from a thread, and
 * Notify reports on it. Notify and that thread share the flag notified_, which tells a hang-up
 * before readiness from one after it.
 */
#include "os/detach.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "os/output.hpp"
#include "os/process.hpp"

extern char** environ;

namespace vup::os {

Result<pid_t> SpawnDetached(const std::string& program, const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, int outFd, int readyFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  int closeFrom = 3;
  // File actions run in the order they were added, so the copy onto descriptor 3 exists before the
  // closing starts, at 4 with a readyFd and at 3 without.
  if (readyFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, readyFd, kReadyFdInChild);
    closeFrom = kReadyFdInChild + 1;
  }
  // Descriptors that some library left without close-on-exec stay here too.
  posix_spawn_file_actions_addclosefrom_np(&fa, closeFrom);

  const SpawnAttr attr(POSIX_SPAWN_SETSID);

  const CStringArray args(argv), envp(env);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence rc in the message.
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, attr.get(), args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(ErrnoError("fork/exec " + program, rc));
  return pid;
}

std::vector<std::string> EnvironWith(const std::string& name, const std::string& value) {
  std::vector<std::string> out;
  const std::string prefix = name + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The '=' in the prefix keeps longer names: dropping FOO leaves FOOBAR=1 in place.
    if (entry.starts_with(prefix) || entry == name) continue;
    out.emplace_back(entry);
  }
  out.push_back(prefix + value);
  return out;
}

Status SendNotify(const std::string& name, const std::string& message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() >= sizeof addr.sun_path || (name[0] != '/' && name[0] != '@')) {
    return Fail("NOTIFY_SOCKET " + name + ": not a socket address");
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';  // the abstract namespace
  // The length of a path counts its terminating zero, while in an abstract name each counted byte
  // is part of the name: "/run/n" adds 7 to the offset, "@n" adds 2.
  const socklen_t len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/'));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket", errno));
  ssize_t n;
  do {
    n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                 len);
  } while (n < 0 && errno == EINTR);
  const int e = errno;
  ::close(fd);
  if (n < 0) return Fail(ErrnoError("send to " + name, e));
  return {};
}

Readiness Readiness::FromEnvironment(bool acceptReadyFd) {
  Readiness r;
  if (const char* s = std::getenv("NOTIFY_SOCKET"); s != nullptr && *s != '\0') r.socket_ = s;
  if (const char* v = std::getenv(kReadyFdEnv); acceptReadyFd && v != nullptr) {
    char* end = nullptr;
    const long fd = std::strtol(v, &end, 10);
    // end == v means no digits at all, and text after the number, as in "3x", is refused too.
    // Numbers below 3 are the standard streams.
    if (end != v && *end == '\0' && fd >= 3 && fd < 1024 && IsStarterSocket(static_cast<int>(fd))) {
      r.fd_ = static_cast<int>(fd);
      ::fcntl(r.fd_, F_SETFD, FD_CLOEXEC);
    }
  }
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv(kReadyFdEnv);
  return r;
}

bool IsStarterSocket(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) return false;
  // A socket pair carries the credentials of the process that made it.
  ucred peer{};
  len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return false;
  return peer.pid == ::getppid() && peer.uid == ::geteuid();
}

void Readiness::ExitIfStarterLeaves(std::string message) {
  if (fd_ < 0) return;
  // The thread polls a duplicate of its own, so Notify and the destructor can close fd_ without
  // its number being reused under the poll.
  const int watched = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) return;
  // The lambda holds copies and a share of the flag instead of `this`, so the Readiness may be
  // moved or destroyed while the thread runs.
  std::thread([watched, message = std::move(message), notified = notified_] {
    while (true) {
      pollfd pf{watched, POLLRDHUP, 0};
      const int r = ::poll(&pf, 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      if (pf.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        // After readiness the starter closes its end as a matter of course.
        if (notified->load()) break;
        say(2, message);
        ::_exit(1);
      }
    }
    ::close(watched);
  }).detach();
}

Readiness::~Readiness() {
  if (fd_ >= 0) ::close(fd_);
}

void Readiness::Notify() {
  // The flag is set before the byte goes out: the starter may close its end as soon as it has the
  // byte, and the watching thread must then find the flag set.
  if (fd_ >= 0) {
    // A socket, so that a starter that has gone away costs no SIGPIPE.
    notified_->store(true);
    const char one = 1;
    while (::send(fd_, &one, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    ::close(fd_);
    fd_ = -1;
  }
  if (!socket_.empty()) {
    (void)SendNotify(socket_, "READY=1");
    socket_.clear();
  }
}

}  // namespace vup::os
