// Pins and maxAge with a real daemon on X11 and on Wayland: at start it removes
// what is older than maxAge but the pinned entries, and a copy of a pinned
// text under dedupe "all" keeps the pin.
#include "os/clock.hpp"
#include "service_fixture.hpp"

namespace vup::testing {
namespace {

int64_t startDaemon(const Home& home, const std::map<std::string, std::string>& env) {
  RunResult start = RunVup(home.path(), {"service", "start"}, env);
  const std::string head = "Daemon started (PID ";
  if (start.status != 0 || start.out.rfind(head, 0) != 0) return -1;
  return std::stoll(start.out.substr(head.size()));
}

std::string line(const std::string& id, const std::string& value, int64_t ageSeconds, bool pinned = false) {
  const text::Time t{os::Now().unix - ageSeconds, 0, 0};
  return "{\"id\":\"" + id + "\",\"value\":\"" + value + "\",\"datetime\":\"" + text::FormatRFC3339(t) +
         "\"" + (pinned ? ",\"pinned\":true" : "") + "}\n";
}

// The daemon's start and two copies: the first to find the moment from
// which copies count, the second a repeat of the pinned text.
template <class Copy>
void checkKeeping(const std::map<std::string, std::string>& env, Copy copy) {
  Home home;
  WriteFile(home / ".config/vup/config.json",
            "{\"dbLocation\": \"" + home.History() + "\", \"maxAge\": \"30d\", \"dedupe\": \"all\"}");
  const int64_t day = 86400;
  WriteFile(home.History(),
            line("0001", "pinned recipe", 400 * day, true) + "a note of mine\n" +
                line("0002", "last year", 365 * day) + line("0003", "last week", 7 * day),
            0600);
  const int64_t pid = startDaemon(home, env);
  ASSERT_GT(pid, 1) << home.Log();
  EXPECT_NE(home.Log().find("Removed 1 entry older than maxAge (30d)\n"), std::string::npos) << home.Log();
  EXPECT_EQ(home.Values(), (std::vector<std::string>{"pinned recipe", "last week"}));
  EXPECT_NE(ReadFile(home.History()).find("a note of mine\n"), std::string::npos);

  ASSERT_GT(CopyUntilRecorded(
                copy, [&] { return home.Log(); }, "new"),
            0)
      << home.Log();
  copy("pinned recipe");
  ASSERT_TRUE(WaitFor([&] { return home.Log().find("]: pinned recipe\n") != std::string::npos; }, 10s))
      << home.Log();
  RunResult listed = RunVup(home.path(), {"-l"}, env);
  EXPECT_EQ(listed.out.find(" 1. [0001] "), 0u) << "the repeat took the pin and the ID along\n" << listed.out;
  EXPECT_NE(listed.out.find(" * pinned recipe\n"), std::string::npos) << listed.out;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 3) << listed.out;

  EXPECT_EQ(RunVup(home.path(), {"service", "stop"}, env).status, 0);
  Reap(static_cast<pid_t>(pid));
}

TEST(KeepDesktop, OnX11) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  checkKeeping(x.Env(), [&](const std::string& t) { x.Copy(t); });
}

TEST(KeepDesktop, OnWayland) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_SWAY(w);
  auto env = w.Env();
  env["PATH"] = CurrentEnv().at("PATH");
  checkKeeping(env, [&](const std::string& t) { w.Copy(t); });
}

}  // namespace
}  // namespace vup::testing
