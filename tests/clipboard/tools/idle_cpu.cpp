// Idle cost of clipboard change detection, measured side by side in one run,
// each contender on a server of its own:
//
//   - `vup service start --foreground` with a throw-away HOME (the real
//     monitor: XFixes owner-change events on one kept connection);
//   - the X11 watch of the library in a child, XFixes events (the same path
//     without the rest of the monitor);
//   - the 1-second poll that opens a new display connection every second,
//     creates an unmapped 1x1 window, converts CLIPBOARD to UTF8_STRING,
//     waits for the SelectionNotify, reads and deletes the property and
//     closes the display (plain Xlib, below);
//   - the library's own poll mode, which polls every second on one kept
//     connection;
//   - `wl-paste --watch echo x` on headless sway.
//
// Every contender is started, given a few seconds to settle, then its CPU
// time is read, the idle period is waited, and it is read again: only the
// difference is reported, so start-up costs nothing. CPU time is the run time
// in nanoseconds from /proc/PID/task/*/schedstat, summed over the threads of
// the process and over its live children; /proc/PID/stat (utime, stime and
// the reaped children's cutime, cstime, in clock ticks) is printed beside it
// as a coarse cross-check that also counts threads and children that ended.
// The X server (or compositor) and the clipboard owner of each contender are
// measured the same way, since a poll makes them work too (an idle Xvfb uses
// nothing of its own; headless sway does, watched or not).
//
// After the idle period each contender must notice one real change of the
// clipboard, so a watcher that died or never watched cannot pass for a
// cheap one.
//
// Usage: vup_idle_cpu [seconds] (default 60). Needs Xvfb and xclip; sway
// and wl-clipboard for the Wayland line.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/x11.hpp"
#include "support/desktop.hpp"

// After the project headers: Xlib defines Status, Bool and None as macros.
#include <X11/Xlib.h>

using namespace vup;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// ---- CPU time of a process

struct Sample {
  unsigned long long runNs = 0;  // schedstat: threads of the process and its live children
  unsigned long long ticks = 0;  // stat: utime + stime + cutime + cstime
  std::set<int> tasks;           // thread ids and live child pids seen
};

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

unsigned long long taskRunNs(const std::string& taskDir) {
  unsigned long long ns = 0;
  std::istringstream(readAll(taskDir + "/schedstat")) >> ns;
  return ns;
}

// The fields of /proc/PID/stat after the command name (field 3 onwards).
std::vector<std::string> statFields(int pid) {
  const std::string s = readAll("/proc/" + std::to_string(pid) + "/stat");
  const auto close = s.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream in(s.substr(close + 1));
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

std::string commOf(int pid) {
  std::string c = readAll("/proc/" + std::to_string(pid) + "/comm");
  while (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

std::vector<int> childrenOf(int pid) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const int p = std::atoi(e->d_name);
    if (p <= 0) continue;
    auto f = statFields(p);
    if (f.size() > 1 && std::atoi(f[1].c_str()) == pid) out.push_back(p);
  }
  ::closedir(d);
  return out;
}

void addProcess(int pid, Sample& s, bool withChildren) {
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(base.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const int tid = std::atoi(e->d_name);
      if (tid <= 0) continue;
      s.runNs += taskRunNs(base + "/" + e->d_name);
      s.tasks.insert(tid);
    }
    ::closedir(d);
  }
  auto f = statFields(pid);
  // utime, stime, cutime, cstime are fields 14-17, here 11-14.
  if (f.size() > 14)
    for (int i = 11; i <= 14; ++i) s.ticks += std::strtoull(f[i].c_str(), nullptr, 10);
  if (withChildren)
    for (int c : childrenOf(pid)) addProcess(c, s, true);
}

Sample sample(int pid) {
  Sample s;
  if (pid > 0) addProcess(pid, s, true);
  return s;
}

// ---- the 1-second poll with a new display connection for every poll

// Reads CLIPBOARD as UTF8_STRING on a connection of its own: opens the
// display, creates an unmapped 1x1 window, asks for the conversion, waits
// (up to 5 s) for the SelectionNotify, reads and deletes the property, and
// closes the display.
std::optional<std::string> readOnce() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  char clipName[] = "CLIPBOARD", utf8Name[] = "UTF8_STRING", propName[] = "VUP_SELECTION";
  char* names[] = {clipName, utf8Name, propName};
  Atom atoms[3];
  XInternAtoms(d, names, 3, False, atoms);
  XConvertSelection(d, atoms[0], atoms[1], atoms[2], w, CurrentTime);
  XFlush(d);
  std::optional<std::string> text;
  bool answered = false;
  const auto deadline = Clock::now() + 5s;
  while (!answered) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == SelectionNotify && ev.xselection.requestor == w) {
        answered = true;
        if (ev.xselection.property != None) {
          Atom type;
          int format;
          unsigned long n, after;
          unsigned char* data = nullptr;
          if (XGetWindowProperty(d, w, atoms[2], 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &n,
                                 &after, &data) == Success &&
              type == atoms[1] && format == 8 && n > 0)
            text.emplace(reinterpret_cast<char*>(data), n);
          if (data) XFree(data);
        }
        break;
      }
    }
    if (answered) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd pf{ConnectionNumber(d), POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
  }
  XCloseDisplay(d);
  return text;
}

