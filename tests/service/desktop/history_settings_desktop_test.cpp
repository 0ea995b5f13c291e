// "dedupe": "all" and "maxEntries" in the real daemon on a real X server.
#include "service_fixture.hpp"

namespace vup::testing {
namespace {

// Copies five texts to a running daemon one at a time, waiting for another line in its log after
// each, since the length of the history shows neither a repeat nor an entry pushed out by the
// limit.
TEST(HistorySettingsDaemon, MovesRepeatsToTheTopAndKeepsTheNewest) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  Home home;
  WriteFile(home / ".config/vup/config.json",
            "{\"dbLocation\": \"" + home.History() + "\", \"dedupe\": \"all\", \"maxEntries\": 3}");
  const auto env = x.Env();
  RunResult start = RunVup(home.path(), {"service", "start"}, env);
  ASSERT_EQ(start.status, 0) << start.err;
  const int64_t pid = std::stoll(start.out.substr(std::string("Daemon started (PID ").size()));
  ASSERT_GT(CopyUntilRecorded([&](const std::string& t) { x.Copy(t); }, [&] { return home.Log(); }, "probe"),
            0)
      << home.Log();
  size_t added = 0;
  for (const std::string t : {"a", "b", "c", "a", "d"}) {
    x.Copy(t);
    ++added;
    ASSERT_TRUE(WaitFor(
        [&] {
          size_t n = 0;
          const std::string log = home.Log();
          for (size_t at = log.find("Added ["); at != std::string::npos; at = log.find("Added [", at + 1))
            ++n;
          return n >= added + 1;  // the probe's line too
        },
        10s))
        << home.Log();
  }
  // With three entries kept, the first three copies leave c, b, a; the repeat moves a up, giving
  // a, c, b; then d pushes out b, the oldest.
  EXPECT_EQ(home.Values(), (std::vector<std::string>{"d", "a", "c"}));
  EXPECT_EQ(RunVup(home.path(), {"service", "stop"}, env).status, 0);
  Reap(static_cast<pid_t>(pid));
}

}  // namespace
}  // namespace vup::testing
