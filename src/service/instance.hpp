// The one monitor of a history. A monitor holds an exclusive lock on a small
// file beside the history (".history.db.monitor" for "history.db") for as
// long as it runs, with its process ID and kind written in it, so that a
// second monitor of the same history (the daemon beside a foreground run or
// the systemd unit, or the reverse) finds the first and does not start. The
// kernel lets go of the lock when the process ends, however it ends; the
// file stays, and a stale one holds no lock.
//
// The file's text: "PID KIND\n", KIND one of "daemon", "foreground",
// "systemd". A reader bounds what it reads (64 bytes, the number within the
// range of process IDs); what it cannot read names no process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "os/fs.hpp"

namespace vup::service {

// How a monitor was started, as the others name it.
enum class MonitorKind {
  kDaemon,      // by `vup service start` (VUP_DAEMON=1)
  kForeground,  // `vup service start --foreground` in a terminal
  kSystemd,     // by the systemd unit (Type=notify: NOTIFY_SOCKET set)
};

// The monitor that holds a history's lock, as its file names it.
struct RecordingMonitor {
  int64_t pid = 0;   // 0: not known (the file was being written, or holds no number)
  std::string kind;  // "daemon", "foreground", "systemd", or empty when not known
};

// The lock file of the history at `historyPath`.
std::string MonitorLockPath(const std::string& historyPath);

// The holder for people: "the daemon (PID 12)", "a monitor in the
// foreground (PID 12)", "the systemd unit's monitor (PID 12)", "another
// monitor" when the file names none.
std::string Describe(const RecordingMonitor& m);

// The kind of this process's monitor: `daemonChild` for the daemon's child,
// else what the environment shows (systemd sets NOTIFY_SOCKET for a unit of
// Type=notify, as vup's is). Read it before the readiness takes
// NOTIFY_SOCKET out of the environment.
MonitorKind KindOfThisMonitor(bool daemonChild);

// The lock of this process's monitor; held until destroyed.
class MonitorLock {
 public:
  // Takes the lock of the history at `historyPath` for this process and
  // writes its PID and `kind` into the file. When another monitor holds it,
  // that monitor comes back instead. An error when the file cannot be
  // opened as a lock file (a symlink, not a regular file, another hard link:
  // os::FileLock's errors) or written.
  static Result<std::variant<MonitorLock, RecordingMonitor>> Take(const std::string& historyPath,
                                                                  MonitorKind kind);
  MonitorLock(MonitorLock&&) noexcept = default;

 private:
  explicit MonitorLock(os::FileLock lock) : lock_(std::move(lock)) {}
  os::FileLock lock_;
};

// The monitor that records the history at `historyPath` now, if any: the
// lock is tried and let go again at once. Nothing when the file is missing
// or the lock is free; a lock that cannot be tried counts as free (the
// monitor that would start then finds out itself).
std::optional<RecordingMonitor> FindRecordingMonitor(const std::string& historyPath);

}  // namespace vup::service
