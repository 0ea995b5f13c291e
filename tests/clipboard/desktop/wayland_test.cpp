// WaylandClipboard against a real headless sway with wl-clipboard.
#include "clipboard/wayland.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/process.hpp"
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
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state != 'Z')
      ++n;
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

// The next text the watch reports that is not `seen`. A watcher may signal
// one offer more than once (newer wl-clipboard does), so repeats of the
// text before are passed over.
std::optional<std::string> nextOtherThan(TextStream& s, const std::string& seen) {
  std::optional<std::string> got;
  for (int i = 0; i < 5; ++i) {
    got = s.ReceiveFor(10s);
    if (got != seen) break;
  }
  return got;
}

TEST(WaylandDesktop, WatchReportsCopiesSkipsSecretsAndClosesWhenCancelled) {
  VUP_REQUIRE_SWAY(w);
  ScopedEnv env(w.Env());
  auto c = NewWayland();
  ASSERT_TRUE(c);
  core::Context ctx;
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
  EXPECT_EQ(nextOtherThan(*s, "first"), "after")
      << "a text offered with the password hint must not be reported";

  ctx.Cancel();
  bool closed = false;
  EXPECT_TRUE(testing::WaitFor([&] { return !s->ReceiveFor(100ms, &closed) && closed; }, 10s));
  EXPECT_TRUE(testing::WaitFor([] { return watchers() == 0; }, 10s)) << "the watcher must be killed";
}

// `wl-copy --foreground` serving the bytes of `file`: it stays until another
// copy takes the clipboard, so its exit status shows whether a reader cut it
// off (SIGPIPE) while it was serving.
pid_t copyInForeground(const std::string& file, const std::vector<std::string>& extra = {}) {
  auto wlCopy = testing::FindProgram("wl-copy");
  if (!wlCopy) return -1;
  std::vector<std::string> args = {"--foreground"};
  args.insert(args.end(), extra.begin(), extra.end());
  const os::CStringArray argv(*wlCopy, args), envp(testing::CurrentEnv());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const os::SpawnAttr attr;
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv.data()[0], &fa, attr.get(), argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int exitStatus(pid_t pid) {
  int ws = 0;
  if (::waitpid(pid, &ws, 0) != pid) return -1;
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// Texts larger than a pipe, copied one after another: the watch reads all
// of every offer it is signalled with, so no copier is cut off and every
// text arrives.
TEST(WaylandDesktop, WatchNeverCutsOffTheCopyingClient) {
  VUP_REQUIRE_SWAY(w);
  ScopedEnv env(w.Env());
  auto c = NewWayland();
  ASSERT_TRUE(c);
  core::Context ctx;
  auto s = (*c)->Watch(ctx);
  ASSERT_TRUE(testing::WaitFor([] { return watchers() == 1; }, 10s));
  testing::TempDir dir;
  constexpr int kCopies = 25;
  std::vector<pid_t> copiers;
  for (int i = 0; i < kCopies; ++i) {
    const std::string text =
        std::to_string(i) + ":" + std::string(200 * 1024, static_cast<char>('a' + i % 26));
    testing::WriteFile(dir / "text", text);
    const pid_t pid = copyInForeground(dir / "text");
    ASSERT_GT(pid, 0);
    copiers.push_back(pid);
    // The copy made before the watcher's first offer may come as the
    // start-up signal's text; either way each text arrives once it is copied.
    std::optional<std::string> got;
    while ((got = s->ReceiveFor(10s)) && *got != text) {
    }
    ASSERT_TRUE(got) << "copy " << i << " was not reported";
  }
  // Every copier but the last has been replaced and ended by itself.
  for (size_t i = 0; i + 1 < copiers.size(); ++i) {
    EXPECT_EQ(exitStatus(copiers[i]), 0) << "copier " << i << " (141: killed by SIGPIPE)";
  }
  ::kill(copiers.back(), SIGTERM);
  exitStatus(copiers.back());
  ctx.Cancel();
}

// Only text is recorded: an image alone gives nothing, and the next text
// still comes through.
TEST(WaylandDesktop, WatchReportsOnlyOffersOfText) {
  VUP_REQUIRE_SWAY(w);
  ScopedEnv env(w.Env());
  auto c = NewWayland();
  ASSERT_TRUE(c);
  core::Context ctx;
  auto s = (*c)->Watch(ctx);
  ASSERT_TRUE(testing::WaitFor([] { return watchers() == 1; }, 10s));
  w.Copy("before");
  EXPECT_EQ(s->ReceiveFor(10s), "before");
  // The start of a PNG: signature and IHDR chunk, control bytes included.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89",
                        33);
  w.Copy(png, {"--type", "image/png"});
  ASSERT_EQ(w.Paste({"--list-types"}).out, "image/png\n") << "the offer holds the image alone";
  w.Copy("after");
  EXPECT_EQ(nextOtherThan(*s, "before"), "after") << "an image-only offer must not be reported";
  ctx.Cancel();
}

// The store's limit bounds the read: a text at the limit comes through,
// one byte more is skipped (its reader is killed at the limit), and the
// watch goes on.
TEST(WaylandDesktop, WatchSkipsATextOverTheLimit) {
  VUP_REQUIRE_SWAY(w);
  ScopedEnv env(w.Env());
  auto c = NewWayland();
  ASSERT_TRUE(c);
  constexpr size_t kLimit = 64 * 1024;
  WatchOptions options;
  options.maxText = kLimit;
  (*c)->SetWatchOptions(options);
  core::Context ctx;
  auto s = (*c)->Watch(ctx);
  ASSERT_TRUE(testing::WaitFor([] { return watchers() == 1; }, 10s));
  const std::string atLimit(kLimit, 'a');
  w.Copy(atLimit);
  EXPECT_EQ(s->ReceiveFor(10s), atLimit);
  const std::string overLimit(kLimit + 1, 'b');
  w.Copy(overLimit);
  w.Copy("after");
  const std::optional<std::string> got = nextOtherThan(*s, atLimit);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->size(), overLimit.size()) << "a text over the limit must not be reported";
  EXPECT_EQ(*got, "after");
  ctx.Cancel();
}

// The backend owns its watches: destroying it ends them (the watcher is
// killed, the stream closed) although nobody cancelled them.
TEST(WaylandDesktop, DestroyingTheBackendEndsItsWatch) {
  VUP_REQUIRE_SWAY(w);
  ScopedEnv env(w.Env());
  auto c = NewWayland();
  ASSERT_TRUE(c);
  core::Context ctx;
  auto s = (*c)->Watch(ctx);
  ASSERT_TRUE(testing::WaitFor([] { return watchers() == 1; }, 10s));
  c->reset();
  bool closed = false;
  EXPECT_FALSE(s->ReceiveFor(0ms, &closed));
  EXPECT_TRUE(closed) << "the stream must be closed once the backend is gone";
  EXPECT_FALSE(ctx.Cancelled());
  EXPECT_TRUE(testing::WaitFor([] { return watchers() == 0; }, 10s)) << "the watcher must be killed";
}

}  // namespace
}  // namespace vup::clipboard
