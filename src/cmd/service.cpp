// The service commands: running the monitor here or as a detached daemon,
// and stopping and querying that daemon through its PID file.
//
// Every command that reads or changes the PID file holds an exclusive lock on
// the configuration directory meanwhile, so two starts at the same moment
// start one daemon, and a stop or status never removes a file that a start
// has just written. A PID file is trusted only as far as /proc confirms that
// the number belongs to a live vup monitor; nothing is ever signalled
// otherwise.
#include "cmd/service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "cmd/root.hpp"
#include "config/config.hpp"
#include "config/duration.hpp"
#include "config/paths.hpp"
#include "os/detach.hpp"
#include "os/fs.hpp"
#include "os/output.hpp"
#include "os/pidfile.hpp"
#include "os/procinfo.hpp"
#include "service/instance.hpp"
#include "service/monitor.hpp"
#include "service/pause.hpp"
#include "service/state.hpp"
#include "sync/monitor_sync.hpp"
#include "text/text.hpp"

namespace vup::cmd {

namespace {

// Where the configuration lives, so the PID file and the log sit beside it.
std::string configDir() { return config::ConfigDir(); }

// The lock on the configuration directory; empty when the directory cannot
// be opened (then every file operation below reports its own error).
std::optional<os::FileLock> lockConfigDir() {
  auto lock = os::FileLock::Directory(configDir());
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

// How long stop waits for the daemon to end after SIGTERM.
constexpr std::chrono::milliseconds kStopWait{5000};

enum class PidState { kUnreadable, kInvalid, kValid };

struct PidFile {
  PidState state = PidState::kUnreadable;
  int64_t pid = 0;
  std::optional<Error> parseError;
};

PidFile readPidFile() {
  PidFile f;
  auto read = os::ReadPidFile(getPidFile());
  if (read.kind == os::PidFileText::kUnreadable) return f;
  if (read.kind == os::PidFileText::kRefused) {
    f.state = PidState::kInvalid;
    f.parseError = read.error;
    return f;
  }
  auto pid = os::ParsePidText(read.text);
  if (!pid) {
    f.state = PidState::kInvalid;
    f.parseError = pid.error();
    return f;
  }
  f.state = PidState::kValid;
  f.pid = *pid;
  return f;
}

// Removes the PID file on the way out of a monitor, unless it names a live
// monitor other than this process (a daemon that a foreground run must not
// orphan).
void removeOwnPidFile() {
  auto lock = lockConfigDir();
  const PidFile f = readPidFile();
  if (f.state == PidState::kUnreadable) return;
  if (f.state == PidState::kValid && f.pid != ::getpid() && os::IsMonitorProcess(f.pid)) return;
  os::RemovePidFile(getPidFile());
}

// How long start waits for the daemon's readiness.
constexpr std::chrono::milliseconds kStartWait{10000};

enum class Ready { kYes, kExited, kTimeout, kInterrupted };

// Waits for the child's byte on `fd`, its end (the socket closes), the time
// out, or one of the signals that `sigfd` (a signalfd) reads; `*sig` is then
// the signal.
Ready waitReady(int fd, int sigfd, std::chrono::milliseconds timeout, int* sig) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return Ready::kTimeout;
    pollfd pf[2] = {{fd, POLLIN, 0}, {sigfd, POLLIN, 0}};
    const int r = ::poll(pf, sigfd >= 0 ? 2 : 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Ready::kExited;
    if (r == 0) return Ready::kTimeout;
    if (sigfd >= 0 && (pf[1].revents & POLLIN)) {
      signalfd_siginfo info{};
      if (::read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        *sig = static_cast<int>(info.ssi_signo);
        return Ready::kInterrupted;
      }
      continue;
    }
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? Ready::kYes : Ready::kExited;
  }
}

// The signals that would end start while it waits (Ctrl+C, a closed
// terminal, kill): held back from before the child starts until its PID
// file is written, so that no daemon is left running that nothing names.
// Destroyed, it lets them through again (one that came meanwhile then takes
// effect).
class HeldSignals {
 public:
  HeldSignals() {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set_, sig);
    held_ = ::sigprocmask(SIG_BLOCK, &set_, &old_) == 0;
    if (held_) fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~HeldSignals() {
    if (fd_ >= 0) ::close(fd_);
    if (held_) ::sigprocmask(SIG_SETMASK, &old_, nullptr);
  }
  int fd() const { return fd_; }
  // Ends the process by `sig` as it would have ended without the hold.
  [[noreturn]] void Die(int sig) {
    ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &old_, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }

