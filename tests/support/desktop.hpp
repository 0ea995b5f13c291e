// Desktop fixtures: a real X server (Xvfb) and a real Wayland compositor
// (headless sway), each started by the test on a display of its own and
// stopped (and reaped) when the fixture goes away, plus helpers that drive
// the clipboard from the other side with xclip and wl-clipboard.
//
// Use:
//
//   TEST(Thing, WorksOnX11) {
//     VUP_REQUIRE_XVFB(x);                 // skips (or fails) without Xvfb
//     ScopedEnv env({{"DISPLAY", x.Display()}, {"WAYLAND_DISPLAY", ""}});
//     ... code under test ...
//     EXPECT_EQ(x.Paste().out, "text");    // xclip -o -selection clipboard
//   }
//
//   TEST(Thing, WorksOnWayland) {
//     VUP_REQUIRE_SWAY(w);                 // skips (or fails) without sway
//     ScopedEnv env(w.Env());              // WAYLAND_DISPLAY, XDG_RUNTIME_DIR
//     w.Copy("text");                      // wl-copy
//     EXPECT_EQ(w.Paste().out, "text");    // wl-paste --no-newline
//   }
//
// Both fixtures throw std::runtime_error when the server is installed but
// does not come up: that is a failure, not a skip. Display numbers and
// sockets are chosen by the servers, so tests can run in parallel.
//
// Clipboard tools fork helpers that outlive the call (xclip and wl-copy keep
// serving the selection). The fixtures make the test process a child
// subreaper, so those helpers are reaped here when the server is stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace vup::testing {

// The full path of `name` on PATH, or nothing.
std::optional<std::string> FindProgram(const std::string& name);

// Sets (or, for an empty value, unsets) environment variables of this
// process and restores the old values when it goes away.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A process started by a fixture: killed (SIGTERM, then SIGKILL after a
// grace period) and reaped when it goes away.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               int stdoutFd = -1, std::vector<int> keepFds = {});
  ~ChildProcess() { Stop(); }
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  pid_t pid() const { return pid_; }
  bool Running() const;
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  pid_t pid_ = -1;
};

// Xvfb on a free display: `Xvfb :N -displayfd <fd> -nolisten tcp`, N chosen
// at random and retried when taken.
class XvfbServer {
 public:
  XvfbServer();  // throws when it does not come up
  ~XvfbServer();
  static bool Available() { return FindProgram("Xvfb") && FindProgram("xclip"); }

  // The value for DISPLAY, such as ":3".
  const std::string& Display() const { return display_; }
  // DISPLAY for a child environment.
  std::map<std::string, std::string> Env() const { return {{"DISPLAY", display_}}; }
  pid_t pid() const { return proc_.pid(); }

  // Stops the server (every client loses its connection) and starts a
  // fresh one on the same display number.
  void Restart();
  // Stops the server for good.
  void Stop();

  // xclip as the other client. Copy puts `text` on CLIPBOARD and returns
  // once xclip serves it; Paste runs `xclip -o -selection clipboard`
  // (with `-t target` when given).
  void Copy(const std::string& text) const;
  // A probe that polls gives a short `timeout`: a paste asked of an owner
  // that is just losing the selection can go unanswered.
  RunResult Paste(const std::string& target = "",
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

 private:
  void start(const std::string& display);
  std::string display_;
  ChildProcess proc_;
};

// Headless sway as an unprivileged user (sway refuses to run as root), with
// its own XDG_RUNTIME_DIR. Root clients can still connect to its socket.
class SwayServer {
 public:
  SwayServer();  // throws when it does not come up
  ~SwayServer();
  static bool Available() { return FindProgram("sway") && FindProgram("wl-copy") && FindProgram("wl-paste"); }

  // WAYLAND_DISPLAY and XDG_RUNTIME_DIR, plus DISPLAY set empty.
  std::map<std::string, std::string> Env() const;
  const std::string& WaylandDisplay() const { return wayland_; }
  const std::string& RuntimeDir() const { return runtime_; }

  // wl-clipboard as the other client. Copy runs `wl-copy [args...]` with
  // `text` on its standard input; Paste runs `wl-paste --no-newline [args]`.
  void Copy(const std::string& text, const std::vector<std::string>& args = {}) const;
  RunResult Paste(const std::vector<std::string>& args = {}) const;

 private:
  TempDir dir_;
  std::string runtime_;
  std::string wayland_;
  ChildProcess proc_;
};

// The environment of this process as a map, with `extra` applied (an empty
// value removes the variable).
std::map<std::string, std::string> CurrentEnv(const std::map<std::string, std::string>& extra = {});

// Reaps children that have already ended (left behind by clipboard tools),
// waiting up to `wait` for ones that are about to.
void ReapStrays(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// The processes whose parent is this one and that have not ended, from
// /proc. With the fixtures' subreaper, a detached process that a program
// run by the test leaves behind is among them.
std::vector<pid_t> LiveChildren();

}  // namespace vup::testing

// Declares `var` as a started fixture, or skips the test when the server
// program is not installed (fails it where peers are required).
#define VUP_REQUIRE_XVFB(var)                                                              \
  if (!::vup::testing::XvfbServer::Available())                                            \
    VUP_MISSING_PEER("Xvfb or xclip is not installed (scripts/install-deps installs it)"); \
  ::vup::testing::XvfbServer var
#define VUP_REQUIRE_SWAY(var)                                                                     \
  if (!::vup::testing::SwayServer::Available())                                                   \
    VUP_MISSING_PEER("sway or wl-clipboard is not installed (scripts/install-deps installs it)"); \
  ::vup::testing::SwayServer var
