// `vup --copy -` on a real X server and a real Wayland compositor: standard
// input lands on the clipboard byte for byte and stays pasteable after the
// command ended, and enters the history once, with or without a monitor
// running beside it.
#include <algorithm>

#include "service_fixture.hpp"

namespace vup::testing {
namespace {

// Multi-line, non-ASCII, with its final line feed.
const std::string kText = "make: *** [all] Error 2\n\tcaf\xc3\xa9 \xe2\x82\xac\n";
const std::string kConfirmed = "Copied to clipboard: make: *** [all] Error 2  caf\xc3\xa9 \xe2\x82\xac \n";

size_t timesRecorded(const Home& home, const std::string& text) {
  const auto values = home.Values();
  return static_cast<size_t>(std::count(values.begin(), values.end(), text));
}

template <class Paste>
void checkCopiedAndRecorded(const std::map<std::string, std::string>& env, Paste paste) {
  Home home;
  auto r = RunVup(home.path(), {"--copy", "-"}, env, kText);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kConfirmed);
  EXPECT_EQ(r.err, "");
  // The command has ended: what is pasted now is served without it.
  EXPECT_EQ(paste(), kText);
  EXPECT_EQ(home.Values(), std::vector<std::string>{kText});
  // The same text again is the newest entry: not recorded twice.
  r = RunVup(home.path(), {"--copy", "-"}, env, kText);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(home.Values(), std::vector<std::string>{kText});
}

TEST(CopyInputX11, OnTheClipboardAfterTheCommandEndedAndInTheHistory) {
  VUP_REQUIRE_XVFB(x);
  checkCopiedAndRecorded(x.Env(), [&] { return x.Paste().out; });
}

TEST(CopyInputWayland, OnTheClipboardAfterTheCommandEndedAndInTheHistory) {
  VUP_REQUIRE_SWAY(w);
  checkCopiedAndRecorded(w.Env(), [&] { return w.Paste().out; });
}

// A monitor sees the copy on the clipboard as well: the text is recorded
// once, by whichever of the two comes first.
template <class Copy>
void checkOnceWithMonitor(const std::map<std::string, std::string>& env, Copy copy) {
  Home home;
  VupProcess monitor(home, {"service", "start", "--foreground"}, env);
  ASSERT_TRUE(monitor.WaitOut("Clipboard monitor started.")) << monitor.Err();
  ASSERT_GT(CopyUntilRecorded(
                copy, [&] { return monitor.Out(); }, "probe"),
            0)
      << monitor.Out();
  auto r = RunVup(home.path(), {"--copy", "-"}, env, kText);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kConfirmed);
  // A copy after it, once recorded, shows that the monitor has seen
  // everything before.
  copy("after");
  ASSERT_TRUE(monitor.WaitOut("]: after\n")) << monitor.Out() << monitor.Err();
  EXPECT_EQ(timesRecorded(home, kText), 1u) << monitor.Out();
  monitor.Signal(SIGTERM);
  EXPECT_EQ(monitor.Wait(), 0) << monitor.Err();
}

TEST(CopyInputX11, RecordedOnceWithAMonitorRunning) {
  VUP_REQUIRE_XVFB(x);
  checkOnceWithMonitor(x.Env(), [&](const std::string& t) { x.Copy(t); });
}

TEST(CopyInputWayland, RecordedOnceWithAMonitorRunning) {
  VUP_REQUIRE_SWAY(w);
  checkOnceWithMonitor(w.Env(), [&](const std::string& t) { w.Copy(t); });
}

TEST(CopyInputX11, RefusedInputLeavesTheClipboardAsItWas) {
  VUP_REQUIRE_XVFB(x);
  Home home(/*maxEntrySize=*/8);
  x.Copy("before");
  for (const std::string& input : {std::string(), std::string("123456789")}) {
    auto r = RunVup(home.path(), {"--copy", "-"}, x.Env(), input);
    EXPECT_EQ(r.status, 1) << input;
    EXPECT_NE(r.err.find("Not copied: "), std::string::npos) << r.err;
    EXPECT_EQ(x.Paste().out, "before");
  }
  EXPECT_TRUE(home.Values().empty());
  // Exactly the limit is taken.
  auto r = RunVup(home.path(), {"--copy", "-"}, x.Env(), "12345678");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(x.Paste().out, "12345678");
  EXPECT_EQ(home.Values(), std::vector<std::string>{"12345678"});
}

// The pause holds for --copy - as for the monitor: the text is copied but
// not recorded, and a --next mark takes one text only.
TEST(CopyInputX11, ThePauseHolds) {
  VUP_REQUIRE_XVFB(x);
  Home home;
  ASSERT_EQ(RunVup(home.path(), {"service", "pause"}).status, 0);
  auto r = RunVup(home.path(), {"--copy", "-"}, x.Env(), "while paused");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Not recorded: recording is paused (vup service resume)\n");
  EXPECT_EQ(r.out, "Copied to clipboard: while paused\n");
  EXPECT_EQ(x.Paste().out, "while paused");
  ASSERT_EQ(RunVup(home.path(), {"service", "resume"}).status, 0);
  ASSERT_EQ(RunVup(home.path(), {"service", "pause", "--next"}).status, 0);
  r = RunVup(home.path(), {"--copy", "-"}, x.Env(), "secret");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Skipped one text (vup service pause --next)\n");
  r = RunVup(home.path(), {"--copy", "-"}, x.Env(), "after");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(home.Values(), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace vup::testing
