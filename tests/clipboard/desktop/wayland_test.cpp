// WaylandClipboard against a real headless sway with wl-clipboard.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "clipboard/wayland.hpp"
#include "support/desktop.hpp"

namespace vup::clipboard {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// Children of this process running `wl-paste --watch`.
int watchers() {
  int n = 0;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    std::string stat = testing::ReadFile(std::string("/proc/") + e->d_name + "/stat");
    std::string cmd = testing::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    if (stat.empty() || cmd.find("--watch") == std::string::npos) continue;
    size_t close = stat.rfind(')');
    int ppid = 0;
    char state;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state != 'Z') ++n;
  }
  closedir(d);
  return n;
}

TEST(WaylandDesktop, ReadAndWriteKeepTheBytes) {
  VUP_REQUIRE_SWAY(w);
  ScopedEnv env(w.Env());
  auto c = NewWayland();
  ASSERT_TRUE(c) << c.error().Text();
  w.Copy("abc\n");
  EXPECT_EQ((*c)->Read().value(), "abc\n") << "the trailing line feed stays";

  for (std::string text : {std::string("tab\there\r\nünïcode"), std::string(300000, 'z'), std::string("")}) {
    ASSERT_TRUE((*c)->Write(text));
    EXPECT_EQ(w.Paste().out, text);
  }
}

TEST(WaylandDesktop, WatchReportsCopiesSkipsSecretsAndClosesWhenCancelled) {
  VUP_REQUIRE_SWAY(w);
  ScopedEnv env(w.Env());
  auto c = NewWayland();
  ASSERT_TRUE(c);
  platform::Context ctx;
  auto s = (*c)->Watch(ctx);
  ASSERT_TRUE(testing::WaitFor([] { return watchers() == 1; }, 10s));
  // The fresh compositor's clipboard is empty, so its start-up signal
  // reports nothing; "first" is reported even if it beats the watcher.
  w.Copy("first");
  EXPECT_EQ(s->ReceiveFor(10s), "first");
  w.Copy("first");
  EXPECT_EQ(s->ReceiveFor(10s), "first") << "this backend leaves repeats to the monitor";
  w.Copy("hunter2", {"--type", kPasswordHintType});
  w.Copy("after");
  EXPECT_EQ(s->ReceiveFor(10s), "after") << "a text offered with the password hint must not be reported";

  ctx.Cancel();
  bool closed = false;
  EXPECT_TRUE(testing::WaitFor([&] { return !s->ReceiveFor(100ms, &closed) && closed; }, 10s));
  EXPECT_TRUE(testing::WaitFor([] { return watchers() == 0; }, 10s)) << "the watcher must be killed";
}

}  // namespace
}  // namespace vup::clipboard
