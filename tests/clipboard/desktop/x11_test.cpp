// X11Clipboard and the X11 layer against a real Xvfb, with xclip (and a small
// test-only owner) as the other clients.
#include "clipboard/x11.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/desktop.hpp"

namespace vup::clipboard {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

std::string bigText(size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " ünï\n";
  s.resize(n);
  return s;
}

TEST(X11Desktop, WrittenTextIsPasteableByteForByteAfterTheWriterExits) {
  VUP_REQUIRE_XVFB(x);
  ScopedEnv env({{"DISPLAY", x.Display()}, {"WAYLAND_DISPLAY", ""}});
  for (std::string text : {std::string("hello\n"), std::string(""), std::string("tab\t\r\nünï"),
                           bigText(1 << 20), bigText(10 << 20)}) {
    // The copy is made by a process that ends right after Write, as `vup <id>` does.
    pid_t pid = fork();
    if (pid == 0) {
      auto c = NewX11();
      _exit(c && (*c)->Write(text) ? 0 : 1);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "write of " << text.size() << " bytes failed";
    auto got = x.Paste();
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out == text) << "pasted " << got.out.size() << " bytes of " << text.size();
  }
  auto targets = x.Paste("TARGETS");
  EXPECT_NE(targets.out.find("UTF8_STRING"), std::string::npos) << targets.out;
  EXPECT_EQ(x.Paste("image/png").status, 1) << "other targets are refused";
}

TEST(X11Desktop, ReadTakesSmallAndIncrementalTransfers) {
  VUP_REQUIRE_XVFB(x);
  ScopedEnv env({{"DISPLAY", x.Display()}, {"WAYLAND_DISPLAY", ""}});
  auto c = NewX11();
  ASSERT_TRUE(c) << c.error().Text();
  for (std::string text : {std::string("abc\n"), bigText(1 << 20), bigText(10 << 20)}) {
    x.Copy(text);  // xclip sends large texts with INCR
    auto got = (*c)->Read();
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == text) << "read " << got->size() << " bytes of " << text.size();
  }
}

TEST(X11Desktop, FailedWriteIsAnErrorThatNamesTheCause) {
  VUP_REQUIRE_XVFB(x);
  ScopedEnv env(std::map<std::string, std::string>{{"DISPLAY", x.Display()}});
  ASSERT_TRUE(NewX11());
  x.Stop();
  X11Clipboard c;
  auto s = c.Write("text");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("cannot open the X display"), std::string::npos) << s.error().Text();
}

