// A real terminal for tests: a tmux server on a socket of its own with one
// detached session of a known size, running a given command in a given
// environment. Keys go in with send-keys, the screen comes out with
// capture-pane (with -e, its colours and attributes as escape sequences).
// The server is killed when the fixture goes away.
//
//   VUP_REQUIRE_TMUX();                      // skips when tmux is not installed
//   Tmux t(80, 24, {"/bin/sh", "-c", "..."}, {{"TERM", "xterm-256color"}});
//   ASSERT_TRUE(t.WaitForText("Clipboard History"));
//   t.SendKeys({"j", "Enter"});
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace vup::testing {

class Tmux {
 public:
  // The path of tmux, or "" when it is not installed.
  static std::string Program();

  // Starts the server and the session. The pane runs `command` with exactly
  // `env` as its environment. Throws std::runtime_error when tmux fails.
  Tmux(int width, int height, const std::vector<std::string>& command,
       const std::map<std::string, std::string>& env);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // tmux key names ("j", "Enter", "Escape", "C-c", "Up", "End", ...), one each.
  void SendKeys(const std::vector<std::string>& keys);
  // All of `keys` in one send-keys, so they arrive together, as typing
  // ahead, key repeat and ssh deliver them; `literal` sends the text as
  // it is (send-keys -l) instead of by key names.
  void SendTogether(const std::vector<std::string>& keys, bool literal = false);
  // Pastes `text` as the terminal does (bracketed when the program asked).
  void Paste(const std::string& text);
  void Resize(int width, int height);

  // The visible screen, one line per row, trailing blanks trimmed by tmux.
  std::string Capture(bool escapes = false);
  // A tmux format about the pane ("#{cursor_x}", "#{cursor_flag}", ...).
  std::string Display(const std::string& format);

  // Polls the screen until `cond` holds for it; false after `timeout`.
  bool WaitForScreen(const std::function<bool(const std::string&)>& cond,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                     bool escapes = false);
  bool WaitForText(const std::string& part,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  // Any tmux command on this server ({"show-buffer"}, {"set-option", ...}).
  RunResult Command(std::vector<std::string> args) { return tmux(std::move(args)); }
  // The server's socket. A pane's TMUX is "SOCKET,PID,SESSION" (`env -i`
  // clears the one tmux sets; a test that needs it passes it again).
  const std::string& Socket() const { return socket_; }

  // The last screen WaitForScreen saw, for failure messages.
  const std::string& LastScreen() const { return last_; }

 private:
  RunResult tmux(std::vector<std::string> args);

  TempDir dir_;
  std::string program_;
  std::string socket_;
  std::string last_;
};

#define VUP_REQUIRE_TMUX()                                                                  \
  do {                                                                                      \
    if (::vup::testing::Tmux::Program().empty()) VUP_MISSING_PEER("tmux is not installed"); \
  } while (0)

}  // namespace vup::testing
