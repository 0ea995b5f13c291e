// Starting a detached child: a new session, standard input on the null
// device, standard output and error on one given descriptor, and no other
// descriptor inherited. The caller never waits for it.
#pragma once

#include <sys/types.h>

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
// descriptor named by VUP_READY_FD (a daemon child's pipe to the process that
// started it), and "READY=1" on the unix datagram socket named by
// NOTIFY_SOCKET (a systemd unit of Type=notify; a name that starts with '@'
// is in the abstract namespace). Taken from the environment once, before any
// thread starts: the variables are removed and the descriptor made
// close-on-exec, so no child of the monitor inherits either.
class Readiness {
 public:
  // `acceptReadyFd`: only a daemon child trusts VUP_READY_FD.
  static Readiness FromEnvironment(bool acceptReadyFd);
  Readiness(Readiness&& o) noexcept : fd_(o.fd_), socket_(std::move(o.socket_)) { o.fd_ = -1; }
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;
  ~Readiness();
  // Sends both signals that are set up; failures are ignored (nobody is
  // listening any more). Later calls do nothing.
  void Notify();

 private:
  Readiness() = default;
  int fd_ = -1;
  std::string socket_;
};

// Sends "READY=1" to the NOTIFY_SOCKET address `name`. Exposed for tests.
Status SendNotify(const std::string& name, const std::string& message);

// This process's environment without any `name` entry, with "name=value"
// added as the last entry.
std::vector<std::string> EnvironWith(const std::string& name, const std::string& value);

}  // namespace vup::os
