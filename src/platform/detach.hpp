// Starting a detached child: a new session, standard input on the null
// device, standard output and error on one given descriptor, and no other
// descriptor inherited. The caller never waits for it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/error.hpp"

namespace vup::platform {

// Starts `program` with `argv` (argv[0] included) and the environment `env`
// ("NAME=value" entries). Errors read "fork/exec <program>: <reason>".
Result<pid_t> SpawnDetached(const std::string& program, const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, int outFd);

// This process's environment without any `name` entry, with "name=value"
// added as the last entry.
std::vector<std::string> EnvironWith(const std::string& name, const std::string& value);

}  // namespace vup::platform
