// The daemon and the commands that control it, through the built binary.
// Every test here runs in a PID namespace of its own (see
// VUP_IN_OWN_PID_NAMESPACE): a fault that signals a wrong number can only
// hit processes of the test, and these tests check that it hits none.
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "service_fixture.hpp"

namespace vup::testing {
namespace {

using namespace std::string_literals;

const std::string kBanner = "Clipboard monitor started. Press Ctrl+C to stop.\n";

size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

int64_t parseStarted(const std::string& out) {
  const std::string head = "Daemon started (PID ";
  if (out.rfind(head, 0) != 0) return -1;
  return std::stoll(out.substr(head.size()));
}

// The PID named by a start that failed because its daemon ended before it
// was ready, or -1.
int64_t parseNotReady(const RunResult& r) {
  const std::string head = "Error starting daemon: the daemon (PID ";
  if (r.status != 1 || r.out != "" || r.err.rfind(head, 0) != 0) return -1;
  const std::string pid = r.err.substr(head.size(), r.err.find(')') - head.size());
  if (r.err.find(") exited before it was ready:\n") != head.size() + pid.size()) return -1;
  return std::stoll(pid);
}

std::string startedLines(int64_t pid, const Home& home) {
  return "Daemon started (PID " + std::to_string(pid) + ")\nLog file: " + home.LogFile() + "\n";
}

// A program of the test that is not vup: it must survive every command.
struct Bystander {
  pid_t pid = -1;
  Bystander() {
    pid = ::fork();
    if (pid == 0) {
      ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  bool Alive() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  ~Bystander() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(Daemon, StartCopyStatusStopWithARealXServer) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  Home home;
  const auto env = x.Env();

  EXPECT_EQ(RunVup(home.path(), {"service", "status"}, env).out, "Daemon is not running\n");

  // A VUP_DAEMON other than "1" starts a daemon, and the child sees "1" only.
  auto startEnv = env;
  startEnv["VUP_DAEMON"] = "yes";
  RunResult start = RunVup(home.path(), {"service", "start"}, startEnv);
  ASSERT_EQ(start.status, 0) << start.err;
  const int64_t pid = parseStarted(start.out);
  ASSERT_GT(pid, 1) << start.out;
  EXPECT_EQ(start.out, startedLines(pid, home));
  {
    const std::string proc = "/proc/" + std::to_string(pid);
    // Its own session, input from the null device, output to the log.
    const std::string stat = ReadFile(proc + "/stat");
    char state;
    long ppid, pgrp, session;
    ASSERT_EQ(
        std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session),
        4);
    EXPECT_EQ(session, pid);
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/0"), "/dev/null");
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/1"), home.LogFile());
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/2"), home.LogFile());
    const std::string environ = ReadFile(proc + "/environ");
    EXPECT_TRUE(environ.ends_with("\0VUP_DAEMON=1\0"s)) << environ;
    EXPECT_EQ(count(environ, "VUP_DAEMON="), 1u);
    EXPECT_EQ(ReadFile(proc + "/cmdline"), std::string(VupBinary()) + "\0service\0start\0--foreground\0"s);
  }
  EXPECT_EQ(ReadFile(home.PidFile()), std::to_string(pid));
  ASSERT_TRUE(WaitFor([&] { return home.Log().find(kBanner) != std::string::npos; }, 15s)) << home.Log();
  struct stat st {};
  ASSERT_EQ(::stat(home.LogFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RunResult again = RunVup(home.path(), {"service", "start"}, env);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Daemon already running (PID " + std::to_string(pid) + ")\n");

  ASSERT_GT(CopyUntilRecorded([&](const std::string& t) { x.Copy(t); }, [&] { return home.Log(); }, "probe"),
            0)
      << home.Log();
  for (const std::string t : {"first", "second"}) {
    x.Copy(t);
    ASSERT_TRUE(WaitFor([&] { return home.Log().find("]: " + t + "\n") != std::string::npos; }, 10s))
        << home.Log();
  }
  EXPECT_EQ(RunVup(home.path(), {"service", "status"}, env).out,
            "Daemon is running (PID " + std::to_string(pid) + ")\n");

  // Deleting an entry while the daemon runs: it stays deleted, and what is
  // copied afterwards is all there.
  auto firstId = home.IdOf("first");
  ASSERT_TRUE(firstId);
  RunResult del = RunVup(home.path(), {"-d", *firstId}, env);
  ASSERT_EQ(del.status, 0) << del.out << del.err;
  for (const std::string t : {"third", "fourth"}) {
    x.Copy(t);
    ASSERT_TRUE(WaitFor([&] { return home.Log().find("]: " + t + "\n") != std::string::npos; }, 10s))
        << home.Log();
  }
  auto values = home.Values();
  ASSERT_GE(values.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(values.begin(), values.begin() + 3),
            (std::vector<std::string>{"fourth", "third", "second"}));
  EXPECT_EQ(std::count(values.begin(), values.end(), "first"), 0);

  // A foreground run beside the daemon does not start, and leaves the
  // daemon's PID file alone.
  {
    VupProcess fg(home, {"service", "start", "--foreground"}, env);
    ASSERT_EQ(fg.Wait(), 1) << fg.Out() << fg.Err();
    EXPECT_EQ(fg.Out(), "");
  }
  EXPECT_EQ(ReadFile(home.PidFile()), std::to_string(pid));

  RunResult stop = RunVup(home.path(), {"service", "stop"}, env);
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "Stopped daemon (PID " + std::to_string(pid) + ")\n");
  EXPECT_FALSE(Exists(home.PidFile()));
  EXPECT_EQ(WaitEnded(static_cast<pid_t>(pid)), 0);
  Reap(static_cast<pid_t>(pid));
  EXPECT_TRUE(home.Log().ends_with("\nShutting down...\n")) << home.Log();
  EXPECT_EQ(RunVup(home.path(), {"service", "stop"}, env).out, "No running daemon found\n");
  EXPECT_EQ(RunVup(home.path(), {"service", "status"}, env).out, "Daemon is not running\n");

  // The log grows across runs: a second daemon adds its own banner.
  RunResult restart = RunVup(home.path(), {"service", "start"}, env);
  const int64_t pid2 = parseStarted(restart.out);
  ASSERT_GT(pid2, 1) << restart.out;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = home.Log();
        size_t n = 0;
        for (size_t at = log.find(kBanner); at != std::string::npos; at = log.find(kBanner, at + 1)) ++n;
        return n == 2;
      },
      15s))
      << home.Log();
  EXPECT_EQ(RunVup(home.path(), {"service", "stop"}, env).out,
            "Stopped daemon (PID " + std::to_string(pid2) + ")\n");
  EXPECT_EQ(WaitEnded(static_cast<pid_t>(pid2)), 0);
  Reap(static_cast<pid_t>(pid2));
}

TEST(Daemon, TwoStartsAtTheSameMomentStartOneDaemon) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  for (int round = 0; round < 3; ++round) {
    Home home;
    RunResult a, b;
    std::thread ta([&] { a = RunVup(home.path(), {"service", "start"}, x.Env()); });
    std::thread tb([&] { b = RunVup(home.path(), {"service", "start"}, x.Env()); });
    ta.join();
    tb.join();
    const bool aStarted = parseStarted(a.out) > 0;
    const bool bStarted = parseStarted(b.out) > 0;
    ASSERT_NE(aStarted, bStarted) << a.out << "---\n" << b.out;
    const int64_t pid = aStarted ? parseStarted(a.out) : parseStarted(b.out);
    EXPECT_EQ((aStarted ? b : a).out, "Daemon already running (PID " + std::to_string(pid) + ")\n");
    // Stopped only once it has taken over its signals; before that SIGTERM
    // would end it by the default action.
    ASSERT_TRUE(WaitFor([&] { return home.Log().find(kBanner) != std::string::npos; }, 15s)) << home.Log();
    EXPECT_EQ(RunVup(home.path(), {"service", "stop"}).out,
              "Stopped daemon (PID " + std::to_string(pid) + ")\n");
    EXPECT_EQ(WaitEnded(static_cast<pid_t>(pid)), 0);
    Reap(static_cast<pid_t>(pid));
  }
}

