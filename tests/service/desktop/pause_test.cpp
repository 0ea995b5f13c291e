// `vup service pause` / `resume` against real monitors on a real X server
// and a real Wayland compositor: a pause is about the history, not one
// process. What is copied while paused never reaches the history or the
// log, whichever monitor runs (the daemon, --foreground), across restarts,
// and also when the pause came before the monitor; status says so.
#include "service/pause.hpp"

#include <thread>

#include "service_fixture.hpp"

namespace vup::testing {
namespace {

int64_t startDaemon(const Home& home, const std::map<std::string, std::string>& env) {
  RunResult start = RunVup(home.path(), {"service", "start"}, env);
  const std::string head = "Daemon started (PID ";
  if (start.status != 0 || start.out.rfind(head, 0) != 0) return -1;
  return std::stoll(start.out.substr(head.size()));
}

void stopDaemon(const Home& home, const std::map<std::string, std::string>& env, int64_t pid) {
  EXPECT_EQ(RunVup(home.path(), {"service", "stop"}, env).out,
            "Stopped daemon (PID " + std::to_string(pid) + ")\n");
  Reap(static_cast<pid_t>(pid));
}

bool logged(const std::string& log, const std::string& text) {
  return log.find("]: " + text + "\n") != std::string::npos;
}

const std::string kNoDaemon =
    " (no running daemon found; every monitor of this history honours it, also one started later)\n";

TEST(Pause, APauseReachesEveryMonitorAndHoldsUntilResumed) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  Home home;
  const auto env = x.Env();
  const std::string pauseFile = home / ".config/vup/vup.paused";

  // With no monitor running the pause is taken all the same, and said so.
  RunResult r = RunVup(home.path(), {"service", "pause"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Paused recording" + kNoDaemon);
  EXPECT_EQ(RunVup(home.path(), {"service", "status"}, env).out, "Daemon is not running, recording paused\n");

  // A daemon started while paused records nothing, the text present at its
  // start included.
  x.Copy("copied before the start");
  const int64_t pid = startDaemon(home, env);
  ASSERT_GT(pid, 1) << home.Log();
  const std::string n = std::to_string(pid);
  x.Copy("secret password");
  std::this_thread::sleep_for(3s);  // several of the X backend's polls
  EXPECT_EQ(RunVup(home.path(), {"service", "status"}, env).out,
            "Daemon is running (PID " + n + "), recording paused\n");
  EXPECT_EQ(RunVup(home.path(), {"service", "pause"}, env).out, "Recording already paused (PID " + n + ")\n");

  EXPECT_EQ(RunVup(home.path(), {"service", "resume"}, env).out, "Resumed recording (PID " + n + ")\n");
  EXPECT_FALSE(Exists(pauseFile));
  EXPECT_EQ(RunVup(home.path(), {"service", "resume"}, env).out, "Recording is not paused (PID " + n + ")\n");
  ASSERT_GT(CopyUntilRecorded([&](const std::string& t) { x.Copy(t); }, [&] { return home.Log(); }, "probe"),
            0)
      << home.Log();

  // A pause holds across a restart of the daemon.
  EXPECT_EQ(RunVup(home.path(), {"service", "pause"}, env).out, "Paused recording (PID " + n + ")\n");
  stopDaemon(home, env, pid);
  EXPECT_TRUE(Exists(pauseFile));
  const int64_t pid2 = startDaemon(home, env);
  ASSERT_GT(pid2, 1) << home.Log();
  const std::string n2 = std::to_string(pid2);
  EXPECT_EQ(RunVup(home.path(), {"service", "status"}, env).out,
            "Daemon is running (PID " + n2 + "), recording paused\n");
  x.Copy("secret after the restart");
  std::this_thread::sleep_for(3s);
  stopDaemon(home, env, pid2);

  // A monitor in the foreground (as the systemd unit runs it) honours it too.
  VupProcess fg(home, {"service", "start", "--foreground"}, env);
  ASSERT_TRUE(fg.WaitOut("Clipboard monitor started")) << fg.Err();
  std::this_thread::sleep_for(1500ms);
  x.Copy("secret in the foreground");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(RunVup(home.path(), {"service", "resume"}, env).out,
            "Resumed recording (no running daemon found)\n");
  ASSERT_GT(CopyUntilRecorded([&](const std::string& t) { x.Copy(t); }, [&] { return fg.Out(); }, "fg"), 0)
      << fg.Out() << fg.Err();
  fg.Signal(SIGTERM);
  EXPECT_EQ(fg.Wait(), 0);

  const std::string everything = home.Log() + fg.Out() + fg.Err();
  for (const std::string t : {"copied before the start", "secret password", "secret after the restart",
                              "secret in the foreground"}) {
    EXPECT_FALSE(logged(everything, t)) << t << "\n" << everything;
    EXPECT_EQ(home.IdOf(t), std::nullopt) << t;
  }
}

// A pause file as earlier versions wrote it (the paused daemon's PID) is a
// pause too, until resumed.
TEST(Pause, AnEarlierVersionsPauseFileStillPauses) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  Home home;
  const auto env = x.Env();
  WriteFile(home / ".config/vup/vup.paused", "4242");
  const int64_t pid = startDaemon(home, env);
  ASSERT_GT(pid, 1) << home.Log();
  EXPECT_EQ(RunVup(home.path(), {"service", "status"}, env).out,
            "Daemon is running (PID " + std::to_string(pid) + "), recording paused\n");
  std::this_thread::sleep_for(1500ms);
  x.Copy("while paused");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(home.IdOf("while paused"), std::nullopt);
  EXPECT_EQ(RunVup(home.path(), {"service", "resume"}, env).out,
            "Resumed recording (PID " + std::to_string(pid) + ")\n");
  ASSERT_GT(CopyUntilRecorded([&](const std::string& t) { x.Copy(t); }, [&] { return home.Log(); }, "fresh"),
            0)
      << home.Log();
  stopDaemon(home, env, pid);
}

// The Wayland watch reports the text on the clipboard when it starts: a
// monitor (re)started while paused must not record it.
TEST(Pause, AWaylandMonitorStartedWhilePausedDoesNotRecordTheClipboard) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_SWAY(w);
  Home home;
  const auto env = w.Env();
  w.Copy("password on the clipboard");
  EXPECT_EQ(RunVup(home.path(), {"service", "pause"}, env).out, "Paused recording" + kNoDaemon);
  const int64_t pid = startDaemon(home, env);
  ASSERT_GT(pid, 1) << home.Log();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(RunVup(home.path(), {"service", "resume"}, env).out,
            "Resumed recording (PID " + std::to_string(pid) + ")\n");
  w.Copy("after resume");
  ASSERT_TRUE(WaitFor([&] { return logged(home.Log(), "after resume"); }, 10s)) << home.Log();
  EXPECT_FALSE(logged(home.Log(), "password on the clipboard")) << home.Log();
  EXPECT_EQ(home.IdOf("password on the clipboard"), std::nullopt);
  stopDaemon(home, env, pid);
}

// `--for` ends by itself; `--next` leaves out exactly one text. Both reach
// a running daemon through the file, as a plain pause does.
TEST(Pause, ForAPeriodAndForTheNextTextOnly) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  Home home;
  const auto env = x.Env();
  const int64_t pid = startDaemon(home, env);
  ASSERT_GT(pid, 1) << home.Log();
  const std::string n = std::to_string(pid);
  ASSERT_GT(CopyUntilRecorded([&](const std::string& t) { x.Copy(t); }, [&] { return home.Log(); }, "probe"),
            0)
      << home.Log();

