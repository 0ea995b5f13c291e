// The browser in a real terminal: the test driver program runs in a tmux pane
// of known size on a fixture history; keys go in with send-keys and the
// screen is read back with capture-pane. After the program ends, the pane's
// shell prints the exit status and the terminal's modes.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/desktop.hpp"
#include "support/support.hpp"
#include "support/tmux.hpp"
#include "term/style.hpp"

namespace vup::testing {
namespace {

using namespace std::chrono_literals;

// Runs the driver, then reports how it ended and the terminal's input and
// output modes ("-icanon" would mean raw mode was left behind).
// With VUP_TEST_PASTE set, it then reads one line and shows it with its
// control characters visible: a paste arrives bracketed ("^[[200~") when
// bracketed paste mode was left on.
constexpr const char* kWrapper =
    "ulimit -c 0; \"$0\" \"$@\" $VUP_TEST_STDIN; echo \"exit=$?\"; "
    "echo \"modes: $(stty -a | tr ' ;' '\\n\\n' | grep -E '^-?(icanon|echo|isig|icrnl|opost)$' | tr '\\n' ' "
    "')\"; "
    "if [ -n \"$VUP_TEST_PASTE\" ]; then IFS= read -r p; printf 'pasted:%s\\n' \"$p\" | cat -v; fi; "
    "exec sleep 600";

std::vector<std::string> Lines(const std::string& screen) {
  std::vector<std::string> out;
  std::istringstream in(screen);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool Has(const std::string& screen, const std::string& part) {
  return screen.find(part) != std::string::npos;
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Tmux::Program().empty()) VUP_MISSING_PEER("tmux is not installed");
  }

  // `n` entries e000, e001, ... newest first, with long texts when asked.
  void WriteHistory(int n, bool longTexts = false) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      char line[256];
      std::snprintf(
          line, sizeof line,
          "{\"id\":\"e%03d\",\"value\":\"entry %d%s\",\"datetime\":\"2024-03-07T09:%02d:00+01:00\"}\n", i, i,
          longTexts ? " with a rather long text that goes on and on for a while" : "", 59 - i);
      text += line;
    }
    WriteFile(history_, text, 0600);
  }

  void Open(int width, int height, std::map<std::string, std::string> extraEnv = {}) {
    auto env = BaseEnv(home_.path());
    env["TERM"] = "xterm-256color";
    for (auto& [k, v] : extraEnv) env[k] = v;
    tmux_ = std::make_unique<Tmux>(width, height,
                                   std::vector<std::string>{"/bin/sh", "-c", kWrapper, TUI_BROWSER_DRIVER,
                                                            history_, home_ / "driver.pid"},
                                   env);
    ASSERT_TRUE(tmux_->WaitForText("j/k up/down")) << tmux_->LastScreen();
  }

  // Waits for the driver's end and returns the whole screen then.
  std::string WaitEnd() {
    EXPECT_TRUE(tmux_->WaitForText("modes:")) << tmux_->LastScreen();
    return tmux_->LastScreen();
  }

  void ExpectRestored(const std::string& screen) {
    std::vector<std::string> modes;
    for (auto& l : Lines(screen)) {
      if (!l.starts_with("modes:")) continue;
      std::istringstream words(l.substr(6));
      for (std::string w; words >> w;) modes.push_back(w);
    }
    std::sort(modes.begin(), modes.end());
    EXPECT_EQ(modes, (std::vector<std::string>{"echo", "icanon", "icrnl", "isig", "opost"}))
        << "terminal modes not restored:\n"
        << screen;
    EXPECT_EQ(tmux_->Display("#{cursor_flag}"), "1") << "cursor left hidden";
  }

  bool CursorOn(const std::string& id) { return tmux_->WaitForText("> " + id); }

  int DriverPid() {
    int pid = 0;
    WaitFor([&] { return (std::ifstream(home_ / "driver.pid") >> pid) && pid > 0; }, 5s);
    return pid;
  }

  // The pane terminal's modes as stty names them ("-icanon" in raw mode),
  // read from outside while the program may be stopped.
  std::string TtyModes() {
    auto r = testing::Run("/bin/stty", {.args = {"-a", "-F", tmux_->Display("#{pane_tty}")},
                                        .env = BaseEnv(home_.path()),
                                        .input = {},
                                        .cwd = {}});
    std::string out;
    std::istringstream words(r.out);
    for (std::string w; words >> w;) {
      if (!w.empty() && w.back() == ';') w.pop_back();
      if (w == "icanon" || w == "-icanon" || w == "echo" || w == "-echo") out += (out.empty() ? "" : " ") + w;
    }
    return out;
  }

  // The process state letter of /proc/PID/stat ('T' while stopped).
  static char ProcState(int pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    return p == std::string::npos || p + 2 >= stat.size() ? '?' : stat[p + 2];
  }

  TempDir home_;
  std::string history_ = home_ / "history.db";
  std::unique_ptr<Tmux> tmux_;
};