// What stop, status and start make of a PID file that names no daemon.
TEST(Daemon, PidFilesThatNameNoDaemon) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  Bystander bystander;
  ASSERT_TRUE(bystander.Alive());

  // A number that no process holds any more.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  Reap(gone);
  // A daemon that has ended but was not reaped yet (a zombie still answers
  // signal 0): its backend fails without a display, so it ends at once.
  pid_t zombie;
  {
    Home h;
    zombie = static_cast<pid_t>(parseNotReady(RunVup(h.path(), {"service", "start"})));
    ASSERT_GT(zombie, 1);
    ASSERT_EQ(WaitEnded(zombie), 1);
  }

  const std::string p = std::to_string(bystander.pid);
  const struct {
    const char* name;
    std::string text;
    bool invalid;
    std::string parseError;
  } cases[] = {
      {"stale", std::to_string(gone), false, ""},
      {"zombie daemon", std::to_string(zombie), false, ""},
      {"foreign process", p, false, ""},
      {"this test (PID 1)", "1", false, ""},
      {"beyond the range of PIDs", std::to_string((int64_t{1} << 32) + bystander.pid), false, ""},
      {"trailing newline", p + "\n", true, "strconv.ParseInt: parsing \"" + p + "\\n\": invalid syntax"},
      {"empty", "", true, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"zero", "0", true, "PID 0 is not a positive number"},
      {"minus one", "-1", true, "PID -1 is not a positive number"},
      {"negative group", "-" + p, true, "PID -" + p + " is not a positive number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Home home;
      WriteFile(home.PidFile(), c.text);
      RunResult stop = RunVup(home.path(), {"service", "stop"});
      if (c.invalid) {
        EXPECT_EQ(stop.status, 1);
        EXPECT_EQ(stop.out, "");
        EXPECT_EQ(stop.err, "Invalid PID file: " + c.parseError + "\n");
        EXPECT_EQ(ReadFile(home.PidFile()), c.text);
      } else {
        EXPECT_EQ(stop.status, 0);
        EXPECT_EQ(stop.out, "Daemon not running (PID " + c.text + ")\n");
        EXPECT_FALSE(Exists(home.PidFile()));
      }
    }
    {
      Home home;
      WriteFile(home.PidFile(), c.text);
      RunResult status = RunVup(home.path(), {"service", "status"});
      EXPECT_EQ(status.status, 0);
      if (c.invalid) {
        EXPECT_EQ(status.out, "Daemon is not running (invalid PID file)\n");
        EXPECT_EQ(ReadFile(home.PidFile()), c.text);
      } else {
        EXPECT_EQ(status.out, "Daemon is not running\n");
        EXPECT_FALSE(Exists(home.PidFile()));
      }
    }
    {
      Home home;
      WriteFile(home.PidFile(), c.text);
      RunResult start = RunVup(home.path(), {"service", "start"}, x.Env());
      EXPECT_EQ(start.status, 0) << start.err;
      const int64_t pid = parseStarted(start.out);
      ASSERT_GT(pid, 1) << start.out;
      EXPECT_EQ(start.out, startedLines(pid, home));
      // The file names the new daemon.
      EXPECT_EQ(ReadFile(home.PidFile()), std::to_string(pid));
      EXPECT_EQ(RunVup(home.path(), {"service", "stop"}).out,
                "Stopped daemon (PID " + std::to_string(pid) + ")\n");
      EXPECT_EQ(WaitEnded(static_cast<pid_t>(pid), 0ms), 0);
      Reap(static_cast<pid_t>(pid));
    }
    EXPECT_TRUE(bystander.Alive()) << "a foreign process was signalled";
  }
  Reap(zombie);
}

