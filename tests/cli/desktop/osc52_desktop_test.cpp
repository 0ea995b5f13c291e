// The terminal's clipboard (OSC 52) where vup is used over SSH: no display,
// SSH_CONNECTION set, a terminal. Real terminals receive the sequence: tmux
// with set-clipboard on keeps it as a paste buffer, and an xterm on a real X
// server sets the X clipboard from it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "cli/history.hpp"
#include "database/database.hpp"
#include "support/desktop.hpp"
#include "support/tmux.hpp"

namespace vup::testing {
namespace {

constexpr const char* kSsh = "192.0.2.1 50022 192.0.2.2 22";
// Multi-line, non-ASCII, ending in a line feed: every byte must arrive.
const std::string kText = "line one\nline two: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x8b\n";
const std::string kTextJSON = "line one\\nline two: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x8b\\n";

// One run of vup in a tmux pane, as a user types it over SSH: no display,
// TMUX naming the server. The pane waits for a key, so the test sets tmux's
// options first; vup's standard output and error go to files.
class InTmux {
 public:
  // `drive`, when given, is the user at the keyboard once vup runs; its
  // standard streams then stay on the terminal.
  InTmux(const Home& home, const std::string& commandLine, const std::vector<std::string>& tmuxOptions,
         const std::function<void(Tmux&)>& drive = {})
      : home_(home), t_(100, 20, {"/bin/sh", "-c", "true"}, {}) {
    for (size_t i = 0; i + 1 < tmuxOptions.size(); i += 2) {
      auto r = t_.Command({"set-option", "-g", tmuxOptions[i], tmuxOptions[i + 1]});
      if (r.status != 0) throw std::runtime_error("tmux set-option: " + r.err);
    }
    auto env = BaseEnv(home.path());
    env["SSH_CONNECTION"] = kSsh;
    env["TERM"] = "xterm-256color";
    env["TMUX"] = t_.Socket() + ",1,0";
    env["TMUX_PANE"] = t_.Display("#{pane_id}");
    std::vector<std::string> args = {"respawn-pane", "-k", "-t", "vup:0.0", "--", "env", "-i"};
    for (auto& [k, v] : env) args.push_back(k + "=" + v);
    const std::string streams = drive ? "" : " >'" + out() + "' 2>'" + err() + "'";
    args.insert(args.end(),
                {"/bin/sh", "-c", "read _; " + commandLine + streams + "; echo \"[status=$?]\"; sleep 600"});
    auto r = t_.Command(args);
    if (r.status != 0) throw std::runtime_error("tmux respawn-pane: " + r.err);
    t_.SendKeys({"Enter"});
    if (drive) drive(t_);
    ok_ = t_.WaitForText("[status=");
  }
  bool Finished() const { return ok_; }
  int Status() { return t_.LastScreen().find("[status=0]") != std::string::npos ? 0 : 1; }
  std::string Out() const { return ReadFile(out()); }
  std::string Err() const { return ReadFile(err()); }
  // tmux's newest paste buffer, or nothing when it has none.
  std::optional<std::string> Buffer() {
    auto r = t_.Command({"show-buffer"});
    if (r.status != 0) return std::nullopt;
    return r.out;
  }
  Tmux& tmux() { return t_; }