TEST_F(Browser, MovesAndPicksAndLeavesTheViewMinusItsLastLine) {
  WriteHistory(3);
  Open(80, 24);
  ASSERT_TRUE(CursorOn("e000"));
  const std::pair<const char*, const char*> moves[] = {
      {"Down", "e001"}, {"j", "e002"},    {"j", "e002"}, {"k", "e001"}, {"Up", "e000"}, {"Up", "e000"},
      {"End", "e002"},  {"Home", "e000"}, {"G", "e002"}, {"g", "e000"}, {"j", "e001"}};
  for (auto [key, id] : moves) {
    tmux_->SendKeys({key});
    ASSERT_TRUE(CursorOn(id)) << "after " << key << ":\n" << tmux_->LastScreen();
  }
  tmux_->SendKeys({"Enter"});
  std::string screen = WaitEnd();
  auto lines = Lines(screen);
  ASSERT_GE(lines.size(), 9u) << screen;
  EXPECT_EQ(lines[0], "Clipboard History (3 entries)");
  EXPECT_EQ(lines[1], "  e000 03/07 09:59  entry 0");
  EXPECT_EQ(lines[2], "> e001 03/07 09:58  entry 1");
  EXPECT_EQ(lines[3], "  e002 03/07 09:57  entry 2");
  // The help line was the view's last line: cleared, and the program's
  // next output starts there.
  EXPECT_EQ(lines[6], "selected e001");
  EXPECT_EQ(lines[7], "exit=0");
  EXPECT_FALSE(Has(screen, "j/k up/down")) << screen;
  ExpectRestored(screen);
}

TEST_F(Browser, DeleteRewritesTheHistoryFile) {
  WriteHistory(3);
  Open(80, 24);
  tmux_->SendKeys({"j"});
  ASSERT_TRUE(CursorOn("e001"));
  tmux_->SendKeys({"d"});
  ASSERT_TRUE(tmux_->WaitForText("Clipboard History (2 entries)")) << tmux_->LastScreen();
  EXPECT_TRUE(CursorOn("e002"));
  EXPECT_FALSE(Has(tmux_->LastScreen(), "e001"));
  std::string file = ReadFile(history_);
  EXPECT_FALSE(Has(file, "\"e001\""));
  EXPECT_TRUE(Has(file, "\"e000\"") && Has(file, "\"e002\""));
  tmux_->SendKeys({"d"});
  ASSERT_TRUE(tmux_->WaitForText("Clipboard History (1 entries)")) << tmux_->LastScreen();
  tmux_->SendKeys({"d"});
  ASSERT_TRUE(tmux_->WaitForText("No clipboard entries found")) << tmux_->LastScreen();
  EXPECT_FALSE(Has(ReadFile(history_), "\"e0"));
  tmux_->SendKeys({"Enter"});
  EXPECT_TRUE(Has(WaitEnd(), "none\nexit=0"));
}

TEST_F(Browser, DeleteRemovesOnlyTheEntryTheRowShows) {
  WriteHistory(3);
  Open(80, 24);
  ASSERT_TRUE(CursorOn("e000"));
  // Meanwhile e000 is deleted elsewhere and a new text takes the freed ID.
  std::string file = ReadFile(history_);
  file.erase(0, file.find('\n') + 1);
  file += "{\"id\":\"e000\",\"value\":\"new text\",\"datetime\":\"2024-03-07T10:30:00+01:00\"}\n";
  WriteFile(history_, file, 0600);
  tmux_->SendKeys({"d"});
  ASSERT_TRUE(tmux_->WaitForText("Clipboard History (2 entries)")) << tmux_->LastScreen();
  EXPECT_FALSE(Has(tmux_->LastScreen(), "e000")) << tmux_->LastScreen();
  EXPECT_TRUE(CursorOn("e001"));
  EXPECT_EQ(ReadFile(history_), file) << "the new entry under the old row's ID survives";
  tmux_->SendKeys({"q"});
  EXPECT_TRUE(Has(WaitEnd(), "none\nexit=0"));
}