TEST(Daemon, ABackendThatCannotStartIsReportedInTheLog) {
  VUP_IN_OWN_PID_NAMESPACE();
  Home home;
  // No display at all, as with `env -i HOME=... vup service start`: start
  // waits for the daemon, which fails, and says why.
  RunResult start = RunVup(home.path(), {"service", "start"}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(start.status, 1) << start.out;
  EXPECT_EQ(start.out, "");
  const int64_t pid = parseNotReady(start);
  ASSERT_GT(pid, 1) << start.err;
  const std::string cause = start.err.substr(start.err.find('\n') + 1);
  EXPECT_EQ(cause.rfind("Error creating monitor: failed to initialize clipboard: clipboard unavailable: ", 0),
            0u)
      << start.err;
  // The whole message, not cut at its first blank line.
  EXPECT_TRUE(cause.ends_with("Then this package should be ready to use.\n")) << cause;
  EXPECT_EQ(WaitEnded(static_cast<pid_t>(pid)), 1);
  Reap(static_cast<pid_t>(pid));
  const std::string log = home.Log();
  EXPECT_EQ(log.rfind("Error creating monitor: failed to initialize clipboard: ", 0), 0u) << log;
  EXPECT_TRUE(log.starts_with(cause)) << "the lines shown are the log's own";
  EXPECT_FALSE(Exists(home.PidFile()));
  EXPECT_EQ(RunVup(home.path(), {"service", "status"}).out, "Daemon is not running\n");
}

// Only VUP_DAEMON=1 exactly marks the daemon child, which runs the monitor
// itself; any other value starts a daemon.
TEST(Daemon, OnlyVupDaemonEqualToOneRunsInTheForeground) {
  VUP_IN_OWN_PID_NAMESPACE();
  const struct {
    std::string value;
    bool foreground;
  } cases[] = {{"1", true}, {"yes", false}, {"11", false}, {"true", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("VUP_DAEMON=" + c.value);
    Home home;
    // No display: a monitor fails at once, in whichever process it runs.
    RunResult r = RunVup(home.path(), {"service", "start"}, {{"VUP_DAEMON", c.value}});
    if (c.foreground) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("Error creating monitor: failed to initialize clipboard: ", 0), 0u) << r.err;
      EXPECT_FALSE(Exists(home.PidFile()));
    } else {
      const int64_t pid = parseNotReady(r);
      ASSERT_GT(pid, 1) << r.out << r.err;
      EXPECT_EQ(WaitEnded(static_cast<pid_t>(pid)), 1);
      Reap(static_cast<pid_t>(pid));
      EXPECT_EQ(home.Log().rfind("Error creating monitor: ", 0), 0u) << home.Log();
    }
  }
}