 private:
  std::string out() const { return home_.path() + "/vup.out"; }
  std::string err() const { return home_.path() + "/vup.err"; }
  const Home& home_;
  Tmux t_;
  bool ok_ = false;
};

std::string vup(const std::string& args) { return std::string("'") + VupBinary() + "' " + args; }

TEST(Osc52Tmux, CopyByIDSetsTmuxsBufferAndNothingGoesToStandardOutput) {
  VUP_REQUIRE_TMUX();
  struct Case {
    const char* name;
    std::string valueJSON, value, preview;
  } cases[] = {
      {"multi-line Unicode", kTextJSON, kText,
       "line one line two: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x8b "},
      // Escape sequences reach tmux's buffer exactly; the message shows them
      // as "?" and so passes none to the terminal.
      {"escapes", "\\u001b]52;c;aGk=\\u0007\\u001b[2Jend", "\x1b]52;c;aGk=\x07\x1b[2Jend",
       "?]52;c;aGk=??[2Jend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home(HistoryLine({"c0de", c.valueJSON, "2024-03-07T09:05:00Z"}));
    InTmux run(home, vup("c0de"), {"set-clipboard", "on"});
    ASSERT_TRUE(run.Finished()) << run.tmux().LastScreen();
    EXPECT_EQ(run.Status(), 0) << run.Err();
    EXPECT_EQ(run.Buffer(), c.value);
    // The redirected standard output holds the message alone, no sequence.
    EXPECT_EQ(run.Out(),
              "Sent to the terminal's clipboard (OSC 52 through tmux set-clipboard): " + c.preview + "\n");
    EXPECT_EQ(run.Err(), "");
  }
}

// The list's Enter over SSH: the entry picked goes to tmux's buffer.
TEST(Osc52Tmux, TheListsEnterSendsTheEntryChosen) {
  VUP_REQUIRE_TMUX();
  Home home(HistoryLine({"0ld0", "older \xc3\xa9", "2024-03-07T09:00:00Z"}) +
            HistoryLine({"c0de", "newest", "2024-03-07T09:05:00Z"}));
  InTmux run(home, vup(""), {"set-clipboard", "on"}, [](Tmux& t) {
    ASSERT_TRUE(t.WaitForText("Clipboard History (2 entries)")) << t.LastScreen();
    t.SendKeys({"j", "Enter"});
  });
  ASSERT_TRUE(run.Finished()) << run.tmux().LastScreen();
  EXPECT_EQ(run.Status(), 0) << run.tmux().LastScreen();
  EXPECT_EQ(run.Buffer(), "older \xc3\xa9");
  EXPECT_NE(run.tmux().LastScreen().find(
                "Sent to the terminal's clipboard (OSC 52 through tmux set-clipboard): older \xc3\xa9"),
            std::string::npos)
      << run.tmux().LastScreen();
}

TEST(Osc52Tmux, TheSizeBoundIsTakenWholeAndOneByteMoreIsAnError) {
  VUP_REQUIRE_TMUX();
  // The bound exactly, in lines, and one byte more.
  std::string value;
  while (value.size() < 750000) value += "0123456789abcdefghijklmnopqrstuvwxyz\n";
  value.resize(750000);
  std::string json;
  for (char c : value) json += c == '\n' ? std::string("\\n") : std::string(1, c);
  Home home(HistoryLine({"b16a", json, "2024-03-07T09:05:00Z"}) +
            HistoryLine({"b16b", json + "!", "2024-03-07T09:06:00Z"}));
  {
    InTmux run(home, vup("b16a"), {"set-clipboard", "on"});
    ASSERT_TRUE(run.Finished()) << run.tmux().LastScreen();
    EXPECT_EQ(run.Status(), 0) << run.Err();
    auto buffer = run.Buffer();
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->size(), value.size());
    EXPECT_TRUE(*buffer == value);
  }
  InTmux run(home, vup("b16b"), {"set-clipboard", "on"});
  ASSERT_TRUE(run.Finished()) << run.tmux().LastScreen();
  EXPECT_EQ(run.Status(), 1);
  EXPECT_EQ(run.Err(),
            "Error writing to clipboard: a text of 750001 bytes is too large for the terminal's clipboard "
            "(OSC 52 carries at most 750000 bytes; tmux drops a longer sequence)\n");
  EXPECT_EQ(run.Out(), "");
  EXPECT_EQ(run.Buffer(), std::nullopt);
}

TEST(Osc52Tmux, ATmuxThatWouldDropTheSequenceIsAnError) {
  VUP_REQUIRE_TMUX();
  Home home(HistoryLine({"c0de", "secret", "2024-03-07T09:05:00Z"}));
  InTmux run(home, vup("c0de"), {"set-clipboard", "external"});
  ASSERT_TRUE(run.Finished()) << run.tmux().LastScreen();
  EXPECT_EQ(run.Status(), 1);
  EXPECT_EQ(
      run.Err(),
      "Error writing to clipboard: tmux drops OSC 52 from its panes with set-clipboard external: set -g "
      "set-clipboard on in ~/.tmux.conf (or allow-passthrough on)\n");
  EXPECT_EQ(run.Buffer(), std::nullopt);
}

TEST(Osc52Tmux, CopyFromAPipeSetsTheBufferAndRecordsTheText) {
  VUP_REQUIRE_TMUX();
  TempDir shared;
  Home home(HistoryLine({"0ld0", "older", "2024-03-07T09:05:00Z"}),
            "{\"syncDir\": \"" + shared.path() + "\", \"device\": \"desk\"}");
  InTmux run(home, "printf 'from a pipe\\n\\342\\202\\254\\n' | " + vup("--copy - | cat"),
             {"set-clipboard", "on"});
  ASSERT_TRUE(run.Finished()) << run.tmux().LastScreen();
  EXPECT_EQ(run.Status(), 0) << run.Err();
  EXPECT_EQ(run.Buffer(), "from a pipe\n\xe2\x82\xac\n");
  EXPECT_EQ(
      run.Out(),
      "Sent to the terminal's clipboard (OSC 52 through tmux set-clipboard): from a pipe \xe2\x82\xac \n");
  auto db = database::Database::Load(home.db());
  ASSERT_TRUE(db);
  auto entries = (*db)->List(0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->Value, "from a pipe\n\xe2\x82\xac\n");
  // Recorded as a copy is: under an identity, told to the other devices.
  ASSERT_EQ(entries[0]->Sync.size(), 32u);
  const std::string log = ReadFile(shared / "desk.jsonl");
  EXPECT_NE(log.find(entries[0]->Sync), std::string::npos) << log;
  EXPECT_NE(log.find("from a pipe\\n\xe2\x82\xac\\n"), std::string::npos) << log;
}

// xterm with OSC 52 allowed (allowWindowOps) on a real X server: vup runs in
// it without a display of its own, as over SSH, and the X clipboard of that
// server gets the text from xterm.
TEST(Osc52Xterm, XtermSetsTheXClipboard) {
  auto xterm = FindProgram("xterm");
  if (!xterm) VUP_MISSING_PEER("xterm is not installed (scripts/install-deps installs it)");
  VUP_REQUIRE_XVFB(x);
  Home home(HistoryLine({"c0de", kTextJSON, "2024-03-07T09:05:00Z"}));
  const std::string status = home.path() + "/status";
  auto env = BaseEnv(home.path());
  env["DISPLAY"] = x.Display();
  const std::string script = "env -u DISPLAY SSH_CONNECTION='" + std::string(kSsh) + "' " + vup("c0de") +
                             " >'" + home.path() + "/out' 2>&1; echo $? >'" + status + "'; sleep 600";
  ChildProcess term({*xterm, "-xrm", "XTerm*allowWindowOps: true", "-e", "/bin/sh", "-c", script}, env);
  ASSERT_TRUE(WaitFor([&] { return Exists(status); }, std::chrono::seconds(20)));
  EXPECT_EQ(ReadFile(status), "0\n") << ReadFile(home.path() + "/out");
  EXPECT_EQ(ReadFile(home.path() + "/out"),
            "Sent to the terminal's clipboard (OSC 52): line one line two: caf\xc3\xa9 \xe2\x82\xac "
            "\xf0\x9f\x93\x8b \n");
  std::string pasted;
  EXPECT_TRUE(WaitFor(
      [&] {
        pasted = x.Paste("", std::chrono::milliseconds(2000)).out;
        return pasted == kText;
      },
      std::chrono::seconds(10)))
      << pasted;
}

// tmux in that xterm with set-clipboard off and allow-passthrough on: the
// sequence goes through tmux's passthrough to xterm.
TEST(Osc52Xterm, ThroughTmuxsPassthrough) {
  auto xterm = FindProgram("xterm");
  if (!xterm) VUP_MISSING_PEER("xterm is not installed (scripts/install-deps installs it)");
  VUP_REQUIRE_TMUX();
  VUP_REQUIRE_XVFB(x);
  Home home(HistoryLine({"c0de", kTextJSON, "2024-03-07T09:05:00Z"}));
  const std::string status = home.path() + "/status", out = home.path() + "/out";
  WriteFile(home.path() + "/tmux.conf", "set -g set-clipboard off\nset -g allow-passthrough on\n");
  WriteFile(home.path() + "/pane.sh", "env -u DISPLAY SSH_CONNECTION='" + std::string(kSsh) + "' " +
                                          vup("c0de") + " >'" + out + "' 2>&1; echo $? >'" + status +
                                          "'; sleep 600\n");
  auto env = BaseEnv(home.path());
  env["DISPLAY"] = x.Display();
  // The tmux server outlives its client, xterm: it is ended on every way out.
  struct KillServer {
    std::string socket;
    std::map<std::string, std::string> env;
    ~KillServer() {
      RunOptions o;
      o.args = {"-S", socket, "kill-server"};
      o.env = env;
      testing::Run(Tmux::Program(), o);
    }
  } killServer{home.path() + "/tmux.sock", env};
  ChildProcess term(
      {*xterm, "-xrm", "XTerm*allowWindowOps: true", "-e", Tmux::Program(), "-S", home.path() + "/tmux.sock",
       "-f", home.path() + "/tmux.conf", "new-session", "/bin/sh", home.path() + "/pane.sh"},
      env);
  ASSERT_TRUE(WaitFor([&] { return Exists(status) && ReadFile(status) != ""; }, std::chrono::seconds(20)));
  EXPECT_EQ(ReadFile(status), "0\n") << ReadFile(out);
  EXPECT_EQ(
      ReadFile(out),
      "Sent to the terminal's clipboard (OSC 52 through tmux passthrough): line one line two: caf\xc3\xa9 "
      "\xe2\x82\xac \xf0\x9f\x93\x8b \n");
  std::string pasted;
  EXPECT_TRUE(WaitFor(
      [&] {
        pasted = x.Paste("", std::chrono::milliseconds(2000)).out;
        return pasted == kText;
      },
      std::chrono::seconds(10)))
      << pasted;
}

}  // namespace
}  // namespace vup::testing
