// `vup doctor` with a real monitor on a real X server and a real Wayland
// compositor: it names the monitor that records this history, when it last
// recorded and what it last dropped and why, and says all is well only
// while something records. The state file it reads holds nothing copied.
#include "service_fixture.hpp"

namespace vup::testing {
namespace {

// Runs the doctor command against monitors the tests start themselves and compares its report with
// what they know: PID, display and backend. A shared template takes a daemon through recording,
// pausing and stopping; its copy callback lets the X11 and Wayland tests differ only in
// environment and expected lines. The other tests freeze the X server, and put a daemon beside two
// foreground monitors on one history. Log and state file are polled between steps, because the
// monitors work in processes of their own.
bool hasLine(const std::string& out, const std::string& line) {
  // The newline put in front lets the first line match too, while a last line without its newline
  // does not. Matching to the end of the line keeps "recording" from accepting "recording paused".
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}
bool hasPart(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

size_t countOf(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// Gives the PID read from the command's output, or -1 if the command fails or prints something
// else. Parsing stops at the first character that is no digit, so "Daemon started (PID 4242)"
// gives 4242.
int64_t startDaemon(const Home& home, const std::map<std::string, std::string>& env) {
  RunResult start = RunVup(home.path(), {"service", "start"}, env);
  const std::string head = "Daemon started (PID ";
  if (start.status != 0 || start.out.rfind(head, 0) != 0) return -1;
  return std::stoll(start.out.substr(head.size()));
}

std::string stateFile(const Home& home) { return home / ".config/vup/vup.state"; }

// Starts a daemon, has it record one text and drop one while paused, and
// checks what doctor says meanwhile and after the daemon stops.
template <class Copy>
void checkDoctorAroundADaemon(const Home& home, const std::map<std::string, std::string>& env, Copy copy,
                              const std::string& displayLine, const std::string& backend) {
  const int64_t pid = startDaemon(home, env);
  ASSERT_GT(pid, 1) << home.Log();
  const std::string n = std::to_string(pid);
  ASSERT_GT(CopyUntilRecorded(
                copy, [&] { return home.Log(); }, "kept"),
            0)
      << home.Log();

  RunResult r = RunVup(home.path(), {"doctor"}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(hasLine(r.out, displayLine)) << r.out;
  EXPECT_TRUE(hasLine(r.out, "Monitor: daemon, PID " + n + ", backend " + backend + ", recording")) << r.out;
  EXPECT_TRUE(hasPart(r.out, "\nLast text recorded: 20")) << r.out;
  EXPECT_FALSE(hasPart(r.out, "Last text not recorded")) << r.out;
  EXPECT_TRUE(hasPart(r.out, "\nHistory: " + home.History() + ", ")) << r.out;
  EXPECT_FALSE(hasPart(r.out, "Problem:")) << r.out;
  // Warnings (an old wl-clipboard, say) are counted on the last line.
  const auto warnings = countOf(r.out, "\nWarning: ");
  EXPECT_TRUE(r.out.ends_with(warnings == 0   ? "\nAll is well.\n"
                              : warnings == 1 ? "\nNo problem found, 1 warning to read above.\n"
                                              : "\nNo problem found, " + std::to_string(warnings) +
                                                    " warnings to read above.\n"))
      << r.out;

  ASSERT_EQ(RunVup(home.path(), {"service", "pause"}, env).status, 0);
  copy("secret while paused");
  ASSERT_TRUE(WaitFor([&] { return hasPart(ReadFile(stateFile(home)), "\nreason recording paused\n"); }, 10s))
      << ReadFile(stateFile(home));
  EXPECT_EQ(ModeOf(stateFile(home)), 0600u);
  const std::string state = ReadFile(stateFile(home));
  EXPECT_FALSE(hasPart(state, "kept-")) << state;
  EXPECT_FALSE(hasPart(state, "secret")) << state;
  r = RunVup(home.path(), {"doctor"}, env);
  EXPECT_EQ(r.status, 0) << "a pause is the user's choice\n" << r.out;
  EXPECT_TRUE(hasPart(r.out, "Monitor: daemon, PID " + n + ", backend " + backend + ", recording paused"))
      << r.out;
  EXPECT_TRUE(hasPart(r.out, " ago): recording paused\n")) << r.out;

  ASSERT_EQ(RunVup(home.path(), {"service", "stop"}, env).status, 0);
  Reap(static_cast<pid_t>(pid));
  r = RunVup(home.path(), {"doctor"}, env);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(hasPart(r.out, "Problem: no monitor is recording this history")) << r.out;
  EXPECT_TRUE(hasPart(r.out, "\nLast text recorded: 20")) << "kept after the monitor ends\n" << r.out;
}

TEST(DoctorDesktop, ADaemonOnX11) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  Home home;
  checkDoctorAroundADaemon(
      home, x.Env(), [&](const std::string& t) { x.Copy(t); },
      "Display server: X11, because DISPLAY is set (\"" + x.Display() + "\") and WAYLAND_DISPLAY is not",
      "x11");
}

TEST(DoctorDesktop, ADaemonOnWayland) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_SWAY(w);
  Home home;
  auto env = w.Env();
  env["PATH"] = CurrentEnv().at("PATH");
  checkDoctorAroundADaemon(
      home, env, [&](const std::string& t) { w.Copy(t); },
      "Display server: Wayland, because WAYLAND_DISPLAY is set (\"" + w.WaylandDisplay() + "\")", "wayland");
  RunResult r = RunVup(home.path(), {"doctor"}, env);
  EXPECT_TRUE(hasPart(r.out, "\nwl-paste: ")) << r.out;
  EXPECT_TRUE(hasPart(r.out, "\nwl-copy: ")) << r.out;
  // The installed wl-clipboard (2.1 on Debian 12, 2.2 on Debian 13): before
  // 2.2 the advice is one a user of that release can follow.
  RunResult version = vup::testing::Run(FindProgram("wl-paste").value(),
                                        {.args = {"--version"}, .env = env, .input = {}, .cwd = {}});
  const bool old = hasPart(version.out, "wl-clipboard 2.0") || hasPart(version.out, "wl-clipboard 2.1") ||
                   hasPart(version.out, "wl-clipboard 1.");
  EXPECT_EQ(hasPart(r.out, "is older than 2.2"), old) << version.out << r.out;
  if (old) {
    EXPECT_TRUE(hasPart(r.out, "Before you copy a password, run vup service pause --next")) << r.out;
    EXPECT_FALSE(hasPart(r.out, "Install wl-clipboard 2.2")) << r.out;
  }
}

TEST(DoctorDesktop, AStoppedXServerIsAProblemNotAHang) {
  VUP_REQUIRE_XVFB(x);
  Home home;
  // A stopped process keeps its listening socket, so a client can connect but gets no answer. The
  // server is continued before the checks, so a failing one cannot leave it stopped.
  ASSERT_EQ(::kill(x.pid(), SIGSTOP), 0);
  RunResult r = RunVup(home.path(), {"doctor"}, x.Env());
  ::kill(x.pid(), SIGCONT);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(hasPart(r.out, "Problem: the X display \"" + x.Display() + "\" does not answer (waited 3 s)."))
      << r.out;
  EXPECT_TRUE(hasPart(r.out, "\nSystemd unit: ")) << "the rest of the report follows\n" << r.out;
}

// A daemon whose X server is stopped records nothing: doctor says so on its
// line rather than "recording".
TEST(DoctorDesktop, AMonitorOfAStoppedXServerDoesNotReadAsRecording) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  Home home;
  const int64_t pid = startDaemon(home, x.Env());
  ASSERT_GT(pid, 1) << home.Log();
  ASSERT_TRUE(WaitFor([&] { return Exists(stateFile(home)); }, 10s));
  ASSERT_EQ(::kill(x.pid(), SIGSTOP), 0);
  RunResult r = RunVup(home.path(), {"doctor"}, x.Env());
  ::kill(x.pid(), SIGCONT);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(hasLine(r.out, "Monitor: daemon, PID " + std::to_string(pid) +
                                 ", backend x11, stalled: the X display \"" + x.Display() +
                                 "\" does not answer"))
      << r.out;
  EXPECT_FALSE(hasPart(r.out, ", recording")) << r.out;
  EXPECT_EQ(RunVup(home.path(), {"service", "stop"}, x.Env()).status, 0);
  Reap(static_cast<pid_t>(pid));
}

TEST(DoctorDesktop, AForegroundMonitorAndAStaleCompositor) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  Home home;
  VupProcess fg(home, {"service", "start", "-f"}, x.Env());
  ASSERT_TRUE(fg.WaitOut("Clipboard monitor started")) << fg.Err();
  ASSERT_TRUE(WaitFor([&] { return Exists(stateFile(home)); }, 10s));
  RunResult r = RunVup(home.path(), {"doctor"}, x.Env());
  EXPECT_TRUE(
      hasLine(r.out, "Monitor: foreground, PID " + std::to_string(fg.pid()) + ", backend x11, recording"))
      << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  // A pause holds for every monitor of this history, this one too.
  ASSERT_EQ(RunVup(home.path(), {"service", "pause", "--for", "1h"}, x.Env()).status, 0);
  r = RunVup(home.path(), {"doctor"}, x.Env());
  EXPECT_TRUE(hasPart(r.out, "Monitor: foreground, PID " + std::to_string(fg.pid()) +
                                 ", backend x11, recording paused until 20"))
      << r.out;
  ASSERT_EQ(RunVup(home.path(), {"service", "resume"}, x.Env()).status, 0);
  EXPECT_FALSE(hasPart(r.out, "monitors record this history")) << r.out;

  // Neither a daemon nor a second foreground monitor starts beside it: one
  // monitor records this history.
  RunResult start = RunVup(home.path(), {"service", "start"}, x.Env());
  EXPECT_TRUE(start.out.starts_with("Monitor already running: ")) << start.out << start.err;
  EXPECT_EQ(RunVup(home.path(), {"service", "start", "--foreground"}, x.Env()).status, 1);
  r = RunVup(home.path(), {"doctor"}, x.Env());
  EXPECT_FALSE(hasPart(r.out, "monitors record this history")) << r.out;
  EXPECT_TRUE(hasPart(r.out, "Monitor: foreground, PID " + std::to_string(fg.pid()))) << r.out;

  // A WAYLAND_DISPLAY that names no compositor.
  if (FindProgram("wl-paste")) {
    TempDir runtime;
    r = RunVup(home.path(), {"doctor"},
               {{"WAYLAND_DISPLAY", "wayland-gone"}, {"XDG_RUNTIME_DIR", runtime.path()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(hasPart(r.out, "Problem: wl-paste cannot reach the compositor: ")) << r.out;
  }
}

}  // namespace
}  // namespace vup::testing