TEST_F(Browser, ControlCharactersOfTextsAreShownAsQuestionMarks) {
  WriteFile(history_,
            "{\"id\":\"e000\",\"value\":\"a\\u001b[2J\\u001b]0;VUPTITLE\\u0007\\u001b["
            "31mb\\u009b1mc\\u0085d\\u007fe\","
            "\"datetime\":\"2024-03-07T09:59:00+01:00\"}\n"
            // An ID that would set the title and clear the screen.
            "{\"id\":\"\\u001b]2;VUPTITLE\\u0007\\u001b[2J\",\"value\":\"x\","
            "\"datetime\":\"2024-03-07T09:58:00+01:00\"}\n",
            0600);
  Open(80, 24);
  EXPECT_TRUE(Has(tmux_->LastScreen(), "> e000 03/07 09:59  a?[2J?]0;VUPTITLE??[31mb?1mc?d?e\n"))
      << tmux_->LastScreen();
  EXPECT_TRUE(Has(tmux_->LastScreen(), "  ?]2;VUPTITLE??[2J 03/07 09:58  x\n")) << tmux_->LastScreen();
  EXPECT_TRUE(Has(tmux_->LastScreen(), "Clipboard History (2 entries)")) << "the screen was cleared";
  EXPECT_EQ(tmux_->Display("#{pane_title}").find("VUPTITLE"), std::string::npos) << "the title was set";
  tmux_->SendKeys({"q"});
  EXPECT_TRUE(Has(WaitEnd(), "none\nexit=0"));
}

TEST_F(Browser, QuitKeysLeaveWithoutAnEntry) {
  for (const char* key : {"q", "Escape", "C-c"}) {
    SCOPED_TRACE(key);
    WriteHistory(3);
    Open(80, 24);
    tmux_->SendKeys({"j"});
    ASSERT_TRUE(CursorOn("e001"));
    tmux_->SendKeys({key});
    std::string screen = WaitEnd();
    EXPECT_TRUE(Has(screen, "none\nexit=0")) << screen;
    ExpectRestored(screen);
    EXPECT_TRUE(Has(ReadFile(history_), "\"e001\""));
  }
}

TEST_F(Browser, PastedTextNeverActsAsKeys) {
  WriteHistory(3);
  Open(80, 24);
  tmux_->Paste("q");
  tmux_->Paste("dd");
  tmux_->Paste("G");
  tmux_->SendKeys({"j"});
  ASSERT_TRUE(CursorOn("e001")) << tmux_->LastScreen();
  EXPECT_TRUE(Has(tmux_->LastScreen(), "Clipboard History (3 entries)"));
  EXPECT_TRUE(Has(ReadFile(history_), "\"e000\""));
  tmux_->SendKeys({"q"});
  EXPECT_TRUE(Has(WaitEnd(), "none\nexit=0"));
}

TEST_F(Browser, FollowsResizes) {
  WriteHistory(30, true);
  Open(80, 24);
  ASSERT_TRUE(tmux_->WaitForText("(1-18 of 30)")) << tmux_->LastScreen();
  // Previews take the width less 30 columns.
  EXPECT_TRUE(
      Has(tmux_->LastScreen(), "> e000 03/07 09:59  entry 0 with a rather long text that goes on an...\n"))
      << tmux_->LastScreen();
  tmux_->Resize(80, 12);
  ASSERT_TRUE(tmux_->WaitForText("(1-6 of 30)")) << tmux_->LastScreen();
  tmux_->Resize(40, 12);
  ASSERT_TRUE(tmux_->WaitForScreen([](const std::string& s) {
    return Has(s, "  e001 03/07 09:58  entry 1 with a ra...\n");
  })) << tmux_->LastScreen();
  std::string screen = tmux_->LastScreen();
  // Every line cut at the terminal's width, none wrapped onto the next row.
  EXPECT_TRUE(Has(screen, "  j/k up/down  enter select  d delete  q\n")) << screen;
  EXPECT_FALSE(Has(screen, "quit")) << screen;
  for (auto& l : Lines(screen)) EXPECT_LE(l.size(), 40u) << l;
  tmux_->SendKeys({"End"});
  ASSERT_TRUE(tmux_->WaitForText("(25-30 of 30)")) << tmux_->LastScreen();
  tmux_->SendKeys({"q"});
  ExpectRestored(WaitEnd());
}

