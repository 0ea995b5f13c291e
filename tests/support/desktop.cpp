/*
 * Runs display servers and clipboard tools as child processes of the test and cleans up after
 * them. Both fixtures take the same path: spawn starts the server with chosen descriptors, a
 * ChildProcess owns its pid until it is reaped, and a pipe or a socket on disk tells when clients
 * can connect. Copying goes through feed, pasting through Run. On shutdown the server is stopped
 * first and strays are reaped second, because losing the connection is what ends helpers still
 * serving a selection.
 */
#include "support/desktop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "os/process.hpp"

extern char** environ;

namespace vup::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Orphaned descendants are then reparented to this process instead of init, which is what lets
// ReapStrays wait for them and LiveChildren find them by parent pid.
void becomeSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

// Spawns argv[0] (a full path) with `env`; standard input from `stdinFd`
// (-1: the null device), output to `stdoutFd` (-1: the null device),
// standard error to the null device; `fd3`, when given, becomes fd 3.
pid_t spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env, int stdinFd,
            int stdoutFd, int fd3 = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdinFd >= 0)
    posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (stdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&fa, stdoutFd, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The copy made by dup2 has no close-on-exec flag, so fd 3 survives the exec while the O_CLOEXEC
  // original does not.
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
  const os::SpawnAttr attr;
  const os::CStringArray cargv(argv), cenv(env);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so the message is built from rc and not from
  // errno.
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, attr.get(), cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

std::string need(const std::string& name) {
  auto p = FindProgram(name);
  if (!p) throw std::runtime_error(name + " is not installed");
  return *p;
}

// Runs argv with `input` on standard input and its output on the null
// device; waits for the program (not for helpers it forks) to exit.
int feed(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
         const std::string& input) {
  int p[2];
  // Without O_CLOEXEC the child would inherit the write end too, and its standard input would
  // never reach end of file.
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = spawn(argv, env, p[0], -1);
  ::close(p[0]);
  size_t off = 0;
  // A pipe may take only part of the text, so off advances by what was written. An error other
  // than EINTR ends the feeding, and the exit status is left to tell the outcome.
  while (off < input.size()) {
    ssize_t n = ::write(p[1], input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(p[1]);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // Uses the shell's convention for signals: a program ended by SIGKILL (9) gives 137.
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

}  // namespace

std::optional<std::string> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  // The fallback list applies only when PATH is unset; an empty PATH is passed on as it is.
  auto found = os::LookPathIn(name, path ? path : "/usr/local/bin:/usr/bin:/bin");
  if (!found) return std::nullopt;
  return *found;
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::string>& vars) {
  for (auto& [k, v] : vars) {
    const char* old = std::getenv(k.c_str());
    // nullopt records that the variable was not set, so the destructor can unset it again rather
    // than leave it set to an empty string.
    saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    if (v.empty())
      ::unsetenv(k.c_str());
    else
      ::setenv(k.c_str(), v.c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto& [k, v] : saved_) {
    if (v)
      ::setenv(k.c_str(), v->c_str(), 1);
    else
      ::unsetenv(k.c_str());
  }
}

std::map<std::string, std::string> CurrentEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string s(*e);
    // Splits at the first '=' only: "A=b=c" gives the name A and the value "b=c".
    size_t eq = s.find('=');
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  for (auto& [k, v] : extra) {
    if (v.empty())
      env.erase(k);
    else
      env[k] = v;
  }
  return env;
}

// A positive result means one child was reaped and the next is tried at once; 0 means children
// exist but none has ended; a negative one, as when no child is left, returns early. The wait
// covers any child, so a long-lived one, such as another fixture's server, makes the call use up
// its whole wait.
void ReapStrays(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  while (true) {
    int ws;
    pid_t r = ::waitpid(-1, &ws, WNOHANG);
    if (r > 0) continue;
    if (r == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    return;
  }
}

std::vector<pid_t> LiveChildren() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const std::string stat = ReadFile(e.path() / "stat");
    // Searching from the end finds the parenthesis that closes the name: in "42 (a) b) S 7" the
    // scan starts after the second ')' and reads state S and parent 7.
    const size_t close = stat.rfind(')');
    // A process that ends between the listing and the read gives an empty string, finds no
    // parenthesis and is skipped here.
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    // Z and X mark processes that have already ended, such as zombies waiting to be reaped.
    if (ppid == ::getpid() && state != 'Z' && state != 'X')
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The first of keepFds becomes the child's fd 3, the number XvfbServer::start names after
// -displayfd. The caller keeps its own descriptors and must close them itself.
ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env, int stdoutFd,
                           std::vector<int> keepFds)
    : pid_(spawn(argv, env, -1, stdoutFd, keepFds.empty() ? -1 : keepFds[0])) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The process held so far must be ended before its pid is overwritten, or nothing would reap
    // it. Clearing o.pid_ afterwards leaves a single owner, so the destructor of o stops nothing.
    Stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

bool ChildProcess::Running() const {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended child unreaped, so Stop can still collect it and the pid stays
  // reserved until then. With WNOHANG, si_pid stays 0 while the child has not ended.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = Clock::now() + grace;
  int ws;
  while (true) {
    pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    // An error other than EINTR means there is no such child to wait for, for instance because
    // ReapStrays already collected it.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught or ignored, so this wait may block without a deadline.
      while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Makes a second Stop, including the one in the destructor, do nothing, and keeps a later signal
  // from reaching a process that was given the same pid.
  pid_ = -1;
}

// ---- Xvfb

XvfbServer::XvfbServer() {
  becomeSubreaper();
  // A random display number far from the ones other servers pick first, so
  // the number is very unlikely to be taken by another test while Restart
  // has it free.
  std::random_device rd;
  std::uniform_int_distribution<int> pick(200, 60000);
  for (int attempt = 0;; ++attempt) {
    try {
      start(":" + std::to_string(pick(rd)));
      return;
    } catch (const std::runtime_error&) {
      // Attempts count from 0, so the 21st failure is the one passed on to the caller.
      if (attempt == 20) throw;
    }
  }
}

XvfbServer::~XvfbServer() { Stop(); }

void XvfbServer::start(const std::string& display) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv{need("Xvfb")};
  if (!display.empty()) argv.push_back(display);
  // -noreset: a desktop's server always has clients, but a test's may have
  // none for a moment, and a server that resets then can refuse the next
  // client while it does.
  for (const char* a : {"-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"})
    argv.push_back(a);
  try {
    proc_ = ChildProcess(argv, CurrentEnv(), -1, {p[1]});
  } catch (...) {
    ::close(p[0]);
    ::close(p[1]);
    // Nothing else owns the pipe ends, so both are closed before the error goes on to the retry
    // loop in the constructor.
    throw;
  }
  ::close(p[1]);
  // Xvfb writes the display number once it accepts clients.
  std::string got;
  auto deadline = Clock::now() + 20s;
  // The parent has closed its write end, so a server that exits early, say because the number is
  // taken, shows up as end of file and ends the loop at once instead of after 20 seconds.
  while (got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd pf{p[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the remaining time is worked
    // out again.
    if (::poll(&pf, 1, static_cast<int>(left)) <= 0) continue;
    char buf[32];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  if (got.find('\n') == std::string::npos) {
    proc_.Stop();
    throw std::runtime_error("Xvfb did not come up" + (display.empty() ? "" : " on " + display));
  }
  // The server reports the bare number: "237\n" becomes ":237".
  display_ = ":" + got.substr(0, got.find('\n'));
}

void XvfbServer::Stop() {
  // After an explicit Stop the destructor returns here and does not spend the reaping wait again.
  if (proc_.pid() <= 0) return;
  proc_.Stop();
  ReapStrays(300ms);  // xclip helpers end with their connection
}

void XvfbServer::Restart() {
  // The old server must be gone before its number can be used again. Unlike the constructor, this
  // makes one attempt, and a failure is thrown to the caller.
  std::string display = display_;
  Stop();
  start(display);
}

void XvfbServer::Copy(const std::string& text) const {
  auto env = CurrentEnv({{"DISPLAY", display_}});
  int rc = feed({need("xclip"), "-selection", "clipboard", "-i"}, env, text);
  if (rc != 0) throw std::runtime_error("xclip -i failed with status " + std::to_string(rc));
  // xclip serves from a forked helper; wait until it answers with the text.
  if (!WaitFor([&] { return Paste("", 2s).out == text; }, 10s, 10ms))
    throw std::runtime_error("xclip did not take the clipboard");
}

// When the timeout passes, Run kills xclip and the result has status 137 with whatever output had
// arrived.
RunResult XvfbServer::Paste(const std::string& target, std::chrono::milliseconds timeout) const {
  RunOptions o;
  o.args = {"-o", "-selection", "clipboard"};
  if (!target.empty()) o.args.insert(o.args.end(), {"-t", target});
  o.env = CurrentEnv({{"DISPLAY", display_}});
  o.timeout = timeout;
  return Run(need("xclip"), o);
}

// ---- sway

SwayServer::SwayServer() {
  becomeSubreaper();
  const bool root = ::geteuid() == 0;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (root) {
    struct passwd* pw = ::getpwnam("nobody");
    uid = pw ? pw->pw_uid : 65534;
    gid = pw ? pw->pw_gid : 65534;
  }
  ::chmod(dir_.path().c_str(), 0755);  // the compositor's user must reach its files
  runtime_ = dir_ / "run";
  if (::mkdir(runtime_.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + runtime_);
  // The runtime directory is closed to other users, so it must belong to the user that sway runs
  // as. Only root can hand it over, and only root needs to.
  if (root && ::chown(runtime_.c_str(), uid, gid) != 0) throw std::runtime_error("chown " + runtime_);
  std::string config = dir_ / "config";
  WriteFile(config, "xwayland disable\n", 0644);

  std::vector<std::string> argv;
  if (root) {
    // setpriv replaces itself with sway, so the pid held by proc_ is that of sway and Stop signals
    // it directly.
    argv = {need("setpriv"),
            "--reuid=" + std::to_string(uid),
            "--regid=" + std::to_string(gid),
            "--clear-groups",
            "--",
            need("sway")};
  } else {
    argv = {need("sway")};
  }
  argv.insert(argv.end(), {"-c", config});
  // Built from scratch so that a DISPLAY or WAYLAND_DISPLAY of the developer's own session does
  // not reach the compositor.
  std::map<std::string, std::string> env{{"PATH", CurrentEnv()["PATH"]},
                                         {"HOME", dir_.path()},
                                         {"XDG_RUNTIME_DIR", runtime_},
                                         {"WLR_BACKENDS", "headless"},
                                         {"WLR_LIBINPUT_NO_DEVICES", "1"}};
  std::string logPath = dir_ / "sway.log";
  // Opened here and inherited, so the unprivileged user needs no write access to the directory. If
  // the open fails, log is -1 and the output goes to the null device.
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  proc_ = ChildProcess(argv, env, log);
  if (log >= 0) ::close(log);

  auto socketName = [&]() -> std::string {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(runtime_, ec)) {
      std::string n = e.path().filename();
      // The compositor also leaves a lock file such as wayland-1.lock, which has the same prefix;
      // the socket test rules it out.
      if (n.rfind("wayland-", 0) == 0 && e.is_socket(ec)) return n;
    }
    return "";
  };
  // Also ends when sway has died, so a true result does not yet mean success; the empty name below
  // tells the two apart.
  bool up = WaitFor([&] { return !socketName().empty() || !proc_.Running(); }, 20s, 10ms);
  wayland_ = socketName();
  if (!up || wayland_.empty()) {
    // Stopping first means the log is read after sway has written its last line.
    proc_.Stop();
    throw std::runtime_error("sway did not come up: " + ReadFile(logPath));
  }
}

SwayServer::~SwayServer() {
  // This runs before the members are destroyed, so sway is gone by the time dir_ removes its
  // socket and log.
  proc_.Stop();
  ReapStrays(300ms);  // wl-copy helpers end with their connection
}

std::map<std::string, std::string> SwayServer::Env() const {
  // Both ScopedEnv and CurrentEnv treat the empty DISPLAY as a request to remove it, which keeps
  // programs from falling back to an X server.
  return {{"WAYLAND_DISPLAY", wayland_}, {"XDG_RUNTIME_DIR", runtime_}, {"DISPLAY", ""}};
}

void SwayServer::Copy(const std::string& text, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{need("wl-copy")};
  argv.insert(argv.end(), args.begin(), args.end());
  int rc = feed(argv, CurrentEnv(Env()), text);
  if (rc != 0) throw std::runtime_error("wl-copy failed with status " + std::to_string(rc));
  // With extra arguments a plain paste need not return the text, so only the bare form is checked.
  if (args.empty() && !WaitFor([&] { return Paste().out == text; }, 10s, 10ms))
    throw std::runtime_error("wl-copy did not take the clipboard");
}

RunResult SwayServer::Paste(const std::vector<std::string>& args) const {
  RunOptions o;
  // wl-paste would otherwise add a newline to text, and the comparison in Copy would not match.
  o.args = {"--no-newline"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = CurrentEnv(Env());
  o.timeout = 10s;
  return Run(need("wl-paste"), o);
}

}  // namespace vup::testing