// A server that answered the initialisation but stops answering before the
// serving process owns CLIPBOARD: the write fails in a bounded time and the
// serving process does not stay waiting (the fixture is the subreaper: it
// would come to this process).
TEST(X11Desktop, AWriteToAServerThatStoppedAnsweringLeavesNoServingProcess) {
  VUP_REQUIRE_XVFB(x);
  ScopedEnv env({{"DISPLAY", x.Display()}, {"WAYLAND_DISPLAY", ""}});
  ASSERT_TRUE(NewX11());
  ASSERT_EQ(::kill(x.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{x.pid()};
  X11Clipboard c;
  auto s = c.Write("text");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("the X server did not answer within 3 s"), std::string::npos)
      << s.error().Text();
  // A process that has closed its descriptors may not have ended yet: one
  // that ends is reaped, one that stays is left.
  std::vector<pid_t> left;
  testing::WaitFor(
      [&] {
        testing::ReapStrays();
        left = testing::LiveChildren();
        std::erase(left, x.pid());
        return left.empty();
      },
      10s);
  EXPECT_TRUE(left.empty()) << left.size() << " processes left behind";
}

void expectWatch(testing::XvfbServer& x, x11::WatchMode mode) {
  SCOPED_TRACE(mode == x11::WatchMode::kPoll ? "polling" : "owner-change events");
  x.Copy("present at start");
  X11Clipboard c(mode);
  core::Context ctx;
  auto s = c.Watch(ctx);
  // The text on the clipboard when the watch starts is the first report.
  EXPECT_EQ(s->ReceiveFor(10s), "present at start");
  x.Copy("A");
  EXPECT_EQ(s->ReceiveFor(10s), "A");
  // A new copy of the same text is a copy too (what it adds is the
  // history's decision) ...
  x.Copy("A");
  EXPECT_EQ(s->ReceiveFor(10s), "A");
  // ... and so is one of a text copied before another came between.
  x.Copy("present at start");
  EXPECT_EQ(s->ReceiveFor(10s), "present at start");
  x.Copy("");  // the empty text is dropped
  x.Copy("B");
  EXPECT_EQ(s->ReceiveFor(10s), "B");
  ctx.Cancel();
  bool closed = false;
  EXPECT_TRUE(testing::WaitFor([&] { return !s->ReceiveFor(100ms, &closed) && closed; }, 10s));
}

TEST(X11Desktop, WatchReportsEachNewTextAndClosesWhenCancelled) {
  VUP_REQUIRE_XVFB(x);
  ScopedEnv env({{"DISPLAY", x.Display()}, {"WAYLAND_DISPLAY", ""}});
  ASSERT_TRUE(NewX11());
  expectWatch(x, x11::WatchMode::kAuto);
  expectWatch(x, x11::WatchMode::kPoll);
}

TEST(X11Desktop, EventDrivenWatchSeesABackAndForthWithinASecond) {
  VUP_REQUIRE_XVFB(x);
  ScopedEnv env({{"DISPLAY", x.Display()}, {"WAYLAND_DISPLAY", ""}});
  x.Copy("A");
  X11Clipboard c;
  core::Context ctx;
  auto s = c.Watch(ctx);
  ASSERT_EQ(s->ReceiveFor(10s), "A");
  auto t0 = std::chrono::steady_clock::now();
  x.Copy("B");
  x.Copy("A");
  ASSERT_LT(std::chrono::steady_clock::now() - t0, 1s) << "the copies took too long to show the point";
  EXPECT_EQ(s->ReceiveFor(10s), "B");
  EXPECT_EQ(s->ReceiveFor(10s), "A");
  ctx.Cancel();
}

TEST(X11Desktop, WatchNeverReportsATextMarkedAsAPassword) {
  VUP_REQUIRE_XVFB(x);
  ScopedEnv env({{"DISPLAY", x.Display()}, {"WAYLAND_DISPLAY", ""}});
  x.Copy("start");
  X11Clipboard c;
  core::Context ctx;
  auto s = c.Watch(ctx);
  ASSERT_EQ(s->ReceiveFor(10s), "start");
  auto owner = [&](const std::string& text, bool hint) {
    std::vector<std::string> argv{VUP_TEST_X11_OWNER, text};
    if (hint) argv.push_back("--hint");
    testing::ChildProcess p(argv, testing::CurrentEnv({{"DISPLAY", x.Display()}}));
    EXPECT_TRUE(testing::WaitFor([&] { return x.Paste("", 2s).out == text; }, 10s));
    return p;
  };
  auto secret = owner("hunter2", true);
  auto plain = owner("visible", false);
  EXPECT_EQ(s->ReceiveFor(10s), "visible") << "the marked text must be skipped, the plain one reported";
  ctx.Cancel();
}

TEST(X11Desktop, WatchEndsWhenTheServerGoesAway) {
  VUP_REQUIRE_XVFB(x);
  ScopedEnv env({{"DISPLAY", x.Display()}, {"WAYLAND_DISPLAY", ""}});
  X11Clipboard c;
  core::Context ctx;
  auto s = c.Watch(ctx);
  std::this_thread::sleep_for(200ms);
  x.Restart();
  bool closed = false;
  EXPECT_TRUE(testing::WaitFor([&] { return !s->ReceiveFor(100ms, &closed) && closed; }, 10s))
      << "a lost connection must close the stream, not hang or end the process";
}

// The backend owns its watches: destroying it ends every one of them and
// closes their streams although nobody cancelled them.
TEST(X11Desktop, DestroyingTheBackendEndsItsWatches) {
  VUP_REQUIRE_XVFB(x);
  ScopedEnv env({{"DISPLAY", x.Display()}, {"WAYLAND_DISPLAY", ""}});
  x.Copy("start");
  core::Context ctx;
  std::shared_ptr<TextStream> streams[2];
  {
    X11Clipboard c;
    streams[0] = c.Watch(ctx);
    streams[1] = c.Watch(ctx);
    std::this_thread::sleep_for(200ms);
  }
  for (auto& s : streams) {
    bool closed = false;
    EXPECT_FALSE(s->ReceiveFor(0ms, &closed));
    EXPECT_TRUE(closed) << "the stream must be closed once the backend is gone";
  }
  EXPECT_FALSE(ctx.Cancelled());
}

}  // namespace
}  // namespace vup::clipboard
