#include "service/instance.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "os/procinfo.hpp"

namespace vup::service {
namespace {

constexpr size_t kMaxLockFileBytes = 64;
// The kernel's largest process ID (PID_MAX_LIMIT, 2^22).
constexpr int64_t kMaxPid = int64_t{1} << 22;

const char* kindName(MonitorKind k) {
  switch (k) {
    case MonitorKind::kDaemon:
      return "daemon";
    case MonitorKind::kForeground:
      return "foreground";
    case MonitorKind::kSystemd:
      return "systemd";
  }
  return "foreground";
}

// "PID KIND\n" as the holder wrote it; what does not read names no one.
RecordingMonitor parseHolder(std::string_view text) {
  RecordingMonitor m;
  if (!text.ends_with('\n')) return m;
  text.remove_suffix(1);
  const size_t space = text.find(' ');
  if (space == std::string_view::npos || space == 0 || space > 7) return m;
  const std::string_view pidText = text.substr(0, space);
  const std::string_view kind = text.substr(space + 1);
  int64_t pid = 0;
  const auto [end, ec] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
  if (ec != std::errc() || end != pidText.data() + pidText.size() || pid < 1 || pid > kMaxPid) return m;
  if (kind != "daemon" && kind != "foreground" && kind != "systemd") return m;
  m.pid = pid;
  m.kind = std::string(kind);
  return m;
}

// A holder that has not written its own line yet shows its predecessor's:
// a number that is no live vup process names no one.
RecordingMonitor readHolder(const std::string& path) {
  auto text = os::ReadRegularFile(path, kMaxLockFileBytes, O_NOFOLLOW);
  if (!text) return {};
  RecordingMonitor m = parseHolder(*text);
  if (m.pid > 0 && !os::IsVupProcess(m.pid)) return {};
  return m;
}

}  // namespace

std::string MonitorLockPath(const std::string& historyPath) {
  const std::string base = os::BaseName(historyPath);
  return os::DirName(historyPath) + "/" + (base.starts_with('.') ? base : "." + base) + ".monitor";
}

std::string Describe(const RecordingMonitor& m) {
  if (m.pid <= 0) return "another monitor";
  const std::string pid = "(PID " + std::to_string(m.pid) + ")";
  if (m.kind == "daemon") return "the daemon " + pid;
  if (m.kind == "systemd") return "the systemd unit's monitor " + pid;
  return "a monitor in the foreground " + pid;
}

MonitorKind KindOfThisMonitor(bool daemonChild) {
  if (daemonChild) return MonitorKind::kDaemon;
  // INVOCATION_ID would not do: a terminal that runs as a unit of its own
  // hands it to every shell in it.
  const char* v = std::getenv("NOTIFY_SOCKET");
  return v != nullptr && *v != '\0' ? MonitorKind::kSystemd : MonitorKind::kForeground;
}

Result<std::variant<MonitorLock, RecordingMonitor>> MonitorLock::Take(const std::string& historyPath,
                                                                      MonitorKind kind) {
  const std::string path = MonitorLockPath(historyPath);
  // FindRecordingMonitor holds the lock for a moment only: a few tries
  // tell it from a monitor that holds it.
  for (int tries = 1;; ++tries) {
    auto lock = os::FileLock::TryExclusive(path, 0600);
    if (!lock) return Fail(lock.error());
    if (*lock) {
      const std::string text = std::to_string(::getpid()) + " " + kindName(kind) + "\n";
      if (auto ok = os::RewriteLockFile((*lock)->fd(), text, path); !ok) return Fail(ok.error());
      return MonitorLock(std::move(**lock));
    }
    if (tries == 20) return readHolder(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<RecordingMonitor> FindRecordingMonitor(const std::string& historyPath) {
  const std::string path = MonitorLockPath(historyPath);
  if (!os::ExistsNotDirectory(path)) return std::nullopt;
  auto lock = os::FileLock::TryExclusive(path, 0600);
  if (!lock || *lock) return std::nullopt;
  return readHolder(path);
}

}  // namespace vup::service
