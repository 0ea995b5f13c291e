// `vup service start --foreground` against a real X server (xclip copies)
// and a real Wayland compositor (wl-copy copies).
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "service_fixture.hpp"

namespace vup::testing {
namespace {

const std::string kBanner = "Clipboard monitor started. Press Ctrl+C to stop.\n";

std::string addedLine(const Home& home, const std::string& value, const std::string& preview) {
  auto id = home.IdOf(value);
  return "Added [" + id.value_or("????") + "]: " + preview + "\n";
}

TEST(ForegroundMonitor, RecordsX11CopiesAndStopsOnSigint) {
  VUP_REQUIRE_XVFB(x);
  Home home;
  x.Copy("present at start");
  VupProcess vup(home, {"service", "start", "--foreground"}, {{"DISPLAY", x.Display()}});
  ASSERT_TRUE(vup.WaitOut(kBanner)) << vup.Out() << vup.Err();
  // The text on the clipboard at the start is recorded, as on Wayland.
  ASSERT_TRUE(vup.WaitOut("]: present at start\n")) << vup.Out() << vup.Err();
  ASSERT_GT(CopyUntilRecorded([&](const std::string& t) { x.Copy(t); }, [&] { return vup.Out(); }, "probe"),
            0)
      << vup.Out() << vup.Err();

  const std::string longText = std::string(48, 'L') + "\r\n" + std::string(20, 'M');
  const std::string lines = "first line\nsecond\r\nthird\rtab\there";
  for (const std::string& t : {longText, lines, std::string("A"), std::string("B"), std::string("A")}) {
    const auto before = home.Values().size();
    x.Copy(t);
    ASSERT_TRUE(WaitFor([&] { return home.Values().size() == before + 1; }, 10s)) << t << "\n" << vup.Out();
  }
  // Copying the same text again is not recorded: the marker after it is.
  x.Copy("A");
  x.Copy("marker");
  ASSERT_TRUE(vup.WaitOut("]: marker\n")) << vup.Out();

  vup.Signal(SIGINT);
  ASSERT_EQ(vup.Wait(), 0) << vup.Err();
  const std::string out = vup.Out();
  EXPECT_EQ(out.rfind(kBanner, 0), 0u) << out;
  EXPECT_NE(out.find(addedLine(home, longText, std::string(48, 'L') + " ...")), std::string::npos) << out;
  EXPECT_NE(out.find(addedLine(home, lines, "first line second thirdtab\there")), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("]: marker\n\nShutting down...\n")) << out;
  EXPECT_EQ(vup.Err(), "");

  auto values = home.Values();
  EXPECT_EQ(std::count(values.begin(), values.end(), "present at start"), 1);
  EXPECT_EQ(values.back(), "present at start");
  // Newest first: marker, A, B, A, then the two texts and the probes.
  ASSERT_GE(values.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(values.begin(), values.begin() + 6),
            (std::vector<std::string>{"marker", "A", "B", "A", lines, longText}));
}

// The X11 monitor records what the Wayland one does: the text on the
// clipboard when it starts (so a restart loses nothing that was copied while
// no monitor ran), and every copy of a text that is not the newest entry,
// also one copied before. A copy of the newest entry adds nothing.
TEST(X11Monitor, RecordsTheClipboardAtStartAndEachCopyOfATextThatIsNotTheNewest) {
  VUP_IN_OWN_PID_NAMESPACE();
  VUP_REQUIRE_XVFB(x);
  Home home;
  const auto env = x.Env();
  auto count = [&](const std::string& t) {
    const auto v = home.Values();
    return std::count(v.begin(), v.end(), t);
  };
  x.Copy("before the start");
  RunResult start = RunVup(home.path(), {"service", "start"}, env);
  ASSERT_EQ(start.status, 0) << start.err;
  ASSERT_TRUE(WaitFor([&] { return count("before the start") == 1; }, 15s)) << home.Log();

  // The daemon stops, a text is copied meanwhile, the daemon starts again.
  ASSERT_EQ(RunVup(home.path(), {"service", "stop"}, env).status, 0);
  x.Copy("while no monitor ran");
  ASSERT_EQ(RunVup(home.path(), {"service", "start"}, env).status, 0) << home.Log();
  ASSERT_TRUE(WaitFor([&] { return count("while no monitor ran") == 1; }, 15s)) << home.Log();

  // A copy of an older text is recorded again; a copy of the newest is not
  // (the marker after it shows it was seen and passed over).
  x.Copy("before the start");
  ASSERT_TRUE(WaitFor([&] { return count("before the start") == 2; }, 15s)) << home.Log();
  x.Copy("before the start");
  x.Copy("marker");
  ASSERT_TRUE(WaitFor([&] { return count("marker") == 1; }, 15s)) << home.Log();
  EXPECT_EQ(home.Values(), (std::vector<std::string>{"marker", "before the start", "while no monitor ran",
                                                     "before the start"}));

  // A restart keeps the clipboard too: its text is the newest entry already
  // and stays one entry.
  ASSERT_EQ(RunVup(home.path(), {"service", "restart"}, env).status, 0) << home.Log();
  x.Copy("after the restart");
  ASSERT_TRUE(WaitFor([&] { return count("after the restart") == 1; }, 15s)) << home.Log();
  EXPECT_EQ(count("marker"), 1) << home.Log();
  ASSERT_EQ(RunVup(home.path(), {"service", "stop"}, env).status, 0);
}

// Ending the monitor while its X11 watch is busy must be clean every time:
// the watch lets go of its display before the process exits (libX11 frees
// its locks at exit, under a thread still closing its connection), and a
// change being recorded when the signal comes is reported before the
// shutdown line, never after it. Every other round copies right before the
// signal, so the watch is reading when the signal comes.
TEST(ForegroundMonitor, StopsCleanlyOnSigintWhileTheX11WatchIsBusy) {
  VUP_REQUIRE_XVFB(x);
  Home home;
  for (int round = 0; round < 15; ++round) {
    VupProcess vup(home, {"service", "start", "--foreground"}, {{"DISPLAY", x.Display()}});
    ASSERT_TRUE(vup.WaitOut(kBanner)) << "round " << round << "\n" << vup.Out() << vup.Err();
    if (round % 2 == 1) x.Copy("round " + std::to_string(round));
    vup.Signal(SIGINT);
    ASSERT_EQ(vup.Wait(), 0) << "round " << round << "\n" << vup.Out() << vup.Err();
    EXPECT_TRUE(vup.Out().ends_with("\nShutting down...\n")) << vup.Out();
    EXPECT_EQ(vup.Err(), "") << "round " << round;
  }
}

TEST(ForegroundMonitor, RecordsWaylandCopiesWithinTheSizeLimitAndSurvivesAnUnwritableHistory) {
  VUP_REQUIRE_SWAY(w);
  Home home(/*maxEntrySize=*/10);
  VupProcess vup(home, {"service", "start", "--foreground"}, w.Env());
  ASSERT_TRUE(vup.WaitOut(kBanner)) << vup.Out() << vup.Err();
  ASSERT_GT(CopyUntilRecorded([&](const std::string& t) { w.Copy(t); }, [&] { return vup.Out(); }, "probe"),
            0)
      << vup.Out() << vup.Err();

  // Copies in quick succession may replace an offer before the watch reads
  // it: each is waited for before the next copy.
  w.Copy("0123456789");  // exactly the limit: stored
  ASSERT_TRUE(vup.WaitOut("]: 0123456789\n")) << vup.Out() << vup.Err();
  w.Copy("0123456789a");  // one byte over: dropped, and said so
  ASSERT_TRUE(WaitFor([&] { return vup.Err().find("Not recorded: ") != std::string::npos; }, 10s))
      << vup.Out() << vup.Err();
  w.Copy("0123456789");  // same as the newest: dropped
  w.Copy("marker-1");
  ASSERT_TRUE(vup.WaitOut("]: marker-1\n")) << vup.Out();
  auto values = home.Values();
  ASSERT_GE(values.size(), 2u);
  EXPECT_EQ(values[0], "marker-1");
  EXPECT_EQ(values[1], "0123456789");
  EXPECT_EQ(std::count(values.begin(), values.end(), "0123456789"), 1);
  EXPECT_EQ(std::count(values.begin(), values.end(), "0123456789a"), 0);

  // The history's directory turns into a file: nothing can be written.
  const std::string dataDir = home / "data";
  std::filesystem::rename(dataDir, home / "data.saved");
  WriteFile(dataDir, "");
  w.Copy("lost-1");
  ASSERT_TRUE(
      WaitFor([&] { return vup.Err().find("Error handling clipboard change: ") != std::string::npos; }, 10s))
      << vup.Out() << vup.Err();
  EXPECT_EQ(vup.Out().find("lost-1"), std::string::npos);
  // And back: the monitor is still running and records again.
  std::filesystem::remove(dataDir);
  std::filesystem::rename(home / "data.saved", dataDir);
  w.Copy("again");
  ASSERT_TRUE(vup.WaitOut("]: again\n")) << vup.Out() << vup.Err();

  vup.Signal(SIGTERM);
  ASSERT_EQ(vup.Wait(), 0) << vup.Err();
  EXPECT_TRUE(vup.Out().ends_with("]: again\n\nShutting down...\n")) << vup.Out();
  // One line for the text over the limit (its size, never its content) for
  // each change signal of its offer (newer wl-clipboard signals one offer
  // more than once), then one for the failed write.
  const std::string err = vup.Err();
  const std::string refused =
      "Not recorded: a text of more than 10 bytes, larger than maxEntrySize (10 bytes); the "
      "clipboard was read no further\n";
  size_t at = 0;
  while (err.compare(at, refused.size(), refused) == 0) at += refused.size();
  EXPECT_GE(at, refused.size()) << err;
  EXPECT_EQ(err.compare(at, 33, "Error handling clipboard change: "), 0) << err;
  EXPECT_EQ(std::count(err.begin() + at, err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace vup::testing