TEST_F(Browser, ShortTerminalShowsTheLastRowsOfTheView) {
  WriteHistory(8);
  Open(80, 8);
  ASSERT_TRUE(tmux_->WaitForText("(1-5 of 8)")) << tmux_->LastScreen();
  std::string screen = tmux_->LastScreen();
  // The view is 10 lines: title and first row do not fit in 8.
  EXPECT_FALSE(Has(screen, "Clipboard History")) << screen;
  EXPECT_FALSE(Has(screen, "e000")) << screen;
  EXPECT_TRUE(Has(screen, "  e001 03/07 09:58  entry 1\n")) << screen;
  tmux_->SendKeys({"q"});
  WaitEnd();
}

TEST_F(Browser, ColoursUnlessNoColor) {
  struct Case {
    std::map<std::string, std::string> env;
    bool colours;
  };
  for (const auto& c : {Case{{}, true}, Case{{{"NO_COLOR", "1"}}, false}}) {
    SCOPED_TRACE(c.colours ? "colours" : "NO_COLOR");
    WriteHistory(3);
    Open(80, 24, c.env);
    std::string screen = tmux_->Capture(true);
    EXPECT_EQ(Has(screen, "38;5;213"), c.colours) << screen;  // the title's colour
    EXPECT_EQ(Has(screen, "38;5;241"), c.colours) << screen;  // the help line's
    EXPECT_EQ(Has(screen, "\x1b["), c.colours) << screen;
    tmux_->SendKeys({"q"});
    WaitEnd();
  }
}

TEST_F(Browser, SignalsEndItAndRestoreTheTerminal) {
  struct Case {
    int sig;
    const char* outcome;
  };
  for (auto c : {Case{SIGTERM, "none\nexit=0"}, Case{SIGINT, "error: program was interrupted\nexit=1"}}) {
    SCOPED_TRACE(c.sig);
    ::unlink((home_ / "driver.pid").c_str());
    WriteHistory(3);
    Open(80, 24);
    int pid = DriverPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, c.sig), 0);
    std::string screen = WaitEnd();
    EXPECT_TRUE(Has(screen, c.outcome)) << screen;
    ExpectRestored(screen);
  }
}

TEST_F(Browser, EverySignalThatEndsItRestoresTheTerminalFirst) {
  // Each ends the program as it would have without the list: killed by that
  // signal, which the shell reports as 128 + its number.
  for (int sig : {SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU, SIGSEGV}) {
    SCOPED_TRACE(strsignal(sig));
    ::unlink((home_ / "driver.pid").c_str());
    WriteHistory(3);
    Open(80, 24, {{"VUP_TEST_PASTE", "1"}});
    int pid = DriverPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    std::string screen = WaitEnd();
    EXPECT_TRUE(Has(screen, "exit=" + std::to_string(128 + sig) + "\n")) << screen;
    ExpectRestored(screen);
    tmux_->Paste("xyz\n");
    ASSERT_TRUE(tmux_->WaitForText("pasted:")) << tmux_->LastScreen();
    EXPECT_TRUE(Has(tmux_->LastScreen(), "pasted:xyz\n")) << "bracketed paste left on:\n"
                                                          << tmux_->LastScreen();
  }
}