 private:
  sigset_t set_, old_;
  bool held_ = false;
  int fd_ = -1;
};

// What a failed child wrote to its log, for the terminal: from its first
// error message ("Error ...") on, else from the start, whole lines, at most
// kMaxCauseBytes; control characters but tab shown as '?'.
constexpr size_t kMaxCauseBytes = 2048;

std::string failedChildOutput(const std::string& log) {
  size_t start = 0;
  if (log.rfind("Error ", 0) != 0) {
    const size_t at = log.find("\nError ");
    if (at != std::string::npos) start = at + 1;
  }
  std::string part = log.substr(start);
  if (part.size() > kMaxCauseBytes) {
    const size_t cut = part.rfind('\n', kMaxCauseBytes);
    part = part.substr(0, cut == std::string::npos ? kMaxCauseBytes : cut + 1) + "...\n";
  }
  // Blank lines at the end say nothing.
  while (part.size() >= 2 && part.ends_with("\n\n")) part.pop_back();
  for (char& c : part) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n') || u == 0x7F) c = '?';
  }
  if (!part.empty() && part.back() != '\n') part.push_back('\n');
  return part;
}

// The history's directory, made (mode 0700, parents included) when it is
// missing, and the history checked for writing, before the monitor reports
// ready: a monitor that could record nothing must not seem to run.
void prepareHistory() {
  const std::string path = cfg.DBPath();
  const std::string dir = os::DirName(path);
  if (auto made = config::MkdirAll(dir, 0700); !made) {
    fatal("Error opening the history for writing: " + text::ShowError(made.error()) + "\n");
  }
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  const std::string what = exists ? path : dir;
  if (::faccessat(AT_FDCWD, what.c_str(), exists ? W_OK : W_OK | X_OK, AT_EACCESS) != 0) {
    fatal("Error opening the history for writing: " + ErrnoError("open " + what, errno).Text() + "\n");
  }
}

// What a second monitor of the history says: the one that records it.
std::string alreadyRecorded(const service::RecordingMonitor& m) {
  return text::ShowControls(service::Describe(m)) + " already records " + text::ShowControls(cfg.DBPath());
}

// One monitor a history: the lock this monitor holds while it runs, or the
// end of this process when another monitor records the history (one that
// takes the lock, or a daemon of an earlier version that the PID file
// names).
service::MonitorLock takeMonitorLock(service::MonitorKind kind) {
  auto taken = service::MonitorLock::Take(cfg.DBPath(), kind);
  if (!taken) fatal("Error opening the history for writing: " + text::ShowError(taken.error()) + "\n");
  if (auto* other = std::get_if<service::RecordingMonitor>(&*taken)) {
    fatal("Error: " + alreadyRecorded(*other) + "; not starting a second monitor\n");
  }
  if (kind != service::MonitorKind::kDaemon) {
    const PidFile f = readPidFile();
    if (f.state == PidState::kValid && f.pid != ::getpid() && os::IsMonitorProcess(f.pid)) {
      fatal("Error: " + alreadyRecorded({f.pid, "daemon"}) + "; not starting a second monitor\n");
    }
  }
  return std::move(std::get<service::MonitorLock>(*taken));
}

}  // namespace

std::string getPidFile() { return configDir() + "/vup.pid"; }
std::string getLogFile() { return configDir() + "/vup.log"; }

void startAction() {
  if (foregroundFlag) return runMonitor();
  const char* daemon = std::getenv("VUP_DAEMON");
  if (daemon != nullptr && std::string_view(daemon) == "1") return runMonitor();
  daemonize();
}

namespace {

// With "syncDir" set, the import from the other devices beside the monitor
// and this device's log after each text it records; nothing otherwise.
std::unique_ptr<sync::MonitorSync> startSync(service::Monitor& monitor, database::Database& db,
                                             std::mutex& storeLock) {
  if (cfg.SyncDir.empty()) return nullptr;
  auto s = sync::MonitorSync::Start(cfg, configDir(), db, storeLock,
                                    [](const std::string& line) { sayErr(line + "\n"); });
  if (!s) fatal("Error starting sync: " + text::ShowError(s.error()) + "\n");
  sync::MonitorSync* raw = s->get();
  monitor.SetSync([raw] { return raw->NewIdentity(); }, [raw](const database::Entry& e) { raw->Recorded(e); },
                  &storeLock);
  return std::move(*s);
}

}  // namespace

