// The daemon and its starter where they meet trouble: an interrupted start,
// a descriptor 3 that is not the starter's, a history directory that does
// not exist, a daemon killed with SIGKILL, a restart, texts too large to
// keep, and errors that must say what to do. Each test runs in a PID
// namespace of its own where it signals or counts processes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "service_fixture.hpp"

namespace vup::testing {
namespace {

const std::string kBanner = "Clipboard monitor started. Press Ctrl+C to stop.\n";

int64_t parseStarted(const std::string& out) {
  const std::string head = "Daemon started (PID ";
  if (out.rfind(head, 0) != 0) return -1;
  return std::stoll(out.substr(head.size()));
}

std::string startedLines(int64_t pid, const Home& home) {
  return "Daemon started (PID " + std::to_string(pid) + ")\nLog file: " + home.LogFile() + "\n";
}

// One field of /proc/PID/stat after the command: the state letter, or the
// parent's PID as text. Empty when the process is gone.
std::string statField(pid_t pid, int index) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  char state = 0;
  int ppid = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return "";
  return index == 0 ? std::string(1, state) : std::to_string(ppid);
}

bool alive(pid_t pid) {
  const std::string s = statField(pid, 0);
  return !s.empty() && s != "Z" && s != "X";
}

// The live processes of this namespace whose command line starts with `args`
// (the first one compared by its last path component).
std::vector<pid_t> processes(const std::vector<std::string>& args) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (!alive(pid)) continue;
    std::vector<std::string> words;
    const std::string cmdline = ReadFile(e.path() / "cmdline");
    for (size_t at = 0; at < cmdline.size();) {
      const size_t end = cmdline.find('\0', at);
      words.push_back(cmdline.substr(at, end - at));
      at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    if (words.size() < args.size() || words.empty()) continue;
    words[0] = words[0].substr(words[0].rfind('/') + 1);
    if (std::equal(args.begin(), args.end(), words.begin())) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> monitors() {
  const std::string vup = std::filesystem::path(VupBinary()).filename();
  return processes({vup, "service", "start"});
}

// Starts `vup args` with HOME and `env`, descriptor 3 on `fd3` (when >= 0),
// in a process group of its own when `ownGroup`.
pid_t spawnVup(const Home& home, const std::vector<std::string>& args, std::map<std::string, std::string> env,
               int fd3, bool ownGroup, const std::string& out, const std::string& err) {
  auto all = BaseEnv(home.path());
  for (const auto& [k, v] : env) all[k] = v;
  const os::CStringArray a(VupBinary(), args), e(all);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  if (::posix_spawn(&pid, a.data()[0], &fa, &attr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// VUP_READY_FD names whatever descriptor 3 is: only a socket that the
// starter made is ever written. A file of the user's or a pipe get nothing.
TEST(DaemonHardening, OnlyTheStartersSocketIsWrittenAsReady) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  for (const bool pipeEnd : {false, true}) {
    SCOPED_TRACE(pipeEnd ? "a pipe" : "a file of the user's");
    Home home;
    TempDir files;
    const std::string notes = home / "notes.txt";
    WriteFile(notes, "my notes\n");
    int fd3 = -1, pipeRead = -1;
    if (pipeEnd) {
      int p[2];
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
      pipeRead = p[0];
      fd3 = p[1];
    } else {
      fd3 = ::open(notes.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    ASSERT_GE(fd3, 0);
    auto env = x.Env();
    env["VUP_DAEMON"] = "1";
    env["VUP_READY_FD"] = "3";
    const pid_t pid = spawnVup(home, {"service", "start"}, env, fd3, false, files / "out", files / "err");
    ::close(fd3);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(files / "out").find(kBanner) != std::string::npos; }, 15s));
    // Recording shows that the watch runs: readiness has come and gone.
    ASSERT_GT(CopyUntilRecorded([&](const std::string& t) { x.Copy(t); },
                                [&] { return ReadFile(files / "out"); }, "probe"),
              0)
        << ReadFile(files / "err");
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitEnded(pid), 0);
    Reap(pid);
    EXPECT_EQ(ReadFile(notes), "my notes\n");
    if (pipeEnd) {
      ::fcntl(pipeRead, F_SETFL, O_NONBLOCK);
      char b;
      EXPECT_EQ(::read(pipeRead, &b, 1), 0) << "nothing was written into the pipe";
      ::close(pipeRead);
    }
  }
}

// Ctrl+C (SIGINT to the starter's process group) while start waits for a
// daemon that is slow to get ready (its X server is stopped), or a SIGKILL
// of the starter: the daemon must not go on where status and stop cannot
// see it, nor anything it started.
TEST(DaemonHardening, AnInterruptedStartLeavesNoDaemonBehind) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  const struct {
    const char* name;
    int sig;
    bool group;
    std::string said;  // by the starter on standard error, or in the daemon's log
  } cases[] = {
      {"Ctrl+C", SIGINT, true, "Error starting daemon: interrupted; the daemon (PID "},
      {"SIGKILL of the starter", SIGKILL, false,
       "Error starting daemon: the process that started it ended before it was ready; exiting\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    TempDir files;
    ASSERT_EQ(::kill(x.pid(), SIGSTOP), 0);
    const pid_t starter =
        spawnVup(home, {"service", "start"}, x.Env(), -1, true, files / "out", files / "err");
    ASSERT_GT(starter, 0);
    // The daemon child waits for the X server's answer in a probe of its
    // own (a third process), which gives up after a few seconds.
    ASSERT_TRUE(WaitFor([] { return monitors().size() == 3; }, 10s))
        << "the starter, its daemon child and the child's probe: " << monitors().size();
    ASSERT_EQ(::kill(c.group ? -starter : starter, c.sig), 0);
    EXPECT_EQ(WaitEnded(starter), 128 + c.sig);
    Reap(starter);
    const bool gone = WaitFor([] { return monitors().empty(); }, 10s);
    ::kill(x.pid(), SIGCONT);
    EXPECT_TRUE(gone) << "a daemon runs on without a PID file: " << monitors().size();
    EXPECT_FALSE(Exists(home.PidFile()));
    EXPECT_EQ(RunVup(home.path(), {"service", "status"}, x.Env()).out, "Daemon is not running\n");
    EXPECT_NE((ReadFile(files / "err") + home.Log()).find(c.said), std::string::npos)
        << ReadFile(files / "err") << home.Log();
    // A start now is the only monitor.
    RunResult start = RunVup(home.path(), {"service", "start"}, x.Env());
    ASSERT_EQ(start.status, 0) << start.err;
    EXPECT_EQ(monitors().size(), 1u);
    EXPECT_EQ(RunVup(home.path(), {"service", "stop"}, x.Env()).status, 0);
    WaitFor([] { return monitors().empty(); }, 10s);
  }
}

// A dbLocation in directories that do not exist: they are made (mode 0700)
// before the monitor reports ready and copies are recorded; one that cannot
// be made fails the start with the reason.
TEST(DaemonHardening, TheHistorysMissingDirectoriesAreMadeOrTheStartFails) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  const auto env = x.Env();
  {
    Home home;
    const std::string db = home / "new/deeper/history.db";
    WriteFile(home / ".config/vup/config.json", "{\"dbLocation\": \"" + db + "\"}\n");
    RunResult start = RunVup(home.path(), {"service", "start"}, env);
    ASSERT_EQ(start.status, 0) << start.err;
    const int64_t pid = parseStarted(start.out);
    EXPECT_EQ(start.out, startedLines(pid, home));
    EXPECT_EQ(ModeOf(home / "new"), 0700u);
    EXPECT_EQ(ModeOf(home / "new/deeper"), 0700u);
    ASSERT_GT(
        CopyUntilRecorded([&](const std::string& t) { x.Copy(t); }, [&] { return home.Log(); }, "probe"), 0)
        << home.Log();
    EXPECT_TRUE(Exists(db));
    EXPECT_EQ(RunVup(home.path(), {"service", "stop"}, env).status, 0);
    Reap(static_cast<pid_t>(pid));
  }
  {
    Home home;
    WriteFile(home / "plain-file", "not a directory\n");
    WriteFile(home / ".config/vup/config.json",
              "{\"dbLocation\": \"" + (home / "plain-file/history.db") + "\"}\n");
    RunResult start = RunVup(home.path(), {"service", "start"}, env);
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(start.out, "");
    EXPECT_NE(start.err.find("exited before it was ready:\nError opening the history for writing: mkdir " +
                             (home / "plain-file") + ": not a directory\n"),
              std::string::npos)
        << start.err;
    EXPECT_FALSE(Exists(home.PidFile()));
    EXPECT_EQ(ReadFile(home / "plain-file"), "not a directory\n");
  }
}

// The wl-paste --watch child ends with its monitor, however the monitor
// ends: SIGKILL leaves it no chance to clean up.
TEST(DaemonHardening, TheWaylandWatcherEndsWithAKilledDaemon) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_SWAY(w);
  Home home;
  RunResult start = RunVup(home.path(), {"service", "start"}, w.Env());
  ASSERT_EQ(start.status, 0) << start.err;
  const pid_t pid = static_cast<pid_t>(parseStarted(start.out));
  std::vector<pid_t> watchers;
  ASSERT_TRUE(WaitFor(
      [&] {
        watchers.clear();
        for (pid_t p : processes({"wl-paste", "--watch"}))
          if (statField(p, 1) == std::to_string(pid)) watchers.push_back(p);
        return watchers.size() == 1;
      },
      10s));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(WaitFor([&] { return !alive(watchers[0]); }, 10s)) << "the watcher outlived its daemon";
  Reap(pid);
  EXPECT_TRUE(processes({"wl-paste", "--watch"}).empty());
}