TEST_F(Browser, FirstFrameFitsTheTerminalSoTheScreenHoldsOneFrame) {
  // Long previews of ASCII, CJK (two columns a character) and emoji.
  std::string cjk, emoji;
  for (int i = 0; i < 40; ++i) cjk += "\xe4\xb8\xad\xe6\x96\x87";
  for (int i = 0; i < 40; ++i) emoji += "\xf0\x9f\x98\x80";
  const std::string values[] = {std::string(150, 'a'), cjk, emoji,
                                "mixed \xe4\xb8\xad" + std::string(100, 'b') + emoji};
  std::string text;
  for (int i = 0; i < 4; ++i) {
    text += "{\"id\":\"e00" + std::to_string(i) + "\",\"value\":\"" + values[i] +
            "\",\"datetime\":\"2024-03-07T09:5" + std::to_string(9 - i) + ":00+01:00\"}\n";
  }
  for (int width : {30, 40, 45, 60, 64, 70, 90, 120}) {
    SCOPED_TRACE(width);
    WriteFile(history_, text, 0600);
    Open(width, 24);
    // A key is read only after the size has been delivered and drawn.
    tmux_->SendKeys({"j"});
    ASSERT_TRUE(CursorOn("e001")) << tmux_->LastScreen();
    const std::string screen = tmux_->LastScreen();
    auto lines = Lines(screen);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Clipboard History (4 entries)") << screen;
    size_t titles = 0, rows = 0, helps = 0, other = 0;
    for (const auto& l : lines) {
      EXPECT_LE(term::DisplayWidth(l), width) << l;
      if (l.empty()) continue;
      if (Has(l, "Clipboard History")) {
        ++titles;
      } else if (l.starts_with("  e00") || l.starts_with("> e00")) {
        ++rows;
      } else if (Has(l, "j/k up/down")) {
        ++helps;
      } else {
        ++other;
      }
    }
    EXPECT_EQ(titles, 1u) << screen;
    EXPECT_EQ(rows, 4u) << screen;
    EXPECT_EQ(helps, 1u) << screen;
    EXPECT_EQ(other, 0u) << "rows of an earlier frame left on the screen:\n" << screen;
    tmux_->SendKeys({"q"});
    WaitEnd();
  }
}

TEST_F(Browser, ReadsKeysFromTheTerminalWhenStandardInputIsNotOne) {
  WriteHistory(3);
  Open(80, 24, {{"VUP_TEST_STDIN", "</dev/null"}});
  tmux_->SendKeys({"j"});
  ASSERT_TRUE(CursorOn("e001")) << tmux_->LastScreen();
  tmux_->SendKeys({"Enter"});
  std::string screen = WaitEnd();
  EXPECT_TRUE(Has(screen, "selected e001\nexit=0")) << screen;
  ExpectRestored(screen);
}

TEST_F(Browser, KeysThatArriveTogetherAreEachAKey) {
  WriteHistory(5);
  Open(80, 24);
  ASSERT_TRUE(CursorOn("e000"));
  tmux_->SendTogether({"jjj"}, true);
  ASSERT_TRUE(CursorOn("e003")) << tmux_->LastScreen();
  tmux_->SendTogether({"g"}, true);
  ASSERT_TRUE(CursorOn("e000")) << tmux_->LastScreen();
  // j, j, d: the third row goes, and only it.
  tmux_->SendTogether({"jjd"}, true);
  ASSERT_TRUE(tmux_->WaitForText("Clipboard History (4 entries)")) << tmux_->LastScreen();
  EXPECT_TRUE(CursorOn("e003")) << tmux_->LastScreen();
  std::string file = ReadFile(history_);
  EXPECT_FALSE(Has(file, "\"e002\"")) << file;
  for (const char* id : {"\"e000\"", "\"e001\"", "\"e003\"", "\"e004\""}) EXPECT_TRUE(Has(file, id)) << id;
  // Escape sequences and letters together: End, Up, k.
  tmux_->SendTogether({"End", "Up", "k"});
  ASSERT_TRUE(CursorOn("e001")) << tmux_->LastScreen();
  tmux_->SendTogether({"j", "Enter"});
  std::string screen = WaitEnd();
  EXPECT_TRUE(Has(screen, "selected e003\nexit=0")) << screen;
  ExpectRestored(screen);
}