void runMonitor() {
  // Taken before any thread starts; a daemon child's starter waits for it.
  const char* daemonEnv = std::getenv("VUP_DAEMON");
  const bool daemonChild = daemonEnv != nullptr && std::string_view(daemonEnv) == "1";
  const service::MonitorKind kind = service::KindOfThisMonitor(daemonChild);
  auto readiness = std::make_shared<os::Readiness>(os::Readiness::FromEnvironment(daemonChild));
  readiness->ExitIfStarterLeaves(
      "Error starting daemon: the process that started it ended before it was ready; exiting\n");
  prepareHistory();
  const auto only = takeMonitorLock(kind);
  auto db = loadDatabase();
  auto monitor = service::NewMonitor(cfg, *db);
  if (!monitor) fatal("Error creating monitor: " + text::ShowError(monitor.error()) + "\n");

  (*monitor)->SetOnReady([readiness] { readiness->Notify(); });
  (*monitor)->SetPauseFile(getPauseFile());
  if (auto exe = os::ExecutablePath()) (*monitor)->SetWatchSignalProgram(*exe);
  service::StateRecorder state(service::StateFilePath(),
                               clipboard::Detect() == clipboard::DisplayServerWayland ? "wayland" : "x11");
  state.Started();
  (*monitor)->SetState(&state);
  if (cfg.MaxAge.count() > 0) {
    // Entries that grew old while no monitor ran.
    auto expired = db->Expire(cfg.MaxAge);
    if (!expired) {
      sayErr("Error removing old entries: " + text::ShowError(expired.error()) + "\n");
    } else if (*expired > 0) {
      sayOut("Removed " + std::to_string(*expired) + (*expired == 1 ? " entry" : " entries") +
             " older than maxAge (" + config::FormatDuration(cfg.MaxAge) + ")\n");
    }
  }
  // One store for the monitor and the import, taken in turns.
  std::mutex storeLock;
  auto synced = startSync(**monitor, *db, storeLock);

  struct RemoveOnReturn {
    ~RemoveOnReturn() { removeOwnPidFile(); }
  } removeOnReturn;

  auto ok = (*monitor)->Run();
  // Run returns once its watch has ended: destroying the monitor joins the
  // watch threads at once, so none is left running into the process's exit.
  monitor->reset();
  synced.reset();
  if (!ok) fatal("Error running monitor: " + text::ShowError(ok.error()) + "\n");

  // The process ends right after this returns: the store is left to it.
  (void)db.release();
}

