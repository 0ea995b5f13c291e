// A monitor whose watch ends by itself: it starts the watch again and says
// so, and gives up with status 1 when the watch keeps dying at once.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "service_fixture.hpp"

namespace vup::testing {
namespace {

const std::string kBanner = "Clipboard monitor started. Press Ctrl+C to stop.\n";
const std::string kRestart = "Clipboard watch ended: ";

// The search resumes one byte after a match, so overlapping matches count too: "aa" is found twice
// in "aaa". The markers counted here cannot overlap themselves.
size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// The children of `parent` whose command line starts with `args`.
std::vector<pid_t> childrenRunning(pid_t parent, const std::vector<std::string>& args) {
  std::vector<pid_t> out;
  std::error_code ec;
  // With the error code given, a /proc that cannot be opened makes the loop empty instead of
  // throwing.
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(e.path() / "stat");
    // The second field of stat is the command name in parentheses, and that name may itself hold
    // spaces or a ')'. Only the last ')' surely ends it: in "42 (a) b) S 7" the scan starts at " S
    // 7" and reads state S and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    std::string cmdline = ReadFile(e.path() / "cmdline");
    std::string want;
    // The kernel ends each argument in cmdline with a NUL, so the wanted text does too; "--watch"
    // then cannot match a longer option that starts the same. The NUL is built with a length
    // because a "\0" literal would append nothing.
    for (const auto& a : args) want += a + std::string(1, '\0');
    // The second test accepts a program started by its full path, where the name follows a slash
    // and not the start of the line.
    if (cmdline.rfind(want, 0) == 0 || cmdline.find("/" + want) != std::string::npos)
      out.push_back(std::stoi(name));
  }
  return out;
}

TEST(WatchRestart, AKilledWaylandWatcherIsStartedAgain) {
  VUP_REQUIRE_SWAY(w);
  Home home;
  VupProcess vup(home, {"service", "start", "--foreground"}, w.Env());
  ASSERT_TRUE(vup.WaitOut(kBanner)) << vup.Err();
  // A recorded probe proves that the watch is running before it is killed.
  ASSERT_GT(CopyUntilRecorded([&](const std::string& t) { w.Copy(t); }, [&] { return vup.Out(); }, "probe"),
            0)
      << vup.Out() << vup.Err();

  // Filled by the wait below, which ends only when there is exactly one watcher, so watchers[0]
  // exists when it is killed.
  std::vector<pid_t> watchers;
  ASSERT_TRUE(WaitFor(
      [&] {
        watchers = childrenRunning(vup.pid(), {"wl-paste", "--watch"});
        return watchers.size() == 1;
      },
      10s));
  // The watcher was started by the monitor that this test started.
  ASSERT_EQ(::kill(watchers[0], SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return vup.Err().find(kRestart) != std::string::npos; }, 10s)) << vup.Err();
  EXPECT_NE(vup.Err().find("restarting it in 1s\n"), std::string::npos) << vup.Err();

  // A new stem keeps the earlier "probe" lines from counting as success. Copies made during the
  // pause may be missed, which the repeated tries make up for.
  ASSERT_GT(CopyUntilRecorded([&](const std::string& t) { w.Copy(t); }, [&] { return vup.Out(); }, "after"),
            0)
      << vup.Out() << vup.Err();
  vup.Signal(SIGTERM);
  EXPECT_EQ(vup.Wait(), 0);
  // Counted after the exit, so a second restart or a shutdown reported as an ended watch would
  // show up here.
  EXPECT_EQ(count(vup.Err(), kRestart), 1u) << vup.Err();
}

TEST(WatchRestart, CopiesAfterTheXServerRestartedAreRecorded) {
  VUP_REQUIRE_XVFB(x);
  Home home;
  VupProcess vup(home, {"service", "start", "--foreground"}, x.Env());
  ASSERT_TRUE(vup.WaitOut(kBanner)) << vup.Err();
  ASSERT_GT(CopyUntilRecorded([&](const std::string& t) { x.Copy(t); }, [&] { return vup.Out(); }, "probe"),
            0)
      << vup.Out() << vup.Err();
  x.Restart();
  ASSERT_GT(CopyUntilRecorded([&](const std::string& t) { x.Copy(t); }, [&] { return vup.Out(); }, "after"),
            0)
      << vup.Out() << vup.Err();
  vup.Signal(SIGINT);
  EXPECT_EQ(vup.Wait(), 0) << vup.Err();
}

// A wl-paste whose --watch ends at once, as on a compositor without the
// data-control protocol: five restarts (1+2+4+8+16 s of pauses), then the
// monitor ends with status 1 and says why.
TEST(WatchRestart, AWatcherThatAlwaysExitsAtOnceEndsTheMonitorWithStatusOne) {
  Home home;
  const std::string bin = home / "bin";
  std::filesystem::create_directories(bin);
  WriteFile(bin + "/wl-paste",
            "#!/bin/sh\n"
            "echo 'Watch mode requires a compositor that supports the data-control protocol' >&2\n"
            "exit 1\n",
            0755);
  WriteFile(bin + "/wl-copy", "#!/bin/sh\ncat >/dev/null\n", 0755);
  const char* path = std::getenv("PATH");
  // The stub directory comes first in PATH, so its wl-paste and wl-copy win over installed ones,
  // while the shell scripts still find cat in the rest.
  VupProcess vup(
      home, {"service", "start", "--foreground"},
      {{"WAYLAND_DISPLAY", "wayland-test"}, {"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}});
  // The pauses alone add up to 31 s, more than the 15 s that Wait allows by default.
  const auto status = vup.Wait(90s);
  ASSERT_TRUE(status) << vup.Out() << vup.Err();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(vup.Out(), kBanner);
  const std::string err = vup.Err();
  EXPECT_EQ(count(err, kRestart), 5u) << err;
  for (const char* pause : {"1s\n", "2s\n", "4s\n", "8s\n", "16s\n"}) {
    EXPECT_NE(err.find(std::string("restarting it in ") + pause), std::string::npos) << err;
  }
  // Cuts from the last restart message on; what follows its line break is everything the monitor
  // printed after the fifth restart, which must be the one final error line.
  const std::string last = err.substr(err.rfind(kRestart));
  const auto finalLine = last.substr(last.find('\n') + 1);
  EXPECT_EQ(finalLine.rfind("Error running monitor: clipboard watch failed: wl-paste --watch ", 0), 0u)
      << err;
  EXPECT_NE(finalLine.find("data-control protocol"), std::string::npos) << err;
  EXPECT_TRUE(finalLine.ends_with("\n"));
  EXPECT_EQ(count(finalLine, "\n"), 1u) << err;
}

}  // namespace
}  // namespace vup::testing