// stop reports the daemon stopped only once it has ended; one that does not
// end in time (here: held stopped, so SIGTERM waits) is reported with
// status 1, and status still finds it running.
TEST(Daemon, StopWaitsUntilTheDaemonHasEnded) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  Home home;
  RunResult start = RunVup(home.path(), {"service", "start"}, x.Env());
  const int64_t pid = parseStarted(start.out);
  ASSERT_GT(pid, 1) << start.out << start.err;
  ASSERT_TRUE(WaitFor([&] { return home.Log().find(kBanner) != std::string::npos; }, 15s)) << home.Log();
  const std::string running = "Daemon is running (PID " + std::to_string(pid) + ")\n";

  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
  RunResult stop = RunVup(home.path(), {"service", "stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.err, "Daemon (PID " + std::to_string(pid) +
                          ") has not exited 5 seconds after SIGTERM; it is still running\n");
  EXPECT_EQ(RunVup(home.path(), {"service", "status"}).out, running);
  EXPECT_TRUE(Exists(home.PidFile()));

  // Let it go: the pending SIGTERM ends it.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGCONT), 0);
  EXPECT_EQ(WaitEnded(static_cast<pid_t>(pid)), 0);
  Reap(static_cast<pid_t>(pid));
  EXPECT_EQ(RunVup(home.path(), {"service", "status"}).out, "Daemon is not running\n");

  // A daemon that ends at once has ended when stop says so.
  start = RunVup(home.path(), {"service", "start"}, x.Env());
  const int64_t pid2 = parseStarted(start.out);
  ASSERT_GT(pid2, 1) << start.out << start.err;
  ASSERT_TRUE(WaitFor([&] { return count(home.Log(), kBanner) == 2; }, 15s)) << home.Log();
  stop = RunVup(home.path(), {"service", "stop"});
  EXPECT_EQ(stop.out, "Stopped daemon (PID " + std::to_string(pid2) + ")\n");
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(WaitEnded(static_cast<pid_t>(pid2), 0ms), 0) << "stop returned before the daemon had ended";
  Reap(static_cast<pid_t>(pid2));
  EXPECT_FALSE(Exists(home.PidFile()));
}

// A datagram socket of the test, bound to `name` (a path, or '@' for the
// abstract namespace), as systemd offers one in NOTIFY_SOCKET.
struct NotifySocket {
  int fd = -1;
  explicit NotifySocket(const std::string& name) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/'));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~NotifySocket() {
    if (fd >= 0) ::close(fd);
  }
  // The next message, or nothing after `t`.
  std::optional<std::string> Receive(std::chrono::milliseconds t) const {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(t.count())) <= 0) return std::nullopt;
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
};

