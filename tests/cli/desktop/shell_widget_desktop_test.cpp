// The key bindings of `vup init bash|zsh|fish` in the real shells, in a tmux
// pane: the picker opens under the prompt, the text picked lands at the
// cursor in the middle of a typed line (quotes, $(...), a line feed and
// non-ASCII text included) without being run, and a cancelled pick leaves
// the line as it was. Each shell's start-up file also binds Ctrl+X d to write
// the line being edited to a file (whole: written aside, then renamed),
// which the test reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli/history.hpp"
#include "support/tmux.hpp"

namespace vup::testing {
namespace {

bool has(const std::string& screen, const std::string& part) {
  return screen.find(part) != std::string::npos;
}

std::string which(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Whether the last SGR sequence of a capture with attributes before `pos`
// switches reverse video on.
bool reverseAt(const std::string& screen, size_t pos) {
  const size_t at = screen.rfind("\x1b[", pos);
  if (at == std::string::npos) return false;
  const size_t end = screen.find('m', at);
  if (end == std::string::npos || end > pos) return false;
  std::string params = ";" + screen.substr(at + 2, end - at - 2) + ";";
  return has(params, ";7;");
}

struct Shell {
  std::string name;
  std::vector<std::string> command;   // after the shell's path
  std::string rcFile;                 // relative to HOME
  std::string rc;                     // its text; VUP_PICK_KEY is set before it when asked
  std::string keyVariable;            // another key, in the shell's notation
  std::vector<std::string> otherKey;  // that key for tmux
  bool dumpAddsLineFeed;
  std::string program = "";  // the shell, when the name says more (a key mode)
  const std::string& Program() const { return program.empty() ? name : program; }
};

const Shell kShells[] = {
    {"bash",
     {"--noprofile", "--rcfile", "", "-i"},
     ".bashrc",
     "cd \"$HOME\"\nPS1='$ '\neval \"$(vup init bash)\"\n"
     "bind -x '\"\\C-xd\": printf %s \"$READLINE_LINE\" > ~/line.new && mv ~/line.new ~/line'\n",
     "\\C-xp",
     {"C-x", "p"},
     false},
    {"zsh",
     {"-i"},
     ".zshrc",
     "cd \"$HOME\"\nPS1='$ '\neval \"$(vup init zsh)\"\n"
     "__dump() { print -rn -- \"$BUFFER\" > ~/line.new && mv ~/line.new ~/line }\nzle -N __dump\n"
     "bindkey '^Xd' __dump\n",
     "^Xp",
     {"C-x", "p"},
     false},
    {"fish",
     {"--no-config", "--init-command", "source $HOME/rc.fish"},
     "rc.fish",
     "cd $HOME\nset -g fish_greeting\nfunction fish_prompt; echo -n '$ '; end\nvup init fish | source\n"
     "bind \\cxd 'commandline > ~/line.new; and mv ~/line.new ~/line'\n",
     "\\cxp",
     {"C-x", "p"},
     true},
    // The same in vi insert mode.
    {"bash_vi",
     {"--noprofile", "--rcfile", "", "-i"},
     ".bashrc",
     "cd \"$HOME\"\nPS1='$ '\nset -o vi\neval \"$(vup init bash)\"\n"
     "bind -m vi-insert -x '\"\\C-xd\": printf %s \"$READLINE_LINE\" > ~/line.new && mv ~/line.new ~/line'\n",
     "\\C-xp",
     {"C-x", "p"},
     false,
     "bash"},
    {"zsh_vi",
     {"-i"},
     ".zshrc",
     "cd \"$HOME\"\nPS1='$ '\nbindkey -v\neval \"$(vup init zsh)\"\n"
     "__dump() { print -rn -- \"$BUFFER\" > ~/line.new && mv ~/line.new ~/line }\nzle -N __dump\n"
     "bindkey -M viins '^Xd' __dump\n",
     "^Xp",
     {"C-x", "p"},
     false,
     "zsh"},
};

// Newest first: the entry picked by Enter holds everything a shell could
// take as syntax.
const std::string kPicked =
    "it's \"quoted\" $(touch ran) `touch ran` ; line\nnext \xc3\xa9t\xc3\xa9 \xe2\x82\xac";

void PrintTo(const Shell& s, std::ostream* os) { *os << s.name; }

// A shell of `sh` in a tmux pane over a history, the vup binary on PATH,
// with the prompt "$ " on the screen.
struct Session {
  const Shell& sh;
  Home home;
  std::unique_ptr<Tmux> tmux;

  Session(const Shell& shell, const std::string& history, bool otherKey = false) : sh(shell), home(history) {
    std::filesystem::create_directories(home.path() + "/bin");
    if (::symlink(VupBinary(), (home.path() + "/bin/vup").c_str()) != 0) throw std::runtime_error("symlink");
    std::string rc = sh.rc;
    if (otherKey) {
      rc = (sh.Program() == "fish" ? "set -g VUP_PICK_KEY " + sh.keyVariable
                                   : "VUP_PICK_KEY='" + sh.keyVariable + "'") +
           "\n" + rc;
    }
    WriteFile(home.path() + "/" + sh.rcFile, rc);
    auto env = BaseEnv(home.path());
    env["PATH"] = home.path() + "/bin:" + env["PATH"];
    env["TERM"] = "xterm-256color";
    env["ZDOTDIR"] = home.path();
    env["XDG_CONFIG_HOME"] = home.path() + "/.config";
    env["XDG_DATA_HOME"] = home.path() + "/.local/share";
    std::vector<std::string> command = {which(sh.Program())};
    for (const auto& a : sh.command) command.push_back(a.empty() ? home.path() + "/" + sh.rcFile : a);
    tmux = std::make_unique<Tmux>(80, 20, command, env);
  }
  // The line being edited, as the shell holds it.
  std::string Line() {
    std::remove((home.path() + "/line").c_str());
    tmux->SendKeys({"C-x", "d"});
    EXPECT_TRUE(WaitFor([&] { return Exists(home.path() + "/line"); }, std::chrono::seconds(10)));
    std::string got = ReadFile(home.path() + "/line");
    if (sh.dumpAddsLineFeed && got.ends_with('\n')) got.pop_back();
    return got;
  }
  // Types "echo AB" and puts the cursor between A and B.
  void TypeEchoAB() {
    for (const char* k : {"e", "c", "h", "o", "Space", "A", "B", "Left"}) tmux->SendKeys({k});
  }
};

class ShellWidget : public ::testing::TestWithParam<Shell> {
 protected:
  void SetUp() override {
    VUP_REQUIRE_TMUX();
    if (which(GetParam().Program()).empty()) VUP_MISSING_PEER(GetParam().Program() + " is not installed");
  }
};

TEST_P(ShellWidget, InsertsThePickAtTheCursorAndACancelLeavesTheLine) {
  const Shell& sh = GetParam();
  for (const bool otherKey : {false, true}) {
    SCOPED_TRACE(otherKey ? "key from VUP_PICK_KEY" : "Alt+V");
    Session s(
        sh,
        HistoryText(
            {{"cc01", "older", "2024-03-07T09:01:00Z"},
             {"cc02",
              "it's \\\"quoted\\\" $(touch ran) `touch ran` ; line\\nnext \xc3\xa9t\xc3\xa9 \xe2\x82\xac",
              "2024-03-07T09:02:00Z"}}),
        otherKey);
    Tmux& t = *s.tmux;
    ASSERT_TRUE(t.WaitForScreen([](const std::string& sc) { return sc.starts_with("$"); })) << t.LastScreen();
    const auto pickKey = [&] {
      if (otherKey) {
        for (const auto& k : sh.otherKey) t.SendKeys({k});
      } else {
        t.SendKeys({"M-v"});
      }
    };
    s.TypeEchoAB();
    ASSERT_TRUE(t.WaitForText("$ echo AB")) << t.LastScreen();

    // A cancel: the list opens below the line being edited, which stays in
    // view with its prompt, and goes; the line and the cursor are as they
    // were.
    pickKey();
    ASSERT_TRUE(t.WaitForText("Clipboard History (2 entries)")) << t.LastScreen();
    EXPECT_TRUE(t.LastScreen().starts_with("$ echo AB\nClipboard History (2 entries)\n")) << t.LastScreen();
    t.SendKeys({"Escape"});
    ASSERT_TRUE(t.WaitForScreen([](const std::string& sc) { return !has(sc, "Clipboard History"); }))
        << t.LastScreen();
    EXPECT_EQ(s.Line(), "echo AB");

    // A pick: the text at the cursor, the cursor after it, nothing run.
    pickKey();
    ASSERT_TRUE(t.WaitForText("Clipboard History (2 entries)")) << t.LastScreen();
    t.SendKeys({"Enter"});
    ASSERT_TRUE(t.WaitForScreen([](const std::string& sc) {
      return !has(sc, "Clipboard History") && has(sc, "$ echo Ait's \"quoted\"");
    })) << t.LastScreen();
    t.SendKeys({"Z"});
    EXPECT_EQ(s.Line(), "echo A" + kPicked + "ZB");
    EXPECT_FALSE(Exists(s.home.path() + "/ran")) << "the text picked was run";
  }
}

// Typing filters from the first key, as in fzf: "d" and the other letters
// delete nothing, Ctrl+J/Ctrl+K move, and the text picked is the filter's.
TEST_P(ShellWidget, TypingFiltersAndNoLetterDeletes) {
  const Shell& sh = GetParam();
  const std::string history = HistoryText({{"dd01", "docker ps -a", "2024-03-07T09:01:00Z"},
                                           {"dd02", "docker images", "2024-03-07T09:02:00Z"},
                                           {"dd03", "kubectl get pods", "2024-03-07T09:03:00Z"}});
  Session s(sh, history);
  Tmux& t = *s.tmux;
  ASSERT_TRUE(t.WaitForScreen([](const std::string& sc) { return sc.starts_with("$"); })) << t.LastScreen();
  // The prompt on the screen's last row: the list makes room below it.
  t.SendTogether({"seq 40"}, true);
  t.SendKeys({"Enter"});
  ASSERT_TRUE(t.WaitForText("40\n$")) << t.LastScreen();
  s.TypeEchoAB();
  ASSERT_TRUE(t.WaitForText("40\n$ echo AB")) << t.LastScreen();
  t.SendKeys({"M-v"});
  ASSERT_TRUE(t.WaitForText("Clipboard History (3 entries)")) << t.LastScreen();
  EXPECT_TRUE(has(t.LastScreen(), "\n$ echo AB\nClipboard History (3 entries)\n")) << t.LastScreen();
  t.SendTogether({"docker"}, true);
  ASSERT_TRUE(t.WaitForText("Search results for 'docker' (2 found)")) << t.LastScreen();
  EXPECT_TRUE(has(t.LastScreen(), "/docker")) << t.LastScreen();
  t.SendKeys({"C-j", "C-k", "C-j"});
  t.SendKeys({"Enter"});
  ASSERT_TRUE(t.WaitForScreen([](const std::string& sc) { return !has(sc, "Search results"); }))
      << t.LastScreen();
  EXPECT_EQ(s.Line(), "echo Adocker ps -aB");
  // The line once, where it was, with nothing of the list left below it.
  const std::string screen = t.Capture();
  EXPECT_TRUE(screen.substr(0, screen.find_last_not_of('\n') + 1).ends_with("\n$ echo Adocker ps -aB"))
      << screen;
  EXPECT_EQ(ReadFile(s.home.db()), history) << "a key typed into the picker changed the history";
}

// An entry holding a title change (OSC 2 ... BEL) and reverse video: no
// widget lets them reach the terminal. bash and zsh insert the text as it
// is and show the controls in caret notation; fish gets them in its own
// notation (\e, \xHH). A message (nothing to pick) starts on a line of its
// own, and the shell draws its prompt again below it.
TEST_P(ShellWidget, ControlCharactersNeverReachTheTerminalAndMessagesTakeALine) {
  const Shell& sh = GetParam();
  Session s(
      sh, HistoryText({{"ee01", "title\\u001b]2;HACKED\\u0007 \\u001b[7mreverse", "2024-03-07T09:01:00Z"}}));
  Tmux& t = *s.tmux;
  ASSERT_TRUE(t.WaitForScreen([](const std::string& sc) { return sc.starts_with("$"); })) << t.LastScreen();
  const std::string title = t.Display("#{pane_title}");
  s.TypeEchoAB();
  ASSERT_TRUE(t.WaitForText("$ echo AB")) << t.LastScreen();
  t.SendKeys({"M-v"});
  ASSERT_TRUE(t.WaitForText("Clipboard History (1 entries)")) << t.LastScreen();
  t.SendKeys({"Enter"});
  const bool fish = sh.Program() == "fish";
  const std::string shown =
      fish ? "$ echo Atitle\\e]2;HACKED\\x07 \\e[7mreverseB" : "$ echo Atitle^[]2;HACKED^G ^[[7mreverseB";
  ASSERT_TRUE(t.WaitForText(shown)) << t.LastScreen();
  EXPECT_EQ(t.Display("#{pane_title}"), title) << "the entry retitled the terminal";
  // Reverse video, had it been switched on, would show on what follows.
  const std::string attrs = t.Capture(true);
  ASSERT_NE(attrs.find("reverseB"), std::string::npos) << attrs;
  EXPECT_FALSE(reverseAt(attrs, attrs.find("reverseB"))) << attrs;
  EXPECT_EQ(s.Line(), fish ? "echo Atitle\\e]2;HACKED\\x07 \\e[7mreverseB"
                           : "echo Atitle\x1b]2;HACKED\x07 \x1b[7mreverseB");

  // Nothing to pick: the message below the line, the line as it was.
  ASSERT_EQ(std::remove(s.home.db().c_str()), 0);
  // Ctrl+C gives a fresh prompt below (bash, zsh, fish 3) or empties the
  // line where it stands (fish 4): either way the last line is a bare prompt.
  const auto lastLineIs = [](std::string line) {
    return [line](const std::string& sc) {
      const std::string shown = sc.substr(0, sc.find_last_not_of('\n') + 1);
      return shown == line || shown.ends_with("\n" + line);
    };
  };
  t.SendKeys({"C-c"});
  ASSERT_TRUE(t.WaitForScreen(lastLineIs("$"))) << t.LastScreen();
  s.TypeEchoAB();
  ASSERT_TRUE(t.WaitForScreen(lastLineIs("$ echo AB"))) << t.LastScreen();
  t.SendKeys({"M-v"});
  ASSERT_TRUE(t.WaitForText("$ echo AB\nNo clipboard entries found\n$ echo AB")) << t.LastScreen();
  EXPECT_EQ(s.Line(), "echo AB");
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellWidget, ::testing::ValuesIn(kShells), CaseName<&Shell::name>());

}  // namespace
}  // namespace vup::testing