TEST(DaemonHardening, RestartStopsThenStarts) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  Home home;
  const auto env = x.Env();
  // Nothing running: the stop says so, the start starts.
  RunResult first = RunVup(home.path(), {"service", "restart"}, env);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(first.out.starts_with("No running daemon found\n")) << first.out;
  const int64_t pid = parseStarted(first.out.substr(first.out.find('\n') + 1));
  ASSERT_GT(pid, 1) << first.out;
  EXPECT_EQ(first.out, "No running daemon found\n" + startedLines(pid, home));

  RunResult second = RunVup(home.path(), {"service", "restart"}, env);
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string stopped = "Stopped daemon (PID " + std::to_string(pid) + ")\n";
  ASSERT_TRUE(second.out.starts_with(stopped)) << second.out;
  const int64_t pid2 = parseStarted(second.out.substr(stopped.size()));
  ASSERT_GT(pid2, 1) << second.out;
  EXPECT_NE(pid2, pid);
  EXPECT_EQ(second.out, stopped + startedLines(pid2, home));
  Reap(static_cast<pid_t>(pid));
  EXPECT_FALSE(alive(static_cast<pid_t>(pid)));
  EXPECT_EQ(RunVup(home.path(), {"service", "status"}, env).out,
            "Daemon is running (PID " + std::to_string(pid2) + ")\n");
  EXPECT_EQ(monitors().size(), 1u);
  EXPECT_EQ(RunVup(home.path(), {"service", "stop"}, env).status, 0);
}

