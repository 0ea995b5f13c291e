// keepClipboard with a real monitor on a real X server and a real Wayland
// compositor: when the program that copied a recorded text goes away, the
// monitor offers the text again and it can still be pasted; a secret that
// its owner then takes away is not replaced by anything; with the setting
// off the clipboard empties as before.
#include <gtest/gtest.h>

#include "service/desktop/service_fixture.hpp"

namespace vup::testing {
namespace {

const std::string kText = "kept text\nsecond line \xe2\x82\xac";

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

void configure(const Home& home, bool keep) {
  WriteFile(
      home / ".config/vup/config.json",
      "{\"dbLocation\": \"" + home.History() + "\", \"keepClipboard\": " + (keep ? "true" : "false") + "}");
}

// The monitor has handled every clipboard event before this copy once it
// records it.
template <class Copy>
void settle(VupProcess& monitor, Copy copy, const std::string& marker) {
  copy(marker);
  ASSERT_TRUE(monitor.WaitOut("]: " + marker + "\n")) << monitor.Out() << monitor.Err();
}

// The steps shared by both desktops. `owner(text, secret)` starts a client
// that owns the clipboard with `text` (marked as a password with `secret`)
// and returns it; destroying it makes the owner go away.
template <class Copy, class Paste, class Owner>
void checkKeeping(const std::map<std::string, std::string>& env, Copy copy, Paste paste, Owner owner) {
  Home home;
  configure(home, true);
  VupProcess monitor(home, {"service", "start", "--foreground"}, env);
  ASSERT_TRUE(monitor.WaitOut("Clipboard monitor started.")) << monitor.Err();
  ASSERT_GT(CopyUntilRecorded(
                copy, [&] { return monitor.Out(); }, "probe"),
            0)
      << monitor.Out();

  {
    auto o = owner(kText, false);
    ASSERT_TRUE(monitor.WaitOut("]: kept text second line \xe2\x82\xac\n")) << monitor.Out();
  }
  ASSERT_TRUE(monitor.WaitOut("Kept on the clipboard [")) << monitor.Out() << monitor.Err();
  // wl-copy takes the clipboard a moment after it was started.
  std::string pasted;
  EXPECT_TRUE(WaitFor(
      [&] {
        pasted = paste();
        return pasted == kText;
      },
      10s))
      << pasted;

  // A password manager's copy, then its owner goes: neither the secret nor
  // the text before it comes back.
  {
    auto o = owner("hunter2", true);
    ASSERT_TRUE(WaitFor([&] { return paste() == "hunter2"; }, 10s));
  }
  settle(monitor, copy, "after the secret");
  EXPECT_EQ(count(monitor.Out(), "Kept on the clipboard ["), 1u) << monitor.Out();
  EXPECT_EQ(count(monitor.Out(), "hunter2"), 0u) << monitor.Out();
  EXPECT_EQ(home.IdOf("hunter2"), std::nullopt);

  monitor.Signal(SIGTERM);
  EXPECT_EQ(monitor.Wait(), 0) << monitor.Err();
}

template <class Copy, class Paste, class Owner>
void checkOff(const std::map<std::string, std::string>& env, Copy copy, Paste paste, Owner owner) {
  Home home;
  configure(home, false);
  VupProcess monitor(home, {"service", "start", "--foreground"}, env);
  ASSERT_TRUE(monitor.WaitOut("Clipboard monitor started.")) << monitor.Err();
  ASSERT_GT(CopyUntilRecorded(
                copy, [&] { return monitor.Out(); }, "probe"),
            0)
      << monitor.Out();
  {
    auto o = owner(kText, false);
    ASSERT_TRUE(monitor.WaitOut("]: kept text second line \xe2\x82\xac\n")) << monitor.Out();
  }
  // The owner has gone and nothing takes its place.
  EXPECT_TRUE(WaitFor([&] { return paste() != kText; }, 10s));
  settle(monitor, copy, "marker");
  EXPECT_EQ(count(monitor.Out(), "Kept on the clipboard"), 0u) << monitor.Out();
  monitor.Signal(SIGTERM);
  EXPECT_EQ(monitor.Wait(), 0) << monitor.Err();
}

// X11 owners: `xclip -loops 1` serves one request (the monitor's) and
// exits by itself; the test owner with the password hint is stopped.
auto x11Owner(const XvfbServer& x, const TempDir& files) {
  return [&x, &files](const std::string& text, bool secret) {
    std::vector<std::string> argv = {VUP_TEST_X11_OWNER, text, "--hint"};
    if (!secret) {
      WriteFile(files / "text", text);
      argv = {*FindProgram("xclip"), "-quiet",    "-loops", "1",
              "-selection",          "clipboard", "-i",     files / "text"};
    }
    return std::make_unique<ChildProcess>(argv, CurrentEnv(x.Env()));
  };
}

TEST(KeepClipboardX11, OffersARecordedTextAgainOnceItsOwnerExited) {
  VUP_REQUIRE_XVFB(x);
  TempDir files;
  checkKeeping(
      x.Env(), [&](const std::string& t) { x.Copy(t); },
      [&] { return x.Paste("", std::chrono::milliseconds(2000)).out; }, x11Owner(x, files));
}

TEST(KeepClipboardX11, OffChangesNothing) {
  VUP_REQUIRE_XVFB(x);
  TempDir files;
  checkOff(
      x.Env(), [&](const std::string& t) { x.Copy(t); },
      [&] { return x.Paste("", std::chrono::milliseconds(2000)).out; }, x11Owner(x, files));
}

// Wayland owners: `wl-copy --foreground`, killed.
auto waylandOwner(const SwayServer& w) {
  return [&w](const std::string& text, bool secret) {
    std::vector<std::string> argv = {*FindProgram("wl-copy"), "--foreground"};
    if (secret) argv.insert(argv.end(), {"--type", "x-kde-passwordManagerHint"});
    argv.push_back(text);
    return std::make_unique<ChildProcess>(argv, CurrentEnv(w.Env()));
  };
}

TEST(KeepClipboardWayland, OffersARecordedTextAgainOnceItsOwnerWasKilled) {
  VUP_REQUIRE_SWAY(w);
  checkKeeping(
      w.Env(), [&](const std::string& t) { w.Copy(t); }, [&] { return w.Paste().out; }, waylandOwner(w));
}

TEST(KeepClipboardWayland, OffChangesNothing) {
  VUP_REQUIRE_SWAY(w);
  checkOff(
      w.Env(), [&](const std::string& t) { w.Copy(t); }, [&] { return w.Paste().out; }, waylandOwner(w));
}

// A program that clears the clipboard on purpose (it gives the selection
// to no one) is left alone, though its text was recorded.
TEST(KeepClipboardX11, AClearOnPurposeIsLeftAlone) {
  VUP_REQUIRE_XVFB(x);
  Home home;
  configure(home, true);
  VupProcess monitor(home, {"service", "start", "--foreground"}, x.Env());
  ASSERT_TRUE(monitor.WaitOut("Clipboard monitor started.")) << monitor.Err();
  ASSERT_GT(
      CopyUntilRecorded([&](const std::string& t) { x.Copy(t); }, [&] { return monitor.Out(); }, "probe"), 0)
      << monitor.Out();
  {
    ChildProcess owner({VUP_TEST_X11_OWNER, "cleared later", "--clear"}, CurrentEnv(x.Env()));
    ASSERT_TRUE(monitor.WaitOut("]: cleared later\n")) << monitor.Out();
    // Cleared: nothing to paste, and it stays so after the program ends.
    EXPECT_TRUE(WaitFor([&] { return x.Paste("", std::chrono::milliseconds(2000)).status != 0; }, 10s));
  }
  settle(
      monitor, [&](const std::string& t) { x.Copy(t); }, "marker");
  EXPECT_EQ(count(monitor.Out(), "Kept on the clipboard"), 0u) << monitor.Out();
  monitor.Signal(SIGTERM);
  EXPECT_EQ(monitor.Wait(), 0) << monitor.Err();
}

// doctor: how the monitor learns of an owner gone, and that a monitor
// started before the setting was turned on has not read it.
TEST(KeepClipboardX11, DoctorSaysWhetherTheMonitorKeepsTheClipboard) {
  VUP_REQUIRE_XVFB(x);
  Home home;
  configure(home, true);
  VupProcess monitor(home, {"service", "start", "--foreground"}, x.Env());
  ASSERT_TRUE(monitor.WaitOut("Clipboard monitor started.")) << monitor.Err();
  const std::string line =
      "\nkeepClipboard: on, XFixes tells the monitor when the owner of the clipboard has gone\n";
  const std::string restart =
      "Warning: the configuration changed after the monitor started, which may not keep the clipboard yet. "
      "Restart it (vup service restart)\n";
  ASSERT_TRUE(WaitFor([&] { return Exists(home / ".config/vup/vup.state"); }, 10s));
  auto r = RunVup(home.path(), {"doctor"}, x.Env());
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(restart), std::string::npos) << r.out;
  // Written again after the monitor started.
  const std::string file = home / ".config/vup/config.json";
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() + 10s);
  r = RunVup(home.path(), {"doctor"}, x.Env());
  EXPECT_NE(r.out.find(restart), std::string::npos) << r.out;
  monitor.Signal(SIGTERM);
  EXPECT_EQ(monitor.Wait(), 0) << monitor.Err();
}

}  // namespace
}  // namespace vup::testing
