/*
 * Starts a program in its own session with posix_spawn, and builds an environment list of the form
 * such a start takes.
 */
#include "platform/detach.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include "platform/process.hpp"

extern char** environ;

namespace vup::platform {

Result<pid_t> SpawnDetached(const std::string& program, const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, int outFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The actions run in the order they were added: outFd must be copied to 1 and 2 before the
  // closefrom action closes it.
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  // Descriptors that some library left without close-on-exec stay here too.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  const SpawnAttr attr(POSIX_SPAWN_SETSID);

  const CStringArray args(argv), envp(env);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, attr.get(), args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return Fail(ErrnoError("fork/exec " + program, rc));
  return pid;
}

std::vector<std::string> EnvironWith(const std::string& name, const std::string& value) {
  std::vector<std::string> out;
  const std::string prefix = name + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // With the name "HOME" this drops "HOME=/root" and a bare "HOME" but keeps "HOMEPAGE=x", since
    // the prefix includes the equals sign.
    if (entry.starts_with(prefix) || entry == name) continue;
    out.emplace_back(entry);
  }
  out.push_back(prefix + value);
  return out;
}

}  // namespace vup::platform
