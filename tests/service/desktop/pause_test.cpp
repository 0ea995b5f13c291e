// `vup service pause` / `resume` against a real daemon on a real X server:
// what is copied while paused never reaches the history or the log, the
// status says so, and a daemon started afterwards records again.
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

bool logged(const Home& home, const std::string& text) {
  return home.Log().find("]: " + text + "\n") != std::string::npos;
}

TEST(Pause, PausedDaemonRecordsNothingUntilResumed) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  Home home;
  const auto env = x.Env();
  const std::string pauseFile = home / ".config/vup/vup.paused";

  EXPECT_EQ(RunVup(home.path(), {"service", "pause"}, env).out, "No running daemon found\n");
  EXPECT_FALSE(Exists(pauseFile));

  const int64_t pid = startDaemon(home, env);
  ASSERT_GT(pid, 1) << home.Log();
  const std::string n = std::to_string(pid);
  ASSERT_GT(CopyUntilRecorded([&](const std::string& t) { x.Copy(t); }, [&] { return home.Log(); }, "probe"),
            0)
      << home.Log();

  struct Step {
    std::vector<std::string> args;
    std::string out;
  } steps[] = {
      {{"service", "pause"}, "Paused recording (PID " + n + ")\n"},
      {{"service", "pause"}, "Recording already paused (PID " + n + ")\n"},
      {{"service", "status"}, "Daemon is running (PID " + n + "), recording paused\n"},
  };
  for (const auto& s : steps) {
    auto r = RunVup(home.path(), s.args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, s.out);
  }
  x.Copy("secret password");
  // The X backend polls once a second: give it several polls to see the copy.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(logged(home, "secret password")) << home.Log();
  EXPECT_EQ(home.IdOf("secret password"), std::nullopt);

  EXPECT_EQ(RunVup(home.path(), {"service", "resume"}, env).out, "Resumed recording (PID " + n + ")\n");
  EXPECT_EQ(RunVup(home.path(), {"service", "resume"}, env).out, "Recording is not paused (PID " + n + ")\n");
  EXPECT_EQ(RunVup(home.path(), {"service", "status"}, env).out, "Daemon is running (PID " + n + ")\n");
  x.Copy("after resume");
  ASSERT_TRUE(WaitFor([&] { return logged(home, "after resume"); }, 10s)) << home.Log();
  EXPECT_EQ(home.IdOf("secret password"), std::nullopt);

  // A pause ends with its daemon: one started later records.
  EXPECT_EQ(RunVup(home.path(), {"service", "pause"}, env).out, "Paused recording (PID " + n + ")\n");
  EXPECT_EQ(RunVup(home.path(), {"service", "stop"}, env).out, "Stopped daemon (PID " + n + ")\n");
  Reap(static_cast<pid_t>(pid));
  EXPECT_FALSE(Exists(pauseFile));
  const int64_t pid2 = startDaemon(home, env);
  ASSERT_GT(pid2, 1) << home.Log();
  EXPECT_EQ(RunVup(home.path(), {"service", "status"}, env).out,
            "Daemon is running (PID " + std::to_string(pid2) + ")\n");
  ASSERT_GT(
      CopyUntilRecorded([&](const std::string& t) { x.Copy(t); }, [&] { return home.Log(); }, "restarted"), 0)
      << home.Log();
  EXPECT_EQ(RunVup(home.path(), {"service", "stop"}, env).status, 0);
  Reap(static_cast<pid_t>(pid2));
}

TEST(Pause, AStalePauseFileDoesNotPauseANewDaemon) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  Home home;
  const auto env = x.Env();
  // Left by a daemon killed while paused, naming a PID a new daemon might get.
  const int64_t pid = startDaemon(home, env);
  ASSERT_GT(pid, 1) << home.Log();
  WriteFile(home / ".config/vup/vup.paused", std::to_string(pid));
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  Reap(static_cast<pid_t>(pid));
  const int64_t pid2 = startDaemon(home, env);
  ASSERT_GT(pid2, 1) << home.Log();
  EXPECT_FALSE(Exists(home / ".config/vup/vup.paused"));
  ASSERT_GT(CopyUntilRecorded([&](const std::string& t) { x.Copy(t); }, [&] { return home.Log(); }, "fresh"),
            0)
      << home.Log();
  EXPECT_EQ(RunVup(home.path(), {"service", "stop"}, env).status, 0);
  Reap(static_cast<pid_t>(pid2));
}

}  // namespace
}  // namespace vup::testing
