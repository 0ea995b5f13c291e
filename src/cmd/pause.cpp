// `vup service pause` and `vup service resume`: every monitor of this
// history keeps running but records nothing while paused.
//
// A pause is the file of service/pause.hpp beside the PID file. Each monitor
// (the daemon, a --foreground run, the systemd unit) reads it before it
// stores a text, so a pause reaches all of them, holds across their
// restarts and is in force even when no monitor runs, until `resume` (or
// the until-time of `--for`). `--next` marks only the next text to be
// recorded as one to drop. Changes of the file hold the configuration
// directory's lock.
#include "service/pause.hpp"

#include <unistd.h>

#include <chrono>
#include <optional>

#include "cmd/service.hpp"
#include "config/duration.hpp"
#include "os/fs.hpp"
#include "os/output.hpp"
#include "os/pidfile.hpp"
#include "os/procinfo.hpp"
#include "text/text.hpp"

namespace vup::cmd {

std::string pauseForFlag;
bool pauseNextFlag = false;

namespace {

// The running daemon's PID, as the PID file names it and /proc confirms.
std::optional<int64_t> runningDaemon() {
  auto read = os::ReadPidFile(getPidFile());
  if (read.kind != os::PidFileText::kText) return std::nullopt;
  auto pid = os::ParsePidText(read.text);
  if (!pid || !os::SignalMonitor(*pid, 0)) return std::nullopt;
  return *pid;
}

std::optional<os::FileLock> lockDir() {
  auto lock = os::FileLock::Directory(os::DirName(getPidFile()));
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

// Where the pause applies, for the messages.
std::string whom(const std::optional<int64_t>& pid) {
  if (pid) return " (PID " + std::to_string(*pid) + ")";
  return " (no running daemon found; every monitor of this history honours it, also one started later)";
}

std::string until(const service::PauseState& s) {
  return s.untilUnix ? " until " + service::FormatUntil(*s.untilUnix) : "";
}

}  // namespace

std::string getPauseFile() { return service::PauseFile(os::DirName(getPidFile())); }

std::string pauseStatus() {
  auto s = service::ReadPause(getPauseFile());
  if (!s) return ", recording paused (the pause file cannot be read: " + text::ShowError(s.error()) + ")";
  std::string out;
  if (s->PausedAt(service::NowUnix())) out += ", recording paused" + until(*s);
  if (s->skipNext) out += ", the next text will not be recorded";
  return out;
}

void pauseAction(bool forGiven) {
  std::optional<std::chrono::seconds> length;
  // An empty --for is a duration that cannot be read, not an absent one.
  if (forGiven) {
    auto d = config::ParseDuration(pauseForFlag, config::DurationForm::kSum);
    if (!d) {
      fatal("Error: invalid argument " + text::ShowControls(text::Quote(pauseForFlag)) +
            " for \"--for\" flag: " + text::ShowError(d.error()) + "\n");
    }
    length = *d;
  }
  if (length && pauseNextFlag) fatal("Error: --for and --next cannot be used together\n");

  auto lock = lockDir();
  const auto clock = std::chrono::system_clock::now();
  const int64_t now = std::chrono::floor<std::chrono::seconds>(clock.time_since_epoch()).count();
  // An unreadable file is replaced: the user's decision is clear now.
  service::PauseState state = service::ReadPause(getPauseFile()).value_or(service::PauseState{});
  const bool wasPaused = state.PausedAt(now);
  const auto pid = runningDaemon();
  if (pauseNextFlag) {
    state.skipNext = true;
  } else {
    if (wasPaused && !state.untilUnix && !length) {
      return sayOut("Recording already paused" + whom(pid) + "\n");
    }
    state.paused = true;
    state.untilUnix = length ? std::optional<int64_t>(service::PauseEndUnix(clock, *length)) : std::nullopt;
  }
  if (auto ok = service::WritePause(getPauseFile(), state, now); !ok) {
    fatal("Error pausing recording: " + text::ShowError(ok.error()) + "\n");
  }
  if (pauseNextFlag) return sayOut("The next text copied will not be recorded" + whom(pid) + "\n");
  sayOut("Paused recording" + until(state) + whom(pid) + "\n");
}

void resumeAction() {
  auto lock = lockDir();
  const int64_t now = service::NowUnix();
  auto state = service::ReadPause(getPauseFile());
  // An unreadable pause file counted as a pause.
  const bool paused = !state || state->PausedAt(now) || state->skipNext;
  if (auto ok = service::WritePause(getPauseFile(), service::PauseState{}, now); !ok) {
    fatal("Error resuming recording: " + text::ShowError(ok.error()) + "\n");
  }
  const auto pid = runningDaemon();
  if (!pid)
    return sayOut(paused ? "Resumed recording (no running daemon found)\n" : "No running daemon found\n");
  const std::string n = std::to_string(*pid);
  sayOut(paused ? "Resumed recording (PID " + n + ")\n" : "Recording is not paused (PID " + n + ")\n");
}

}  // namespace vup::cmd