TEST_F(Browser, SlashAndTextTypedFastFilter) {
  const char* values[] = {"apple", "farm house", "car", "banana farm"};
  std::string text;
  for (int i = 0; i < 4; ++i) {
    text += "{\"id\":\"e00" + std::to_string(i) + "\",\"value\":\"" + values[i] +
            "\",\"datetime\":\"2024-03-07T09:5" + std::to_string(9 - i) + ":00+01:00\"}\n";
  }
  WriteFile(history_, text, 0600);
  Open(80, 24);
  tmux_->SendTogether({"/farm"}, true);
  ASSERT_TRUE(tmux_->WaitForText("/farm")) << tmux_->LastScreen();
  ASSERT_TRUE(tmux_->WaitForScreen([](const std::string& s) {
    return Has(s, "> e001 03/07 09:58  farm house\n") && Has(s, "  e003 03/07 09:56  banana farm\n") &&
           !Has(s, "apple") && !Has(s, "  car");
  })) << tmux_->LastScreen();
  tmux_->SendKeys({"Escape"});
  ASSERT_TRUE(tmux_->WaitForText("apple")) << tmux_->LastScreen();
  tmux_->SendKeys({"q"});
  EXPECT_TRUE(Has(WaitEnd(), "none\nexit=0"));
}

// The driver under a shell with job control (sh's set -m) that, unlike an
// interactive shell, leaves the terminal's modes as the stopped program
// left them: it reports them, waits for a line, then brings the job back
// with `fg`.
constexpr const char* kJobWrapper =
    "set -m; \"$0\" \"$@\"; echo \"stopped=$?\"; "
    "echo \"modes: $(stty -a | tr ' ;' '\\n\\n' | grep -E '^-?(icanon|echo|isig|icrnl|opost)$' | tr '\\n' ' "
    "')\"; "
    "IFS= read -r line; fg; echo \"exit=$?\"; exec sleep 600";

// SIGTSTP from outside: the terminal is restored before the stop, and the
// shell's fg (SIGCONT) brings raw mode, the hidden cursor, bracketed paste
// and the whole frame back.
TEST_F(Browser, StopRestoresTheTerminalAndFgResumesIt) {
  WriteHistory(3);
  auto env = BaseEnv(home_.path());
  env["TERM"] = "xterm-256color";
  tmux_ = std::make_unique<Tmux>(80, 24,
                                 std::vector<std::string>{"/bin/sh", "-c", kJobWrapper, TUI_BROWSER_DRIVER,
                                                          history_, home_ / "driver.pid"},
                                 env);
  ASSERT_TRUE(tmux_->WaitForText("j/k up/down")) << tmux_->LastScreen();
  int pid = DriverPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTSTP), 0);
  ASSERT_TRUE(tmux_->WaitForText("modes:")) << tmux_->LastScreen();
  std::string screen = tmux_->LastScreen();
  EXPECT_TRUE(Has(screen, "stopped=148\n")) << screen;
  ExpectRestored(screen);
  EXPECT_FALSE(Has(screen, "j/k up/down")) << "the list stays on the screen while stopped:\n" << screen;

  tmux_->SendKeys({"Enter"});  // the shell's fg
  ASSERT_TRUE(tmux_->WaitForScreen([](const std::string& s) {
    const size_t modes = s.find("modes:");
    return modes != std::string::npos &&
           s.find("Clipboard History (3 entries)", modes) != std::string::npos &&
           s.find("j/k up/down", modes) != std::string::npos;
  })) << "no whole frame after fg:\n"
      << tmux_->LastScreen();
  EXPECT_TRUE(WaitFor([&] { return TtyModes() == "-icanon -echo"; }, 5s)) << TtyModes();
  EXPECT_EQ(tmux_->Display("#{cursor_flag}"), "0") << "cursor shown";
  tmux_->SendKeys({"j"});
  ASSERT_TRUE(CursorOn("e001")) << tmux_->LastScreen();
  // Bracketed paste is on again: a pasted "q" does not quit.
  tmux_->Paste("q");
  tmux_->SendKeys({"j"});
  ASSERT_TRUE(CursorOn("e002")) << tmux_->LastScreen();
  tmux_->SendKeys({"Enter"});
  ASSERT_TRUE(tmux_->WaitForText("exit=0")) << tmux_->LastScreen();
  EXPECT_TRUE(Has(tmux_->LastScreen(), "selected e002\nexit=0")) << tmux_->LastScreen();
  EXPECT_EQ(TtyModes(), "icanon echo");
}

