// The password hint check against a hostile owner on a real X server: a
// TARGETS list that cannot be read whole may hide the hint, so its text is
// never recorded; an honest short list without the hint is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "service/desktop/service_fixture.hpp"

namespace vup::testing {
namespace {

TEST(X11Targets, AListThatCannotBeReadWholeCountsAsCarryingTheHint) {
  VUP_REQUIRE_XVFB(x);
  Home home;
  VupProcess vup(home, {"service", "start", "--foreground"}, x.Env());
  ASSERT_TRUE(vup.WaitOut("Clipboard monitor started.")) << vup.Err();
  ASSERT_GT(CopyUntilRecorded([&](const std::string& t) { x.Copy(t); }, [&] { return vup.Out(); }, "probe"),
            0)
      << vup.Out() << vup.Err();
  const struct {
    const char* name;
    size_t atoms;  // 20,000 atoms are 80,000 bytes: over the 64 KiB that are read
    bool hint;
    bool recorded;
  } cases[] = {
      {"a short list with the hint", 10, true, false},
      {"the hint after 20000 atoms", 20000, true, false},
      {"20000 atoms without the hint", 20000, false, false},
      {"a short list without the hint", 10, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "text of " + ReadableName(c.name);
    TempDir files;
    const std::string outPath = files / "owner.out";
    const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(outFd, 0);
    std::vector<std::string> argv = {VUP_TEST_X11_HOSTILE, "many-targets", std::to_string(c.atoms), text};
    if (c.hint) argv.push_back("--hint");
    ChildProcess owner(argv, CurrentEnv(x.Env()), outFd);
    ::close(outFd);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(outPath) == "owner\n"; }, 10s));
    const bool seen = WaitFor([&] { return vup.Out().find("]: " + text + "\n") != std::string::npos; }, 3s);
    EXPECT_EQ(seen, c.recorded) << vup.Out();
    EXPECT_EQ(home.IdOf(text).has_value(), c.recorded);
    // The next ordinary copy is recorded: the watch goes on.
    const std::string after = "after " + ReadableName(c.name);
    x.Copy(after);
    EXPECT_TRUE(WaitFor([&] { return vup.Out().find("]: " + after + "\n") != std::string::npos; }, 10s))
        << vup.Out() << vup.Err();
  }
  vup.Signal(SIGTERM);
  EXPECT_EQ(vup.Wait(), 0) << vup.Err();
}

}  // namespace
}  // namespace vup::testing
