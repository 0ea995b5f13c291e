// Telling a running vup monitor from any other process, and signalling it
// without ever reaching a process that is not one.
//
// A process counts as a vup monitor when it is alive (not a zombie), its
// arguments are exactly <program> "service" "start" "--foreground" (those of
// a daemon child), and its executable is this program's file or has this
// program's name (a binary replaced by an upgrade shows as "<path> (deleted)").
// Without /proc the check falls back to "the process exists".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vup::os {

// The absolute path of the running executable.
Result<std::string> ExecutablePath();

// True when `pid` names a live vup monitor other than a zombie. Numbers
// below 1 or beyond the range of process IDs are never one.
bool IsMonitorProcess(int64_t pid);

// True when `pid` names a live process (not a zombie) that runs this
// program, whatever its arguments: a monitor started as `vup service start
// -f` as well as one started by a daemon's starter.
bool IsVupProcess(int64_t pid);

// The live processes of this program, other than this one, that run a
// monitor (`service start -f` or `--foreground`, as a daemon child does
// too) with HOME set to `home`: the monitors of that configuration. Empty
// without /proc. Processes of other users cannot be looked at and are left
// out.
std::vector<int64_t> MonitorsWithHome(const std::string& home);

// Sends `sig` (0: only probe) to `pid` when, at the moment of sending, it is
// a live vup monitor that this user may signal. The check and the signal
// refer to the same process even if the number is reused in between. True
// when the signal was delivered.
bool SignalMonitor(int64_t pid, int sig);

enum class Delivery {
  kNotDelivered,  // not a live vup monitor of this user's: nothing was sent
  kExited,        // delivered, and the process ended within the wait
  kStillRunning,  // delivered, and the process still lives after the wait
};

// SignalMonitor, then waits up to `timeout` for that same process to end
// (a pidfd is polled, so a number reused meanwhile cannot fool the wait).
Delivery SignalMonitorAndWait(int64_t pid, int sig, std::chrono::milliseconds timeout);

}  // namespace vup::os