// SIGSTOP cannot be caught: a shell that takes the terminal meanwhile puts
// it back into its own mode and prints below the list. SIGCONT still makes
// the list raw again and draws a whole new frame.
TEST_F(Browser, ContinueAfterAnUncaughtStopResumesTheTerminal) {
  WriteHistory(3);
  Open(80, 24);
  int pid = DriverPid();
  ASSERT_GT(pid, 0);
  // Without job control the pane's sh and the list are one orphaned process
  // group, which the kernel does not stop for SIGTSTP: the list goes on.
  ASSERT_EQ(::kill(pid, SIGTSTP), 0);
  tmux_->SendKeys({"j"});
  ASSERT_TRUE(CursorOn("e001")) << tmux_->LastScreen();
  ASSERT_EQ(TtyModes(), "-icanon -echo");
  tmux_->SendKeys({"k"});
  ASSERT_TRUE(CursorOn("e000")) << tmux_->LastScreen();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(WaitFor([&] { return ProcState(pid) == 'T'; }, 5s)) << "not stopped";
  const std::string tty = tmux_->Display("#{pane_tty}");
  auto r = testing::Run(
      "/bin/sh", {.args = {"-c", "stty sane <\"$0\" && printf '\\r\\n[1]+ Stopped\\r\\n' >\"$0\"", tty},
                  .env = BaseEnv(home_.path()),
                  .input = {},
                  .cwd = {}});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(tmux_->WaitForText("[1]+ Stopped")) << tmux_->LastScreen();
  ASSERT_EQ(TtyModes(), "icanon echo");

  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_TRUE(WaitFor([&] { return TtyModes() == "-icanon -echo"; }, 5s)) << TtyModes();
  ASSERT_TRUE(tmux_->WaitForScreen([](const std::string& s) {
    const size_t stopped = s.find("[1]+ Stopped");
    return stopped != std::string::npos &&
           s.find("Clipboard History (3 entries)", stopped) != std::string::npos &&
           s.find("j/k up/down", stopped) != std::string::npos;
  })) << "no whole frame below the shell's line:\n"
      << tmux_->LastScreen();
  tmux_->SendKeys({"j"});
  ASSERT_TRUE(CursorOn("e001")) << tmux_->LastScreen();
  EXPECT_FALSE(Has(tmux_->LastScreen(), "\nj")) << "a key was echoed";
  tmux_->SendKeys({"Enter"});
  std::string screen = WaitEnd();
  EXPECT_TRUE(Has(screen, "selected e001\nexit=0")) << screen;
  ExpectRestored(screen);
}

// The same under a real shell with job control: the list stopped from
// outside, then brought back with `fg`.
TEST_F(Browser, ComesBackWithTheShellsFg) {
  auto bash = FindProgram("bash");
  if (!bash) VUP_MISSING_PEER("bash is not installed");
  WriteHistory(3);
  auto env = BaseEnv(home_.path());
  env["TERM"] = "xterm-256color";
  env["PS1"] = "$ ";
  tmux_ = std::make_unique<Tmux>(80, 24, std::vector<std::string>{*bash, "--norc", "--noprofile", "-i"}, env);
  ASSERT_TRUE(tmux_->WaitForText("$")) << tmux_->LastScreen();
  tmux_->SendTogether(
      {"'" + std::string(TUI_BROWSER_DRIVER) + "' '" + history_ + "' '" + (home_ / "driver.pid") + "'"},
      true);
  tmux_->SendKeys({"Enter"});
  ASSERT_TRUE(tmux_->WaitForText("j/k up/down")) << tmux_->LastScreen();
  int pid = DriverPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTSTP), 0);
  ASSERT_TRUE(tmux_->WaitForText("Stopped")) << tmux_->LastScreen();
  EXPECT_EQ(tmux_->Display("#{cursor_flag}"), "1");

  tmux_->SendTogether({"fg"}, true);
  tmux_->SendKeys({"Enter"});
  ASSERT_TRUE(tmux_->WaitForScreen([](const std::string& s) {
    const size_t fg = s.rfind("$ fg");
    return fg != std::string::npos && s.find("> e000", fg) != std::string::npos &&
           s.find("j/k up/down", fg) != std::string::npos;
  })) << "no frame after fg:\n"
      << tmux_->LastScreen();
  tmux_->SendKeys({"j"});
  ASSERT_TRUE(CursorOn("e001")) << tmux_->LastScreen();
  tmux_->SendKeys({"Enter"});
  ASSERT_TRUE(tmux_->WaitForText("selected e001")) << tmux_->LastScreen();
}