std::string bigText(size_t n, const std::string& stem) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += stem + " " + std::to_string(s.size()) + "\n";
  s.resize(n);
  return s;
}

// Texts too large for the history, by their size or through the escaping
// of their line, each get one log line with the size and the reason and
// nothing of their content, on both backends.
void expectSizeRefusalsLogged(const std::function<void(const std::string&)>& copy,
                              const std::map<std::string, std::string>& env) {
  Home home;
  RunResult start = RunVup(home.path(), {"service", "start"}, env);
  ASSERT_EQ(start.status, 0) << start.err;
  const pid_t pid = static_cast<pid_t>(parseStarted(start.out));
  ASSERT_GT(CopyUntilRecorded(
                copy, [&] { return home.Log(); }, "probe"),
            0)
      << home.Log();
  const std::string readNoFurther =
      "Not recorded: a text of more than 1048576 bytes; a history line is read back only below 1 MiB "
      "(1048576 "
      "bytes); the clipboard was read no further\n";
  const struct {
    const char* name;
    std::string text;
    std::string line;
  } cases[] = {
      {"1.05 MiB", bigText(1101005, "onepointohfive"), readNoFurther},
      {"5 MiB", bigText(5 << 20, "fivemebibytes"), readNoFurther},
      {"700 KB of tabs", std::string(700000, '\t'),
       "Not recorded: a text of 700000 bytes, whose history line would be 1400058 bytes; a history line is "
       "read "
       "back only below 1 MiB (1048576 bytes)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = home.Log().size();
    copy(c.text);
    ASSERT_TRUE(WaitFor([&] { return home.Log().find("Not recorded: ", before) != std::string::npos; }, 20s))
        << home.Log().substr(before);
    const std::string marker = std::string("after ") + c.name;
    copy(marker);
    ASSERT_TRUE(WaitFor([&] { return home.Log().find("]: " + marker + "\n") != std::string::npos; }, 20s))
        << home.Log().substr(before);
    const std::string part = home.Log().substr(before);
    EXPECT_EQ(part.substr(0, part.find("Added [")), c.line) << "one line, with the size and the reason";
  }
  const std::string log = home.Log();
  for (const std::string word : {"onepointohfive", "fivemebibytes", "\t"}) {
    EXPECT_EQ(log.find(word), std::string::npos) << "the log holds content: " << word;
  }
  EXPECT_EQ(home.Values().size(), 4u);  // the probe and the three markers
  EXPECT_EQ(RunVup(home.path(), {"service", "stop"}, env).status, 0);
  Reap(pid);
}

// `xclip -i` with `text`, without waiting for a paste to give it back (the
// fixture's Copy does): a monitor that gave up an INCR transfer of a text it
// cannot keep leaves xclip's one transfer hanging for a while.
void xclipCopy(const XvfbServer& x, const std::string& text) {
  TempDir files;
  WriteFile(files / "text", text);
  auto env = CurrentEnv(x.Env());
  const os::CStringArray a(std::vector<std::string>{*FindProgram("xclip"), "-selection", "clipboard", "-i"}),
      e(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string in = files / "text";
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, a.data()[0], &fa, nullptr, a.data(), e.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::waitpid(pid, nullptr, 0);
}

TEST(DaemonHardening, TextsTooLargeToKeepAreLoggedOnX11) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  expectSizeRefusalsLogged(
      [&](const std::string& t) {
        if (t.size() < 1000) return x.Copy(t);
        xclipCopy(x, t);
      },
      x.Env());
}

TEST(DaemonHardening, TextsTooLargeToKeepAreLoggedOnWayland) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_SWAY(w);
  expectSizeRefusalsLogged([&](const std::string& t) { w.Copy(t); }, w.Env());
}