// One monitor records a history: a second one, whichever way it is started
// (the daemon, in the foreground, by the systemd unit), names the one that
// records it and does not start; once that one has ended, however it ended,
// the next one starts.
TEST(Daemon, ASecondMonitorOfAHistoryNamesTheFirstAndDoesNotStart) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  Home home;
  const auto env = x.Env();
  const std::string refused = "; not starting a second monitor\n";
  auto records = [&](const std::string& who) { return who + " already records " + home.History(); };

  // The daemon first: a foreground run, and one as the unit runs it, say so.
  RunResult start = RunVup(home.path(), {"service", "start"}, env);
  const int64_t daemon = parseStarted(start.out);
  ASSERT_GT(daemon, 1) << start.out << start.err;
  const std::string theDaemon = "the daemon (PID " + std::to_string(daemon) + ")";
  for (const auto& extra :
       {std::map<std::string, std::string>{}, {{"NOTIFY_SOCKET", home / "no-one-listens"}}}) {
    auto runEnv = env;
    runEnv.insert(extra.begin(), extra.end());
    RunResult fg = RunVup(home.path(), {"service", "start", "--foreground"}, runEnv);
    EXPECT_EQ(fg.status, 1);
    EXPECT_EQ(fg.out, "");
    EXPECT_EQ(fg.err, "Error: " + records(theDaemon) + refused);
  }
  EXPECT_EQ(ReadFile(home.PidFile()), std::to_string(daemon));
  ASSERT_EQ(RunVup(home.path(), {"service", "stop"}, env).status, 0);
  EXPECT_EQ(WaitEnded(static_cast<pid_t>(daemon)), 0);
  Reap(static_cast<pid_t>(daemon));

  // A monitor in the foreground, then as the systemd unit: `start` starts no
  // daemon beside it, and a second foreground run does not start either.
  const struct {
    std::map<std::string, std::string> env;
    std::string who;
  } firsts[] = {
      {{}, "a monitor in the foreground (PID "},
      {{{"NOTIFY_SOCKET", home / "no-one-listens"}}, "the systemd unit's monitor (PID "},
  };
  for (const auto& first : firsts) {
    auto runEnv = env;
    runEnv.insert(first.env.begin(), first.env.end());
    VupProcess fg(home, {"service", "start", "--foreground"}, runEnv);
    ASSERT_TRUE(fg.WaitOut(kBanner)) << fg.Err();
    const std::string who = first.who + std::to_string(fg.pid()) + ")";
    RunResult again = RunVup(home.path(), {"service", "start"}, env);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "Monitor already running: " + records(who) + "; no daemon started\n");
    EXPECT_FALSE(Exists(home.PidFile()));
    RunResult second = RunVup(home.path(), {"service", "start", "--foreground"}, env);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "Error: " + records(who) + refused);
    // However it ends, the next monitor starts.
    fg.Signal(first.env.empty() ? SIGKILL : SIGTERM);
    fg.Wait();
  }
  VupProcess last(home, {"service", "start", "--foreground"}, env);
  ASSERT_TRUE(last.WaitOut(kBanner)) << last.Err();
  last.Signal(SIGTERM);
  EXPECT_EQ(last.Wait(), 0) << last.Err();
}

