// Two homes on this machine stand for two machines: each runs its own real
// monitor on its own X server, and both histories share one sync folder
// (directly, or carried by two real Syncthing instances). What a user does
// on one is seen on the other through vup's own commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "service/desktop/service_fixture.hpp"
#include "support/syncthing.hpp"

namespace vup::testing {
namespace {

// One machine: a home whose configuration names the sync folder and the
// device, an X server, and the monitor when started.
class Machine {
 public:
  Machine(const std::string& syncDir, const std::string& device, const std::string& extra = "") {
    WriteFile(home_ / ".config/vup/config.json", "{\"dbLocation\": \"" + home_.History() +
                                                     "\", \"syncDir\": \"" + syncDir + "\", \"device\": \"" +
                                                     device + "\"" + extra + "}\n");
  }
  void Start() {
    monitor_ = std::make_unique<VupProcess>(
        home_, std::vector<std::string>{"service", "start", "--foreground"}, x_.Env());
    ASSERT_TRUE(monitor_->WaitOut("Clipboard monitor started")) << monitor_->Err();
    started_ = false;
  }
  void Kill() {
    monitor_->Signal(SIGKILL);
    ASSERT_EQ(monitor_->Wait(), 128 + SIGKILL);
    monitor_.reset();
  }
  void Stop() {
    monitor_->Signal(SIGTERM);
    ASSERT_EQ(monitor_->Wait(), 0) << monitor_->Err();
    monitor_.reset();
  }
  // Copies `text` on this machine's X server and waits until the monitor
  // recorded it (the first copy finds the moment from which copies count).
  void Copy(const std::string& text) {
    if (!started_) {
      ASSERT_GT(CopyUntilRecorded([&](const std::string& t) { x_.Copy(t); }, [&] { return monitor_->Out(); },
                                  "warm-up"),
                0)
          << monitor_->Err();
      started_ = true;
    }
    x_.Copy(text);
    ASSERT_TRUE(monitor_->WaitOut("]: " + text + "\n")) << monitor_->Out() << monitor_->Err();
  }
  std::multiset<std::string> Bag() const {
    auto v = home_.Values();
    std::multiset<std::string> out(v.begin(), v.end());
    out.erase("warm-up-1");
    for (int i = 2; i <= 10; ++i) out.erase("warm-up-" + std::to_string(i));
    return out;
  }
  bool Holds(const std::string& text) const { return Bag().count(text) > 0; }
  RunResult Vup(std::vector<std::string> args) const { return RunVup(home_.path(), std::move(args)); }
  const Home& home() const { return home_; }
  const XvfbServer& x() const { return x_; }
  std::string Err() const { return monitor_ ? monitor_->Err() : ""; }