// Remembers the text at the start, then reads once a second and writes one
// line to standard output for each different, non-empty text. Polls never
// overlap: the next tick is taken after the previous read has finished.
[[noreturn]] void describedPoll() {
  std::optional<std::string> remembered = readOnce();
  auto next = Clock::now() + 1s;
  while (true) {
    std::this_thread::sleep_until(next);
    auto text = readOnce();
    if (text && text != remembered) {
      remembered = text;
      (void)!::write(1, "changed\n", 8);
    }
    next += 1s;
    if (next < Clock::now()) next = Clock::now() + 1s;
  }
}

// The library's watch, one line on standard output per reported text.
[[noreturn]] void libraryWatch(clipboard::x11::WatchMode mode) {
  clipboard::X11Clipboard c(mode);
  core::Context ctx;
  auto s = c.Watch(ctx);
  while (s->Receive()) (void)!::write(1, "changed\n", 8);
  _exit(1);  // the watch ended on its own
}

// ---- contenders

// A forked child running `body` with DISPLAY set and standard output on
// `outFd`; ended with SIGTERM and reaped when it goes away.
class Forked {
 public:
  template <class F>
  Forked(const std::string& display, int outFd, F body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("DISPLAY", display.c_str(), 1);
      ::unsetenv("WAYLAND_DISPLAY");
      ::dup2(outFd, 1);
      body();
      _exit(0);
    }
  }
  ~Forked() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int ws;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
  }
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct Contender {
  std::string name;
  std::string log;  // standard output of the watcher
  int watcher = -1, server = -1, owner = -1;
  Sample w0, w1, s0, s1, o0, o1;
  bool alive = false, seen = false;
  std::function<void()> change;   // puts a new text on its clipboard
  std::function<bool()> noticed;  // the watcher reported it

  double watcherSeconds() const { return static_cast<double>(w1.runNs - w0.runNs) / 1e9; }
  double tickSeconds() const {
    return static_cast<double>(w1.ticks - w0.ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  double serverSeconds() const { return static_cast<double>(s1.runNs - s0.runNs) / 1e9; }
  double ownerSeconds() const { return static_cast<double>(o1.runNs - o0.runNs) / 1e9; }
  double allSeconds() const { return watcherSeconds() + serverSeconds() + ownerSeconds(); }
};

size_t countLines(const std::string& path) {
  const std::string s = readAll(path);
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

int openLog(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

std::string ratio(double a, double b) {
  if (b <= 0 && a <= 0) return "n/a (neither was scheduled at all: 0 ns each)";
  if (b <= 0) return "n/a (the reference was not scheduled at all: 0 ns)";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", a / b);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 60;
  constexpr auto settle = 3s;
  if (!testing::XvfbServer::Available()) {
    std::fprintf(stderr, "vup_idle_cpu: Xvfb and xclip are needed\n");
    return 1;
  }
  testing::TempDir work;
  const std::string owner = VUP_TEST_X11_OWNER;

  // One X server and one clipboard owner per X11 contender.
  std::vector<std::unique_ptr<testing::XvfbServer>> xs;
  std::vector<std::unique_ptr<testing::ChildProcess>> owners;
  auto xServer = [&] {
    xs.push_back(std::make_unique<testing::XvfbServer>());
    auto& x = *xs.back();
    owners.push_back(std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{owner, "idle"},
        testing::CurrentEnv({{"DISPLAY", x.Display()}, {"WAYLAND_DISPLAY", ""}})));
    if (!testing::WaitFor([&] { return x.Paste("", 2000ms).out == "idle"; }, 10s, 20ms))
      throw std::runtime_error("the clipboard owner did not come up");
    return &x;
  };

  // Declared after the X servers and owners, so they go first on the way
  // out: the watchers, then sway, then the monitor's HOME.
  testing::TempDir home;
  std::unique_ptr<testing::SwayServer> sway;
  std::vector<Contender> cs;
  std::vector<std::unique_ptr<Forked>> forked;
  std::vector<std::unique_ptr<testing::ChildProcess>> spawned;

  auto addX11 = [&](const std::string& name, auto start) {
    testing::XvfbServer* x = xServer();
    Contender c;
    c.name = name;
    c.log = work / ("log" + std::to_string(cs.size()));
    c.server = x->pid();
    c.owner = owners.back()->pid();
    const int fd = openLog(c.log);
    c.watcher = start(*x, fd);
    ::close(fd);
    c.change = [x] { x->Copy("changed"); };
    const std::string log = c.log;
    c.noticed = [log] { return readAll(log).find("changed\n") != std::string::npos; };
    cs.push_back(std::move(c));
  };
  auto fork = [&](auto body) {
    return [&, body](testing::XvfbServer& x, int fd) {
      forked.push_back(std::make_unique<Forked>(x.Display(), fd, body));
      return forked.back()->pid();
    };
  };

  // The real monitor, with a HOME of its own.
  addX11("vup service start --foreground (events)", [&](testing::XvfbServer& x, int fd) {
    auto env = testing::BaseEnv(home.path());
    env["DISPLAY"] = x.Display();
    spawned.push_back(std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{testing::VupBinary(), "service", "start", "--foreground"}, env, fd));
    return spawned.back()->pid();
  });
  const std::string monitorLog = cs.back().log;
  cs.back().noticed = [monitorLog] { return readAll(monitorLog).find("Added [") != std::string::npos; };
  addX11("X11 watch in a child, XFixes events", fork([] { libraryWatch(clipboard::x11::WatchMode::kAuto); }));
  addX11("1-second poll, new connection each poll", fork([] { describedPoll(); }));
  addX11("1-second poll on one kept connection",
         fork([] { libraryWatch(clipboard::x11::WatchMode::kPoll); }));

  if (testing::SwayServer::Available()) {
    sway = std::make_unique<testing::SwayServer>();
    auto env = testing::CurrentEnv(sway->Env());
    int swayPid = -1;
    for (int p : childrenOf(::getpid()))
      if (commOf(p) == "sway") swayPid = p;
    spawned.push_back(std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{*testing::FindProgram("wl-copy"), "--foreground", "idle"}, env));
    const int wlOwner = spawned.back()->pid();
    if (!testing::WaitFor([&] { return sway->Paste().out == "idle"; }, 10s, 20ms))
      throw std::runtime_error("wl-copy did not take the clipboard");
    Contender c;
    c.name = "wl-paste --watch echo x";
    c.log = work / "log-wayland";
    const int fd = openLog(c.log);
    spawned.push_back(std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{*testing::FindProgram("wl-paste"), "--watch", "echo", "x"}, env, fd));
    ::close(fd);
    c.watcher = spawned.back()->pid();
    c.server = swayPid;
    c.owner = wlOwner;
    testing::SwayServer* w = sway.get();
    c.change = [w] { w->Copy("changed"); };
    cs.push_back(std::move(c));
  }

  std::this_thread::sleep_for(settle);
  if (sway) {
    // wl-paste runs its command once for the text present at the start.
    Contender& c = cs.back();
    const size_t before = countLines(c.log);
    const std::string log = c.log;
    c.noticed = [log, before] { return countLines(log) > before; };
  }

  for (auto& c : cs) {
    c.w0 = sample(c.watcher);
    c.s0 = sample(c.server);
    c.o0 = sample(c.owner);
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (auto& c : cs) {
    c.w1 = sample(c.watcher);
    c.s1 = sample(c.server);
    c.o1 = sample(c.owner);
    auto f = statFields(c.watcher);
    c.alive = !f.empty() && f[0] != "Z";
  }
  for (auto& c : cs) {
    if (!c.alive) continue;
    c.change();
    c.seen = testing::WaitFor(c.noticed, 5s, 20ms);
  }

  std::printf("CPU seconds over %d s idle, after %d s to settle, each contender on its own server\n", seconds,
              static_cast<int>(settle.count()));
  std::printf(
      "(run time from /proc/PID/task/*/schedstat in ns; 'ticks' is /proc/PID/stat "
      "utime+stime+cutime+cstime)\n");
  std::printf("  %-42s %10s %8s %7s %10s %10s  %s\n", "contender", "watcher", "ticks", "threads", "server",
              "owner", "change seen");
  bool ok = true;
  for (auto& c : cs) {
    std::printf("  %-42s %10.6f %8.2f %7zu %10.6f %10.6f  %s%s\n", (c.name + " :").c_str(),
                c.watcherSeconds(), c.tickSeconds(), c.w1.tasks.size(), c.serverSeconds(), c.ownerSeconds(),
                c.seen ? "yes" : "NO",
                c.w0.tasks != c.w1.tasks ? " (threads or children changed during the period)" : "");
    ok = ok && c.alive && c.seen;
  }
  const Contender& events = cs[0];
  const Contender& poll = cs[2];
  std::printf("  events/described poll, watcher   : %s (target <= 0.1: %s)\n",
              ratio(events.watcherSeconds(), poll.watcherSeconds()).c_str(),
              poll.watcherSeconds() > 0 && events.watcherSeconds() <= 0.1 * poll.watcherSeconds()
                  ? "met"
                  : "not met");
  std::printf("  events/described poll, with server and owner : %s\n",
              ratio(events.allSeconds(), poll.allSeconds()).c_str());
  if (cs.size() > 4) {
    std::printf("  events/wl-paste --watch, watcher : %s\n",
                ratio(events.watcherSeconds(), cs[4].watcherSeconds()).c_str());
    // No ratio with the compositor: headless sway keeps working when idle
    // whether or not anything watches its clipboard.
  }
  if (!ok) std::printf("  some contender died or did not see a change: its figure means nothing\n");
  return ok ? 0 : 1;
}