// Under a systemd unit of Type=notify the monitor says "READY=1" once its
// watch runs, on a socket path or an abstract name alike, and only then.
TEST(Daemon, TheForegroundMonitorTellsSystemdWhenItIsReady) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  TempDir sockets;
  // Abstract names are shared by the whole machine: one of its own.
  const std::string abstract =
      "@vup-test-notify-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  for (const std::string& name : {sockets / "notify", abstract}) {
    SCOPED_TRACE(name);
    NotifySocket sock(name);
    ASSERT_GE(sock.fd, 0) << std::strerror(errno);
    Home home;
    auto env = x.Env();
    env["NOTIFY_SOCKET"] = name;
    VupProcess vup(home, {"service", "start", "--foreground"}, env);
    EXPECT_EQ(sock.Receive(15s), "READY=1");
    ASSERT_TRUE(vup.WaitOut(kBanner)) << vup.Out() << vup.Err();
    EXPECT_EQ(sock.Receive(300ms), std::nullopt) << "said more than once";
    vup.Signal(SIGTERM);
    EXPECT_EQ(vup.Wait(), 0) << vup.Err();
  }
  // No display: it never says so.
  NotifySocket sock(sockets / "never");
  Home home;
  VupProcess vup(home, {"service", "start", "--foreground"}, {{"NOTIFY_SOCKET", sockets / "never"}});
  EXPECT_EQ(vup.Wait(), 1);
  EXPECT_EQ(sock.Receive(0ms), std::nullopt);
}

// On Wayland too, start returns once the watch runs, and its copies count.
TEST(Daemon, StartOnWaylandReturnsOnceTheWatchRuns) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_SWAY(w);
  Home home;
  RunResult start = RunVup(home.path(), {"service", "start"}, w.Env());
  const int64_t pid = parseStarted(start.out);
  ASSERT_GT(pid, 1) << start.out << start.err;
  EXPECT_EQ(start.out, startedLines(pid, home));
  EXPECT_NE(home.Log().find(kBanner), std::string::npos) << "ready before the banner: " << home.Log();
  w.Copy("first after start");
  EXPECT_TRUE(WaitFor([&] { return home.Log().find("]: first after start\n") != std::string::npos; }, 10s))
      << home.Log();
  EXPECT_EQ(RunVup(home.path(), {"service", "stop"}).out,
            "Stopped daemon (PID " + std::to_string(pid) + ")\n");
  Reap(static_cast<pid_t>(pid));
}

// A FIFO or a device put in the PID file's place while the daemon runs does
// not hold up its shutdown.
TEST(Daemon, ShutdownIsNotHeldUpByWhatStandsInThePidFilesPlace) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"symlink to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    RunResult start = RunVup(home.path(), {"service", "start"}, x.Env());
    const int64_t pid = parseStarted(start.out);
    ASSERT_GT(pid, 1) << start.out << start.err;
    std::filesystem::remove(home.PidFile());
    c.make(home.PidFile());
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    const auto ended = WaitEnded(static_cast<pid_t>(pid), 15s);
    EXPECT_EQ(ended, 0) << home.Log();
    if (!ended) ::kill(static_cast<pid_t>(pid), SIGKILL);
    Reap(static_cast<pid_t>(pid));
  }
}

}  // namespace
}  // namespace vup::testing