 private:
  Home home_;
  XvfbServer x_;
  std::unique_ptr<VupProcess> monitor_;
  bool started_ = false;
};

#define VUP_REQUIRE_DESKTOP_PEERS() \
  if (!XvfbServer::Available())     \
  VUP_MISSING_PEER("Xvfb or xclip is not installed (scripts/install-deps installs it)")

TEST(TwoMachines, CopiesAndDeletesTravelAndStayGoneAfterRestarts) {
  VUP_REQUIRE_DESKTOP_PEERS();
  TempDir shared;
  Machine a(shared.path(), "a"), b(shared.path(), "b");
  a.Start();
  b.Start();
  a.Copy("from a");
  ASSERT_TRUE(WaitFor([&] { return b.Holds("from a"); }, 15s)) << b.Err();
  b.Copy("from b");
  ASSERT_TRUE(WaitFor([&] { return a.Holds("from b"); }, 15s)) << a.Err();

  // Deleted on b with `vup -d`: gone on a.
  auto id = b.home().IdOf("from a");
  ASSERT_TRUE(id);
  auto del = b.Vup({"-d", *id});
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_TRUE(WaitFor([&] { return !a.Holds("from a"); }, 15s)) << a.Err();

  // And it stays gone once both monitors started again.
  a.Stop();
  b.Stop();
  // A monitor records the text on the clipboard when it starts: the
  // clipboards are emptied, so what comes back is only what the folder holds.
  a.x().Copy("");
  b.x().Copy("");
  a.Start();
  b.Start();
  a.Copy("after restart");
  ASSERT_TRUE(WaitFor([&] { return b.Holds("after restart"); }, 15s)) << b.Err();
  EXPECT_EQ(a.Bag(), (std::multiset<std::string>{"from b", "after restart"}));
  EXPECT_EQ(b.Bag(), (std::multiset<std::string>{"from b", "after restart"}));
}

TEST(TwoMachines, ATrimOnOneDeletesNothingOnTheOther) {
  VUP_REQUIRE_DESKTOP_PEERS();
  TempDir shared;
  Machine a(shared.path(), "a", ", \"maxEntries\": 2"), b(shared.path(), "b");
  a.Start();
  b.Start();
  for (int i = 0; i < 6; ++i) a.Copy("t" + std::to_string(i));
  ASSERT_TRUE(WaitFor([&] { return b.Holds("t5"); }, 15s)) << b.Err();
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(b.Holds("t" + std::to_string(i))) << i;
  EXPECT_LE(a.home().Values().size(), 3u);
}

TEST(TwoMachines, ATextThePasswordManagerMarksNeverReachesTheFolder) {
  VUP_REQUIRE_DESKTOP_PEERS();
  TempDir shared;
  Machine a(shared.path(), "a");
  a.Start();
  a.Copy("plain");
  // A password manager's copy: the owner offers x-kde-passwordManagerHint.
  ChildProcess owner({VUP_TEST_X11_OWNER, "hunter2-secret", "--hint"}, CurrentEnv(a.x().Env()));
  std::this_thread::sleep_for(2s);
  a.Copy("after the password");
  const std::string log = ReadFile(shared / "a.jsonl");
  EXPECT_NE(log.find("after the password"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_FALSE(a.Holds("hunter2-secret"));
}

TEST(TwoMachines, WithoutSyncDirTheHistoryIsWhatItAlwaysWas) {
  VUP_REQUIRE_DESKTOP_PEERS();
  // The same copy, recorded once with sync set and once without: the
  // history line without sync has the Part's three members only.
  Home home;
  XvfbServer x;
  VupProcess monitor(home, {"service", "start", "--foreground"}, x.Env());
  ASSERT_TRUE(monitor.WaitOut("Clipboard monitor started"));
  ASSERT_GT(
      CopyUntilRecorded([&](const std::string& t) { x.Copy(t); }, [&] { return monitor.Out(); }, "plain"), 0);
  const std::string text = ReadFile(home.History());
  EXPECT_EQ(text.find("sync"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(home / ".config/vup/vup-sync.state"));
}

TEST(TwoMachines, AMonitorKilledMidImportLosesNothingAndImportsNothingTwice) {
  VUP_REQUIRE_DESKTOP_PEERS();
  // Another machine's log of 30,000 entries, arrived at once.
  TempDir shared;
  std::string log;
  for (int i = 0; i < 30000; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    log += "{\"sync\":\"" + std::string(id) + "\",\"value\":\"entry " + std::to_string(i) +
           "\",\"datetime\":\"2024-03-07T09:00:00Z\",\"device\":\"c\"}\n";
  }
  WriteFile(shared / "c.jsonl", log);
  for (const auto delay : {30ms, 120ms, 400ms}) {
    SCOPED_TRACE(std::to_string(delay.count()) + " ms");
    Machine b(shared.path(), "b");
    b.Start();
    std::this_thread::sleep_for(delay);
    b.Kill();
    b.Start();
    ASSERT_TRUE(WaitFor([&] { return b.home().Values().size() >= 30000; }, 60s)) << b.Err();
    const auto values = b.home().Values();
    const std::set<std::string> unique(values.begin(), values.end());
    EXPECT_EQ(values.size(), 30000u);
    EXPECT_EQ(unique.size(), 30000u);
    b.Stop();
  }
}

// Whether `vup -l` on `m` shows `text` pinned.
bool shownPinned(const Machine& m, const std::string& text) {
  return m.Vup({"-l", "-a"}).out.find(" * " + text + "\n") != std::string::npos;
}

TEST(TwoMachines, PinsTravelAndAClearOnOneNeverRemovesAnEntryPinnedOnTheOther) {
  VUP_REQUIRE_DESKTOP_PEERS();
  TempDir shared;
  Machine a(shared.path(), "a"), b(shared.path(), "b");
  a.Start();
  b.Start();
  a.Copy("pinned on a");
  a.Copy("cleared");
  ASSERT_TRUE(WaitFor([&] { return b.Holds("pinned on a") && b.Holds("cleared"); }, 15s)) << b.Err();
  auto id = a.home().IdOf("pinned on a");
  ASSERT_TRUE(id);
  ASSERT_EQ(a.Vup({"--pin", *id}).status, 0);
  ASSERT_TRUE(WaitFor([&] { return shownPinned(b, "pinned on a"); }, 15s)) << b.Err();
  auto cleared = b.Vup({"--clear", "--yes"});
  ASSERT_EQ(cleared.status, 0) << cleared.err;
  ASSERT_TRUE(WaitFor([&] { return !a.Holds("cleared"); }, 15s)) << a.Err();
  EXPECT_TRUE(shownPinned(a, "pinned on a"));
  EXPECT_TRUE(shownPinned(b, "pinned on a"));
  // Unpinned on b: unpinned on a; deleted on a: gone on b, pin or not.
  auto bid = b.home().IdOf("pinned on a");
  ASSERT_TRUE(bid);
  ASSERT_EQ(b.Vup({"--unpin", *bid}).status, 0);
  ASSERT_TRUE(WaitFor([&] { return !shownPinned(a, "pinned on a"); }, 15s)) << a.Err();
  ASSERT_EQ(a.Vup({"--pin", *id}).status, 0);
  ASSERT_EQ(a.Vup({"-d", *id}).status, 0);
  EXPECT_TRUE(WaitFor([&] { return !b.Holds("pinned on a"); }, 15s)) << b.Err();
}

TEST(TwoMachines, TheOwnLogIsWrittenAgainAtOnceWhenRemovedOrCut) {
  VUP_REQUIRE_DESKTOP_PEERS();
  TempDir shared;
  Machine a(shared.path(), "a"), b(shared.path(), "b");
  a.Start();
  b.Start();
  a.Copy("first");
  a.Copy("second");
  ASSERT_TRUE(WaitFor([&] { return b.Holds("second"); }, 15s)) << b.Err();
  auto id = a.home().IdOf("first");
  ASSERT_TRUE(id);
  ASSERT_EQ(a.Vup({"-d", *id}).status, 0);
  ASSERT_TRUE(WaitFor([&] { return !b.Holds("first"); }, 15s)) << b.Err();
  // Removed while the monitor runs: written again, deletion included.
  std::filesystem::remove(shared / "a.jsonl");
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = ReadFile(shared / "a.jsonl");
        return log.find("\"second\"") != std::string::npos && log.find("{\"delete\":") != std::string::npos;
      },
      15s))
      << a.Err();
  EXPECT_EQ(ReadFile(shared / "a.jsonl").find("\"first\""), std::string::npos);
  // Cut mid-line: the next copy is a line of its own that b reads.
  const std::string log = ReadFile(shared / "a.jsonl");
  ASSERT_EQ(::truncate((shared / "a.jsonl").c_str(), static_cast<off_t>(log.size() - 7)), 0);
  a.Copy("after the cut");
  EXPECT_TRUE(WaitFor([&] { return b.Holds("after the cut"); }, 15s)) << b.Err();
}

TEST(TwoMachines, AFolderNotThereYetRecordsLocallyAndSyncsOnceItIs) {
  VUP_REQUIRE_DESKTOP_PEERS();
  TempDir tmp;
  const std::string later = tmp / "not-yet";
  Machine a(later, "a");
  a.Start();
  a.Copy("recorded before the folder");
  EXPECT_TRUE(a.Holds("recorded before the folder"));
  EXPECT_EQ(a.Vup({"-l"}).status, 0);
  std::filesystem::create_directories(later);
  Machine b(later, "b");
  b.Start();
  b.Copy("from b");
  EXPECT_TRUE(WaitFor([&] { return a.Holds("from b"); }, 30s)) << a.Err();
  EXPECT_TRUE(WaitFor([&] { return b.Holds("recorded before the folder"); }, 30s)) << a.Err() << b.Err();
}

// The same, carried by two real Syncthing instances over loopback.
TEST(TwoMachinesOverSyncthing, ACopyAppearsAndADeleteTravels) {
  VUP_REQUIRE_DESKTOP_PEERS();
  TempDir tmp;
  VUP_REQUIRE_SYNCTHING(st, tmp / "a-folder", tmp / "b-folder");
  st.Start();
  ASSERT_TRUE(st.WaitConnected(60s)) << st.Log(0) << st.Log(1);
  Machine a(tmp / "a-folder", "a"), b(tmp / "b-folder", "b");
  a.Start();
  b.Start();
  a.Copy("carried by syncthing");
  st.Rescan(0);
  ASSERT_TRUE(WaitFor([&] { return b.Holds("carried by syncthing"); }, 60s, 200ms)) << b.Err() << st.Log(1);

  auto id = b.home().IdOf("carried by syncthing");
  ASSERT_TRUE(id);
  ASSERT_EQ(b.Vup({"-d", *id}).status, 0);
  st.Rescan(1);
  EXPECT_TRUE(WaitFor([&] { return !a.Holds("carried by syncthing"); }, 60s, 200ms)) << a.Err() << st.Log(0);
  // No conflict copies: each log has one writer.
  for (const auto& dir : {tmp / "a-folder", tmp / "b-folder"}) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find("sync-conflict"), std::string::npos) << e.path();
    }
  }
}