  RunResult r = RunVup(home.path(), {"service", "pause", "--for", "4s"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Paused recording until 2") && r.out.ends_with(" (PID " + n + ")\n"))
      << r.out;
  const std::string status = RunVup(home.path(), {"service", "status"}, env).out;
  EXPECT_TRUE(status.starts_with("Daemon is running (PID " + n + "), recording paused until 2")) << status;
  x.Copy("during the pause");
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(RunVup(home.path(), {"service", "status"}, env).out, "Daemon is running (PID " + n + ")\n");
  x.Copy("after the pause");
  ASSERT_TRUE(WaitFor([&] { return logged(home.Log(), "after the pause"); }, 10s)) << home.Log();

  r = RunVup(home.path(), {"service", "pause", "--next"}, env);
  EXPECT_EQ(r.out, "The next text copied will not be recorded (PID " + n + ")\n") << r.err;
  EXPECT_EQ(RunVup(home.path(), {"service", "status"}, env).out,
            "Daemon is running (PID " + n + "), the next text will not be recorded\n");
  x.Copy("the one to skip");
  ASSERT_TRUE(WaitFor([&] { return home.Log().find("Skipped one text") != std::string::npos; }, 10s))
      << home.Log();
  x.Copy("recorded again");
  ASSERT_TRUE(WaitFor([&] { return logged(home.Log(), "recorded again"); }, 10s)) << home.Log();
  EXPECT_EQ(RunVup(home.path(), {"service", "status"}, env).out, "Daemon is running (PID " + n + ")\n");

  for (const std::string t : {"during the pause", "the one to skip"}) {
    EXPECT_FALSE(logged(home.Log(), t)) << home.Log();
    EXPECT_EQ(home.IdOf(t), std::nullopt) << t;
  }
  stopDaemon(home, env, pid);
}

// The --next mark is the history's, not one process's: set while a
// foreground monitor runs, it is taken by that monitor; set while none runs,
// by the daemon started afterwards (no second monitor runs beside the first
// to take it twice).
TEST(Pause, TheNextTextIsLeftOutByWhicheverMonitorRecordsTheHistory) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  Home home;
  const auto env = x.Env();
  auto recorded = [&](const std::string& t) { return home.IdOf(t).has_value(); };
  {
    VupProcess fg(home, {"service", "start", "--foreground"}, env);
    ASSERT_TRUE(fg.WaitOut("Clipboard monitor started")) << fg.Err();
    ASSERT_GT(CopyUntilRecorded([&](const std::string& t) { x.Copy(t); }, [&] { return fg.Out(); }, "probe"),
              0)
        << fg.Out() << fg.Err();
    EXPECT_EQ(RunVup(home.path(), {"service", "pause", "--next"}, env).out,
              "The next text copied will not be recorded" + kNoDaemon);
    x.Copy("the one to skip");
    ASSERT_TRUE(WaitFor([&] { return fg.Err().find("Skipped one text") != std::string::npos; }, 10s))
        << fg.Err();
    x.Copy("recorded again");
    ASSERT_TRUE(WaitFor([&] { return recorded("recorded again"); }, 10s)) << fg.Out();
    fg.Signal(SIGTERM);
    EXPECT_EQ(fg.Wait(), 0);
  }
  EXPECT_EQ(RunVup(home.path(), {"service", "pause", "--next"}, env).out,
            "The next text copied will not be recorded" + kNoDaemon);
  // The text on the clipboard when the daemon starts is the next text.
  x.Copy("on the clipboard at the start");
  const int64_t pid = startDaemon(home, env);
  ASSERT_GT(pid, 1) << home.Log();
  ASSERT_TRUE(WaitFor([&] { return home.Log().find("Skipped one text") != std::string::npos; }, 10s))
      << home.Log();
  x.Copy("after the start");
  ASSERT_TRUE(WaitFor([&] { return recorded("after the start"); }, 10s)) << home.Log();
  EXPECT_FALSE(recorded("the one to skip"));
  EXPECT_FALSE(recorded("on the clipboard at the start"));
  stopDaemon(home, env, pid);
}

// The end kept in the file is never before the moment asked for: started
// just after a whole second, a pause "--for 3s" kept to the second rounded
// down would end up to a second early.
TEST(Pause, APauseForAPeriodNeverEndsBeforeIt) {
  Home home;
  using namespace std::chrono;
  for (int round = 0; round < 2; ++round) {
    // Just after a whole second, where rounding down loses the most.
    const auto now = system_clock::now();
    std::this_thread::sleep_until(ceil<seconds>(now) + milliseconds(20));
    const auto before = system_clock::now();
    RunResult r = RunVup(home.path(), {"service", "pause", "--for", "3s"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto state = service::ReadPause(home / ".config/vup/vup.paused");
    ASSERT_TRUE(state && state->untilUnix) << (state ? "no until-time" : state.error().Text());
    const auto asked = before + seconds(3);
    EXPECT_GE(system_clock::time_point(seconds(*state->untilUnix)), asked)
        << "ends at " << *state->untilUnix << ", asked for "
        << duration_cast<milliseconds>(asked.time_since_epoch()).count() << " ms";
    EXPECT_LE(system_clock::time_point(seconds(*state->untilUnix)), system_clock::now() + seconds(4));
    EXPECT_EQ(RunVup(home.path(), {"service", "resume"}).status, 0);
  }
}

TEST(Pause, ADurationThatCannotBeReadIsAFlagErrorThatNamesIt) {
  Home home;
  const struct {
    std::string value, why;
  } cases[] = {
      {"30", "missing unit (s, m, h or d) after 30"},
      {"2w", "unknown unit \"w\" (use s, m, h or d)"},
      {"0m", "must be more than 0"},
      {"-5m", "expected a number at \"-5m\""},
      {"m", "expected a number at \"m\""},
      {"", "empty"},
  };
  for (const auto& c : cases) {
    RunResult r = RunVup(home.path(), {"service", "pause", "--for", c.value});
    EXPECT_EQ(r.status, 1) << c.value;
    EXPECT_EQ(r.err, "Error: invalid argument \"" + c.value + "\" for \"--for\" flag: " + c.why + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(Exists(home / ".config/vup/vup.paused")) << c.value;
  }
}

}  // namespace
}  // namespace vup::testing