// Errors that say what to do: a watch that cannot reach the compositor
// carries wl-paste's own message; a libX11 that cannot be loaded names
// the Debian package.
TEST(DaemonHardening, ErrorsCarryTheToolsMessageAndThePackage) {
  Home home;
  TempDir runtime;
  {
    VupProcess vup(home, {"service", "start", "--foreground"},
                   {{"WAYLAND_DISPLAY", "wayland-gone"}, {"XDG_RUNTIME_DIR", runtime.path()}});
    if (!FindProgram("wl-paste")) VUP_MISSING_PEER("wl-clipboard is not installed");
    ASSERT_TRUE(WaitFor([&] { return vup.Err().find("restarting it in 1s\n") != std::string::npos; }, 10s))
        << vup.Err();
    const std::string err = vup.Err();
    const std::string head = "Clipboard watch ended: wl-paste --watch stopped (exit status 1: ";
    ASSERT_EQ(err.rfind(head, 0), 0u) << err;
    // wl-paste's own words follow, whatever its version says exactly.
    EXPECT_GT(err.find(')', head.size()), head.size() + 5) << err;
    vup.Signal(SIGTERM);
    EXPECT_EQ(vup.Wait(), 0);
  }
  {
    // libX11 in the search path's first place that is not a library.
    TempDir libs;
    WriteFile(libs / "libX11.so.6", "not a library");
    WriteFile(libs / "libX11.so", "not a library");
    RunResult r = RunVup(home.path(), {"service", "start", "--foreground"},
                         {{"DISPLAY", ":99"}, {"LD_LIBRARY_PATH", libs.path()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.err.starts_with("Error creating monitor: failed to initialize clipboard: clipboard unavailable: "
                          "Failed to initialize the X11 display"))
        << r.err;
    EXPECT_TRUE(
        r.err.ends_with("Then this package should be ready to use.\nlibX11 could not be loaded: install "
                        "the Debian package libx11-6 (and libxfixes3, for change notifications)\n"))
        << r.err;
  }
}

}  // namespace
}  // namespace vup::testing
