/*
 * Runs a command in a tmux pane and lets a test type into it, resize it and read its screen. The
 * constructor starts a server on a socket in the object's own directory, later calls reach it
 * through short client runs made by tmux(), and the destructor kills it. A client that fails in
 * between is thrown as std::runtime_error. The program draws in its own time, so WaitForScreen
 * captures repeatedly until the screen satisfies the caller.
 */
#include "support/tmux.hpp"

#include <stdexcept>

#include "support/desktop.hpp"

namespace vup::testing {

namespace {
// Session "vup", window 0, pane 0.
constexpr const char* kTarget = "vup:0.0";
}

std::string Tmux::Program() {
  auto p = FindProgram("tmux");
  return p ? *p : "";
}

Tmux::Tmux(int width, int height, const std::vector<std::string>& command,
           const std::map<std::string, std::string>& env)
    : program_(Program()), socket_(dir_ / "tmux.sock") {
  if (program_.empty()) throw std::runtime_error("tmux is not installed");
  // `env -i` gives the pane exactly the environment asked for, whatever the
  // server's own is.
  std::vector<std::string> args = {
      "new-session",          "-d", "-s",  "vup", "-x", std::to_string(width), "-y",
      std::to_string(height), "--", "env", "-i"};
  for (auto& [k, v] : env) args.push_back(k + "=" + v);
  args.insert(args.end(), command.begin(), command.end());
  // A lone ";" starts a second tmux command in the same call. A separate call could come too late
  // for a command that exits quickly, whose pane would be gone before it could be captured.
  args.insert(args.end(), {";", "set-option", "-g", "remain-on-exit", "on"});
  auto r = tmux(args);
  if (r.status != 0) throw std::runtime_error("tmux new-session failed: " + r.err);
}

Tmux::~Tmux() { tmux({"kill-server"}); }

RunResult Tmux::tmux(std::vector<std::string> args) {
  RunOptions o;
  // The private socket keeps clear of the user's own tmux server. Reading /dev/null as
  // configuration keeps windows and panes numbered from 0, which kTarget relies on.
  o.args = {"-S", socket_, "-f", "/dev/null"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {{"HOME", dir_.path()},
           {"PATH", "/usr/local/bin:/usr/bin:/bin"},
           {"TERM", "xterm-256color"},
           {"LANG", "C.UTF-8"}};
  o.timeout = std::chrono::milliseconds(10000);
  return Run(program_, o);
}

void Tmux::SendKeys(const std::vector<std::string>& keys) {
  // One send-keys per key, so each arrives in a read of its own.
  for (const auto& k : keys) {
    auto r = tmux({"send-keys", "-t", kTarget, k});
    if (r.status != 0) throw std::runtime_error("tmux send-keys failed: " + r.err);
  }
}

void Tmux::SendTogether(const std::vector<std::string>& keys, bool literal) {
  std::vector<std::string> args = {"send-keys", "-t", kTarget};
  // With -l, "Enter" is typed as five letters; without it, it is the key.
  if (literal) args.push_back("-l");
  // Keeps a key text that begins with a dash from being read as an option.
  args.push_back("--");
  args.insert(args.end(), keys.begin(), keys.end());
  auto r = tmux(args);
  if (r.status != 0) throw std::runtime_error("tmux send-keys failed: " + r.err);
}

void Tmux::Paste(const std::string& text) {
  auto r = tmux({"set-buffer", "-b", "vup", "--", text});
  // -p adds bracketed-paste markers if the program asked for them, and -d drops the buffer
  // afterwards. Skipped when set-buffer failed, so r still holds that error.
  if (r.status == 0) r = tmux({"paste-buffer", "-p", "-d", "-b", "vup", "-t", kTarget});
  if (r.status != 0) throw std::runtime_error("tmux paste failed: " + r.err);
}

void Tmux::Resize(int width, int height) {
  auto r = tmux({"resize-window", "-t", "vup", "-x", std::to_string(width), "-y", std::to_string(height)});
  if (r.status != 0) throw std::runtime_error("tmux resize-window failed: " + r.err);
}

std::string Tmux::Capture(bool escapes) {
  std::vector<std::string> args = {"capture-pane", "-p", "-t", kTarget};
  if (escapes) args.push_back("-e");
  auto r = tmux(args);
  if (r.status != 0) throw std::runtime_error("tmux capture-pane failed: " + r.err);
  return r.out;
}

std::string Tmux::Display(const std::string& format) {
  auto r = tmux({"display-message", "-p", "-t", kTarget, format});
  if (r.status != 0) throw std::runtime_error("tmux display-message failed: " + r.err);
  // Drops the newline that tmux prints after the value, so callers can compare it directly.
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

bool Tmux::WaitForScreen(const std::function<bool(const std::string&)>& cond,
                         std::chrono::milliseconds timeout, bool escapes) {
  return WaitFor(
      [&] {
        // Kept in a member, so after a timeout it still holds the last screen tried.
        last_ = Capture(escapes);
        return cond(last_);
      },
      timeout, std::chrono::milliseconds(25));
}

bool Tmux::WaitForText(const std::string& part, std::chrono::milliseconds timeout) {
  // Rows are separated by newlines, so text that wraps onto a second row does not match.
  return WaitForScreen([&](const std::string& s) { return s.find(part) != std::string::npos; }, timeout);
}

}  // namespace vup::testing
