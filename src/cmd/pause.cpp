// `vup service pause` and `vup service resume`: the running daemon keeps
// running but records nothing while paused.
//
// A pause is a file beside the PID file that holds the daemon's PID. The
// daemon looks at it before it stores each text and drops the text while the
// file names it. A pause therefore survives nothing: a daemon started later
// has another PID, and a start removes the file anyway.
#include <unistd.h>

#include <optional>

#include "cmd/service.hpp"
#include "os/fs.hpp"
#include "os/output.hpp"
#include "os/pidfile.hpp"
#include "os/procinfo.hpp"

namespace vup::cmd {
namespace {

// The PID a PID-like file names, if it holds one.
std::optional<int64_t> pidIn(const std::string& path) {
  auto read = os::ReadPidFile(path);
  if (read.kind != os::PidFileText::kText) return std::nullopt;
  auto pid = os::ParsePidText(read.text);
  if (!pid) return std::nullopt;
  return *pid;
}

// The running daemon's PID, as the PID file names it and /proc confirms.
std::optional<int64_t> runningDaemon() {
  auto pid = pidIn(getPidFile());
  if (!pid || !os::SignalMonitor(*pid, 0)) return std::nullopt;
  return pid;
}

std::optional<os::FileLock> lockDir() {
  auto lock = os::FileLock::Directory(os::DirName(getPidFile()));
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

}  // namespace

std::string getPauseFile() { return os::DirName(getPidFile()) + "/vup.paused"; }

bool recordingPaused() {
  auto pid = pidIn(getPauseFile());
  return pid && *pid == ::getpid();
}

bool daemonPaused(int64_t pid) {
  auto paused = pidIn(getPauseFile());
  return paused && *paused == pid;
}

void pauseAction() {
  auto lock = lockDir();
  auto pid = runningDaemon();
  if (!pid) return sayOut("No running daemon found\n");
  const std::string n = std::to_string(*pid);
  if (daemonPaused(*pid)) return sayOut("Recording already paused (PID " + n + ")\n");
  if (auto ok = os::WritePidFile(getPauseFile(), *pid); !ok) {
    fatal("Error pausing the daemon: " + ok.error().Text() + "\n");
  }
  sayOut("Paused recording (PID " + n + ")\n");
}

void resumeAction() {
  auto lock = lockDir();
  auto pid = runningDaemon();
  const bool paused = pid && daemonPaused(*pid);
  // A pause file that names no running daemon means nothing: it goes too.
  os::RemovePidFile(getPauseFile());
  if (!pid) return sayOut("No running daemon found\n");
  const std::string n = std::to_string(*pid);
  sayOut(paused ? "Resumed recording (PID " + n + ")\n" : "Recording is not paused (PID " + n + ")\n");
}

}  // namespace vup::cmd