// A log deleted on one machine: the engine carries the deletion to the
// machine that writes it, whose monitor writes it again at once, deletions
// included, and the engine carries it back.
TEST(TwoMachinesOverSyncthing, ALogDeletedOnAnotherMachineIsWrittenAgainWithItsDeletions) {
  VUP_REQUIRE_DESKTOP_PEERS();
  TempDir tmp;
  VUP_REQUIRE_SYNCTHING(st, tmp / "a-folder", tmp / "b-folder");
  st.Start();
  ASSERT_TRUE(st.WaitConnected(60s)) << st.Log(0) << st.Log(1);
  Machine a(tmp / "a-folder", "a"), b(tmp / "b-folder", "b");
  a.Start();
  b.Start();
  a.Copy("stays");
  a.Copy("deleted on a");
  st.Rescan(0);
  ASSERT_TRUE(WaitFor([&] { return b.Holds("deleted on a"); }, 60s, 200ms)) << b.Err() << st.Log(1);
  auto id = a.home().IdOf("deleted on a");
  ASSERT_TRUE(id);
  ASSERT_EQ(a.Vup({"-d", *id}).status, 0);
  st.Rescan(0);
  ASSERT_TRUE(WaitFor([&] { return !b.Holds("deleted on a"); }, 60s, 200ms)) << b.Err();
  // Someone tidies b's copy of the folder.
  std::filesystem::remove(tmp / "b-folder/a.jsonl");
  st.Rescan(1);
  // The engine carries the deletion to a, whose monitor writes the log
  // again at once.
  ASSERT_TRUE(WaitFor(
      [&] {
        st.Rescan(1);
        return a.Err().find("a.jsonl was removed or replaced") != std::string::npos;
      },
      60s, 500ms))
      << a.Err() << st.Log(0);
  // a wrote it again: b's copy of the folder has it back, deletion and all.
  const std::string bLog = tmp / "b-folder/a.jsonl";
  EXPECT_TRUE(WaitFor(
      [&] {
        st.Rescan(0);
        if (!std::filesystem::exists(bLog)) return false;
        const std::string log = ReadFile(bLog);
        return log.find("\"stays\"") != std::string::npos && log.find("{\"delete\":") != std::string::npos;
      },
      60s, 500ms))
      << a.Err() << st.Log(0) << st.Log(1);
  EXPECT_EQ(ReadFile(bLog).find("deleted on a"), std::string::npos);
  EXPECT_TRUE(b.Holds("stays"));
}

}  // namespace
}  // namespace vup::testing
