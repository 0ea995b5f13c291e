// Idle cost of clipboard change detection: CPU time used over a quiet
// period by the X11 watch with XFixes events, by the 1-second poll, and by
// an idle `wl-paste --watch echo x`. Usage: vup_idle_cpu [seconds]
// (default 60). Needs Xvfb, sway and wl-clipboard.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "clipboard/x11.hpp"
#include "platform/process.hpp"
#include "support/desktop.hpp"

using namespace vup;

namespace {

double cpuSeconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs `body` in a child process; waitChild returns the CPU time that child
// and the children it waited for used. Idle children barely use the CPU, so
// the long runs go side by side.
template <class F>
pid_t startChild(F body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  return pid;
}

double waitChild(pid_t pid) {
  int ws;
  rusage ru{};
  wait4(pid, &ws, 0, &ru);
  return cpuSeconds(ru);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 60;
  // Each figure is also taken over a start-up run of 200 ms, so the idle
  // part (the difference) can be told from the cost of starting.
  using std::chrono::milliseconds;
  const milliseconds full(seconds * 1000), start(200);
  testing::XvfbServer x;
  testing::ScopedEnv env({{"DISPLAY", x.Display()}, {"WAYLAND_DISPLAY", ""}});
  x.Copy("idle");
  auto x11 = [&](clipboard::x11::WatchMode mode, milliseconds d) {
    return startChild([&] {
      clipboard::X11Clipboard c;
      platform::Context ctx;
      auto s = c.WatchWith(ctx, mode);
      std::this_thread::sleep_for(d);
      ctx.Cancel();
    });
  };
  // The long runs start together once every server is up, and are waited
  // for before any helper of the servers reaps stray children.
  double events = -1, poll = -1, wayland = -1, wayland0 = -1;
  if (testing::SwayServer::Available()) {
    testing::SwayServer w;
    testing::ScopedEnv wenv(w.Env());
    w.Copy("idle");
    auto watch = [&](milliseconds d) {
      return startChild([&] {
        platform::Command watcher("wl-paste", {"--watch", "echo", "x"});
        watcher.Stdout = platform::Stdio::kNull;
        watcher.Timeout = d;
        (void)watcher.Run();
      });
    };
    const pid_t eventsRun = x11(clipboard::x11::WatchMode::kAuto, full);
    const pid_t pollRun = x11(clipboard::x11::WatchMode::kPoll, full);
    const pid_t waylandRun = watch(full);
    events = waitChild(eventsRun);
    poll = waitChild(pollRun);
    wayland = waitChild(waylandRun);
    wayland0 = waitChild(watch(start));
  } else {
    const pid_t eventsRun = x11(clipboard::x11::WatchMode::kAuto, full);
    const pid_t pollRun = x11(clipboard::x11::WatchMode::kPoll, full);
    events = waitChild(eventsRun);
    poll = waitChild(pollRun);
  }
  const double events0 = waitChild(x11(clipboard::x11::WatchMode::kAuto, start));
  const double poll0 = waitChild(x11(clipboard::x11::WatchMode::kPoll, start));
  std::printf("CPU seconds over %d s idle (total, start-up run, idle part)\n", seconds);
  std::printf("  X11 watch, XFixes events : %.4f  %.4f  %.4f\n", events, events0, events - events0);
  std::printf("  X11 watch, 1-second poll : %.4f  %.4f  %.4f\n", poll, poll0, poll - poll0);
  if (wayland >= 0) std::printf("  wl-paste --watch echo x  : %.4f  %.4f  %.4f\n", wayland, wayland0, wayland - wayland0);
  if (poll > poll0) std::printf("  events/poll, idle part  : %.3f\n", (events - events0) / (poll - poll0));
  return 0;
}
