// Starting a detached child: a new session, standard input on the null
// device, standard output and error on one given descriptor, and no other
// descriptor inherited. The caller never waits for it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vup::os {

// The descriptor number under which a child started with a `readyFd` finds
// it, and the variable that names it there.
inline constexpr int kReadyFdInChild = 3;
inline constexpr const char* kReadyFdEnv = "VUP_READY_FD";

// Starts `program` with `argv` (argv[0] included) and the environment `env`
// ("NAME=value" entries). With a `readyFd` (>= 0), that descriptor is passed
// on as descriptor kReadyFdInChild. Errors read "fork/exec <program>:
// <reason>".
Result<pid_t> SpawnDetached(const std::string& program, const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, int outFd, int readyFd = -1);

// The readiness signal of a monitor to whoever waits for it: one byte on the
// descriptor named by VUP_READY_FD (a daemon child's socket to the process
// that started it, used only when IsStarterSocket says it is one), and
// "READY=1" on the unix datagram socket named by
// NOTIFY_SOCKET (a systemd unit of Type=notify; a name that starts with '@'
// is in the abstract namespace). Taken from the environment once, before any
// thread starts: the variables are removed and the descriptor made
// close-on-exec, so no child of the monitor inherits either.
class Readiness {
 public:
  // `acceptReadyFd`: only a daemon child trusts VUP_READY_FD.
  static Readiness FromEnvironment(bool acceptReadyFd);
  Readiness(Readiness&& o) noexcept : fd_(o.fd_), socket_(std::move(o.socket_)), notified_(o.notified_) {
    o.fd_ = -1;
  }
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;
  ~Readiness();
  // Sends both signals that are set up; failures are ignored (nobody is
  // listening any more). Later calls do nothing.
  void Notify();
  // A daemon child whose starter is gone before the child was ready (the
  // starter was interrupted, say) would run where no `status` or `stop` can
  // see it: from this call on, a hang-up of the starter's socket before
  // Notify prints `message` on standard error and ends the process with
  // status 1. Nothing without a starter's socket.
  void ExitIfStarterLeaves(std::string message);

 private:
  Readiness() = default;
  int fd_ = -1;
  std::string socket_;
  std::shared_ptr<std::atomic<bool>> notified_ = std::make_shared<std::atomic<bool>>(false);
};

// True when `fd` is the socket a starter made for its daemon child: a unix
// stream socket of a socket pair made by this process's parent, of this
// user. Anything else (a file, a pipe, someone else's socket) is never
// written.
bool IsStarterSocket(int fd);

// Sends "READY=1" to the NOTIFY_SOCKET address `name`. Exposed for tests.
Status SendNotify(const std::string& name, const std::string& message);

// This process's environment without any `name` entry, with "name=value"
// added as the last entry.
std::vector<std::string> EnvironWith(const std::string& name, const std::string& value);

}  // namespace vup::os