void daemonize() {
  const std::string dir = configDir();
  ::mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0755);
  ::mkdir(dir.c_str(), 0755);
  auto lock = lockConfigDir();

  const PidFile current = readPidFile();
  if (current.state == PidState::kValid && os::SignalMonitor(current.pid, 0)) {
    sayOut("Daemon already running (PID " + std::to_string(current.pid) + ")\n");
    return;
  }
  // A monitor in the foreground or of the systemd unit records the history
  // already: a daemon beside it would record every copy twice.
  if (auto other = service::FindRecordingMonitor(cfg.DBPath())) {
    sayOut("Monitor already running: " + alreadyRecorded(*other) + "; no daemon started\n");
    return;
  }

  auto exe = os::ExecutablePath();
  if (!exe) fatal("Error getting executable path: " + text::ShowError(exe.error()) + "\n");

  // The log shows what the user copied: readable by the user alone.
  const std::string logPath = getLogFile();
  auto log = os::OpenLogFile(logPath);
  if (!log) fatal("Error opening log file: " + text::ShowError(log.error()) + "\n");
  const int logFd = *log;

  // Where this run's part of the log begins: a child that fails before it
  // is ready has written its error there.
  struct stat logStat;
  const int64_t logStart = ::fstat(logFd, &logStat) == 0 ? logStat.st_size : 0;

  // The child writes one byte on its end once its watch runs; its end closes
  // when it exits.
  HeldSignals held;
  int ready[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ready) != 0) {
    fatal("Error starting daemon: " + ErrnoError("socketpair", errno).Text() + "\n");
  }
  os::UniqueFd ours(ready[0]), theirs(ready[1]);
  // The environment with VUP_DAEMON=1 as its last entry, and the readiness
  // descriptor's variable right before it.
  const std::string readyVar = std::string(os::kReadyFdEnv) + "=";
  std::vector<std::string> env;
  for (auto& e : os::EnvironWith("VUP_DAEMON", "1")) {
    if (!e.starts_with(readyVar)) env.push_back(std::move(e));
  }
  env.insert(env.end() - 1, readyVar + std::to_string(os::kReadyFdInChild));
  auto child = os::SpawnDetached(*exe, {*exe, "service", "start", "--foreground"}, env, logFd, theirs.get());
  if (!child) fatal("Error starting daemon: " + text::ShowError(child.error()) + "\n");
  theirs.reset();

  int sig = 0;
  switch (waitReady(ours.get(), held.fd(), kStartWait, &sig)) {
    case Ready::kYes:
      break;
    case Ready::kInterrupted:
      // Not left running unseen: without a PID file nothing could stop it.
      os::SignalMonitor(*child, SIGKILL);
      sayErr("Error starting daemon: interrupted; the daemon (PID " + std::to_string(*child) +
             ") was stopped\n");
      held.Die(sig);
    case Ready::kExited: {
      const std::string cause = failedChildOutput(os::ReadLogFrom(logPath, logStart, 16384));
      fatal("Error starting daemon: the daemon (PID " + std::to_string(*child) +
            ") exited before it was ready" +
            (cause.empty() ? std::string(" (see " + logPath + ")\n") : ":\n" + cause));
    }
    case Ready::kTimeout:
      // Not left running unseen: without a PID file nothing could stop it.
      os::SignalMonitor(*child, SIGKILL);
      {
        // What it said meanwhile (a watch that keeps failing, say), after its banner.
        std::string said = os::ReadLogFrom(logPath, logStart, 16384);
        const std::string banner = "Clipboard monitor started. Press Ctrl+C to stop.\n";
        if (said.starts_with(banner)) said.erase(0, banner.size());
        if (!said.empty()) said = failedChildOutput(said);
        fatal("Error starting daemon: the daemon (PID " + std::to_string(*child) + ") was not ready within " +
              std::to_string(kStartWait.count() / 1000) + " seconds and was stopped (see " + logPath + ")\n" +
              said);
      }
  }

  if (auto ok = os::WritePidFile(getPidFile(), *child); !ok) {
    sayErr("Error writing PID file: " + text::ShowError(ok.error()) + "\n");
  }
  sayOut("Daemon started (PID " + std::to_string(*child) + ")\n");
  sayOut("Log file: " + getLogFile() + "\n");
}

void stopAction() {
  PidFile f;
  {
    auto lock = lockConfigDir();
    f = readPidFile();
    if (f.state == PidState::kUnreadable) return sayOut("No running daemon found\n");
    if (f.state == PidState::kInvalid) fatal("Invalid PID file: " + text::ShowError(*f.parseError) + "\n");
  }
  // The lock is not held during the wait: the daemon takes it on its way
  // out to remove its PID file.
  const auto delivery = os::SignalMonitorAndWait(f.pid, SIGTERM, kStopWait);
  const std::string pid = std::to_string(f.pid);
  if (delivery == os::Delivery::kStillRunning) {
    // The PID file stays: it still names a live daemon, and status says so.
    fatal("Daemon (PID " + pid + ") has not exited " + std::to_string(kStopWait.count() / 1000) +
          " seconds after SIGTERM; it is still running\n");
  }
  sayOut(delivery == os::Delivery::kExited ? "Stopped daemon (PID " + pid + ")\n"
                                           : "Daemon not running (PID " + pid + ")\n");
  auto lock = lockConfigDir();
  // Only the file that named this daemon: a start may have written a new
  // one meanwhile.
  const PidFile now = readPidFile();
  if (now.state != PidState::kValid || now.pid == f.pid) os::RemovePidFile(getPidFile());
}

void statusAction() {
  auto lock = lockConfigDir();
  const PidFile f = readPidFile();
  const std::string pause = pauseStatus();
  if (f.state == PidState::kUnreadable) return sayOut("Daemon is not running" + pause + "\n");
  if (f.state == PidState::kInvalid) return sayOut("Daemon is not running (invalid PID file)" + pause + "\n");
  if (os::SignalMonitor(f.pid, 0)) {
    sayOut("Daemon is running (PID " + std::to_string(f.pid) + ")" + pause + "\n");
    return;
  }
  sayOut("Daemon is not running" + pause + "\n");
  os::RemovePidFile(getPidFile());
}

void restartAction() {
  stopAction();
  daemonize();
}

}  // namespace vup::cmd
