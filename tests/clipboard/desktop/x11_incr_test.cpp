// INCR transfers with clients that misbehave: an owner whose transfer never
// ends (the monitor must stop reading once the text could no longer be
// stored) and a requestor that abandons a transfer (vup's serving process
// must still end once another client owns the clipboard).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clipboard/x11.hpp"
#include "service/desktop/service_fixture.hpp"

namespace vup::testing {
namespace {

// A value of /proc/PID/status in kB ("VmHWM", "VmRSS"), or -1.
long statusKb(pid_t pid, const std::string& field) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find(field + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + field.size() + 1, nullptr, 10);
}

// The number in the last "sent N" line of the hostile owner's output.
size_t lastSent(const std::string& out) {
  const auto at = out.rfind("sent ");
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + 5));
}

TEST(X11Incr, AnEndlessTransferIsAbandonedOnceTheTextCannotBeStored) {
  VUP_REQUIRE_XVFB(x);
  constexpr size_t kChunk = 64 * 1024;
  constexpr size_t kCap = 512u << 20;  // what the owner sends at most
  const struct {
    int64_t maxEntrySize;
    size_t limit;  // the most the monitor may read
  } cases[] = {{0, size_t{1} << 20}, {100000, 100000}};
  for (const auto& c : cases) {
    SCOPED_TRACE("maxEntrySize " + std::to_string(c.maxEntrySize));
    Home home(c.maxEntrySize);
    VupProcess vup(home, {"service", "start", "--foreground"}, x.Env());
    ASSERT_TRUE(vup.WaitOut("Clipboard monitor started.")) << vup.Err();
    ASSERT_GT(CopyUntilRecorded([&](const std::string& t) { x.Copy(t); }, [&] { return vup.Out(); }, "probe"),
              0)
        << vup.Out() << vup.Err();
    const long before = statusKb(vup.pid(), "VmHWM");
    ASSERT_GT(before, 0);

    TempDir files;
    const std::string outPath = files / "owner.out";
    const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(outFd, 0);
    ChildProcess owner({VUP_TEST_X11_HOSTILE, "endless-incr", std::to_string(kChunk), std::to_string(kCap)},
                       CurrentEnv(x.Env()), outFd);
    ::close(outFd);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(outPath).find("sent ") != std::string::npos; }, 10s))
        << "the monitor never asked the owner";
    // The monitor stops taking chunks: the count settles.
    size_t sent = 0;
    WaitFor(
        [&] {
          const size_t now = lastSent(ReadFile(outPath));
          const bool settled = now == sent;
          sent = now;
          return settled;
        },
        60s, 1s);
    const long peak = statusKb(vup.pid(), "VmHWM");
    std::printf("[ figures  ] limit %zu B: owner sent %zu B; monitor peak RSS %ld kB (before %ld kB)\n",
                c.limit, sent, peak, before);
    EXPECT_LE(sent, c.limit + kChunk) << "the monitor read on past what it could store";
    EXPECT_LT(static_cast<size_t>(peak - before) * 1024, c.limit + (8u << 20)) << "peak " << peak << " kB";

    // It goes on recording, and never recorded the endless text.
    owner.Stop();
    x.Copy("after the endless owner");
    EXPECT_TRUE(vup.WaitOut("]: after the endless owner\n")) << vup.Out() << vup.Err();
    for (const auto& v : home.Values()) EXPECT_NE(v.substr(0, 3), "AAA");
    vup.Signal(SIGTERM);
    EXPECT_EQ(vup.Wait(), 0);
  }
}

// The processes of this test that serve a copy: children (by the
// subreaper) running this test binary, other than this process.
std::vector<pid_t> servers() {
  std::vector<pid_t> out;
  const std::string self = ReadFile("/proc/self/cmdline");
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    const std::string dir = std::string("/proc/") + e->d_name;
    const std::string stat = ReadFile(dir + "/stat");
    if (stat.empty()) continue;
    char state;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && state != 'Z' && ReadFile(dir + "/cmdline") == self) {
      out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
  }
  ::closedir(d);
  return out;
}

TEST(X11Incr, TheServingProcessEndsWhenARequestorAbandonsATransfer) {
  VUP_REQUIRE_XVFB(x);
  ScopedEnv env({{"DISPLAY", x.Display()}, {"WAYLAND_DISPLAY", ""}});
  clipboard::X11Clipboard c;
  const std::string big(3u << 20, 'b');  // served with INCR
  ASSERT_TRUE(c.Write(big));
  ASSERT_TRUE(WaitFor([] { return servers().size() == 1; }, 10s));
  const pid_t server = servers()[0];

  TempDir files;
  const std::string outPath = files / "requestor.out";
  const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(outFd, 0);
  ChildProcess requestor({VUP_TEST_X11_HOSTILE, "abandon-incr"}, CurrentEnv(x.Env()), outFd);
  ::close(outFd);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(outPath) == "abandoned\n"; }, 10s)) << ReadFile(outPath);

  x.Copy("taken over");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitEnded(server, 20s)) << "the serving process lingers after losing the clipboard";
  std::printf("[ figures  ] serving process ended %lld ms after losing the clipboard\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                      .count()));
  Reap(server);
  EXPECT_EQ(x.Paste().out, "taken over");
}

}  // namespace
}  // namespace vup::testing