TEST(BrowserWithoutTerminal, FailsToOpenTheTTY) {
  auto setsid = FindProgram("setsid");
  if (!setsid) VUP_MISSING_PEER("setsid is not installed");
  TempDir home;
  WriteFile(home / "history.db",
            "{\"id\":\"e000\",\"value\":\"x\",\"datetime\":\"2024-03-07T09:00:00+01:00\"}\n", 0600);
  RunOptions o;
  o.args = {TUI_BROWSER_DRIVER, home / "history.db"};
  o.env = BaseEnv(home.path());
  // A new session has no controlling terminal, and standard input is a pipe.
  auto r = testing::Run(*setsid, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: could not open a new TTY: open /dev/tty: no such device or address\n");
}

// The filter's title counts every match, a filter without one says so, and
// deleting a row keeps the filter.
TEST_F(Browser, FilterSaysWhatItFoundAndKeepsItThroughADeletion) {
  WriteHistory(30);
  Open(80, 40);
  tmux_->SendKeys({"/"});
  ASSERT_TRUE(tmux_->WaitForText("enter/arrows keep")) << tmux_->LastScreen();
  tmux_->SendKeys({"entry 1"});
  ASSERT_TRUE(tmux_->WaitForText("Search results for 'entry 1' (11 found)")) << tmux_->LastScreen();
  tmux_->SendKeys({"zz"});
  ASSERT_TRUE(tmux_->WaitForText("No match for 'entry 1zz'")) << tmux_->LastScreen();
  tmux_->SendKeys({"BSpace"});
  ASSERT_TRUE(tmux_->WaitForText("No match for 'entry 1z'")) << tmux_->LastScreen();
  tmux_->SendKeys({"BSpace"});
  ASSERT_TRUE(tmux_->WaitForText("Search results for 'entry 1' (11 found)")) << tmux_->LastScreen();
  tmux_->SendKeys({"Enter"});
  ASSERT_TRUE(tmux_->WaitForScreen([](const std::string& s) { return !Has(s, "enter/arrows keep"); }))
      << tmux_->LastScreen();
  ASSERT_TRUE(CursorOn("e001"));
  tmux_->SendKeys({"d"});
  ASSERT_TRUE(tmux_->WaitForText("Search results for 'entry 1' (10 found)")) << tmux_->LastScreen();
  EXPECT_TRUE(CursorOn("e010"));
  EXPECT_FALSE(Has(ReadFile(history_), "\"e001\""));
  tmux_->SendKeys({"q"});
  EXPECT_TRUE(Has(WaitEnd(), "none\nexit=0"));
}

// Keys typed while the filter searches a history of some megabytes are
// all taken, and the answer is the one for all of them.
TEST_F(Browser, FilterTakesEveryKeyTypedDuringASearch) {
  std::string text;
  const std::string filler(900, 'w');
  for (int i = 0; i < 2500; ++i) {
    char line[128];
    std::snprintf(line, sizeof line, "{\"id\":\"%04x\",\"value\":\"%d ", i, i);
    text += line + filler;
    std::snprintf(line, sizeof line, "\",\"datetime\":\"2024-03-07T%02d:%02d:%02dZ\"}\n", i / 3600,
                  i / 60 % 60, i % 60);
    text += line;
  }
  WriteFile(history_, text, 0600);
  Open(80, 24);
  tmux_->SendKeys({"/"});
  ASSERT_TRUE(tmux_->WaitForText("enter/arrows keep")) << tmux_->LastScreen();
  for (const char* k : {"w", "z", "q", "x", "BSpace", "j"}) tmux_->SendKeys({k});
  ASSERT_TRUE(tmux_->WaitForText("No match for 'wzqj'")) << tmux_->LastScreen();
  EXPECT_TRUE(Has(tmux_->LastScreen(), "/wzqj  enter/arrows keep")) << tmux_->LastScreen();
  tmux_->SendKeys({"BSpace", "BSpace", "BSpace"});
  ASSERT_TRUE(tmux_->WaitForText("Search results for 'w' (2500 found)")) << tmux_->LastScreen();
  tmux_->SendKeys({"C-c"});
  EXPECT_TRUE(Has(WaitEnd(), "none\nexit=0"));
}

}  // namespace
}  // namespace vup::testing
