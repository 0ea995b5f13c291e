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

struct Shell {
  std::string name;
  std::vector<std::string> command;   // after the shell's path
  std::string rcFile;                 // relative to HOME
  std::string rc;                     // its text; VUP_PICK_KEY is set before it when asked
  std::string keyVariable;            // another key, in the shell's notation
  std::vector<std::string> otherKey;  // that key for tmux
  bool dumpAddsLineFeed;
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
};

// Newest first: the entry picked by Enter holds everything a shell could
// take as syntax.
const std::string kPicked =
    "it's \"quoted\" $(touch ran) `touch ran` ; line\nnext \xc3\xa9t\xc3\xa9 \xe2\x82\xac";

void PrintTo(const Shell& s, std::ostream* os) { *os << s.name; }

class ShellWidget : public ::testing::TestWithParam<Shell> {};

TEST_P(ShellWidget, InsertsThePickAtTheCursorAndACancelLeavesTheLine) {
  const Shell& sh = GetParam();
  VUP_REQUIRE_TMUX();
  const std::string program = which(sh.name);
  if (program.empty()) VUP_MISSING_PEER(sh.name + " is not installed");

  for (const bool otherKey : {false, true}) {
    SCOPED_TRACE(otherKey ? "key from VUP_PICK_KEY" : "Alt+V");
    Home home(HistoryText(
        {{"cc01", "older", "2024-03-07T09:01:00Z"},
         {"cc02", "it's \\\"quoted\\\" $(touch ran) `touch ran` ; line\\nnext \xc3\xa9t\xc3\xa9 \xe2\x82\xac",
          "2024-03-07T09:02:00Z"}}));
    std::filesystem::create_directories(home.path() + "/bin");
    ASSERT_EQ(::symlink(VupBinary(), (home.path() + "/bin/vup").c_str()), 0);
    std::string rc = sh.rc;
    if (otherKey) {
      rc = (sh.name == "fish" ? "set -g VUP_PICK_KEY " + sh.keyVariable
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
    std::vector<std::string> command = {program};
    for (const auto& a : sh.command) command.push_back(a.empty() ? home.path() + "/" + sh.rcFile : a);
    Tmux t(80, 20, command, env);
    ASSERT_TRUE(t.WaitForScreen([](const std::string& s) { return s.starts_with("$"); })) << t.LastScreen();

    const auto pickKey = [&] {
      if (otherKey) {
        for (const auto& k : sh.otherKey) t.SendKeys({k});
      } else {
        t.SendKeys({"M-v"});
      }
    };
    const auto line = [&] {
      std::remove((home.path() + "/line").c_str());
      t.SendKeys({"C-x", "d"});
      EXPECT_TRUE(WaitFor([&] { return Exists(home.path() + "/line"); }, std::chrono::seconds(10)));
      std::string got = ReadFile(home.path() + "/line");
      if (sh.dumpAddsLineFeed && got.ends_with('\n')) got.pop_back();
      return got;
    };

    // "echo AB" with the cursor between A and B.
    for (const char* k : {"e", "c", "h", "o", "Space", "A", "B", "Left"}) t.SendKeys({k});
    ASSERT_TRUE(t.WaitForText("$ echo AB")) << t.LastScreen();

    // A cancel: the list opens under the prompt and goes; the line and the
    // cursor are as they were.
    pickKey();
    ASSERT_TRUE(t.WaitForText("Clipboard History (2 entries)")) << t.LastScreen();
    t.SendKeys({"q"});
    ASSERT_TRUE(t.WaitForScreen([](const std::string& s) { return !has(s, "Clipboard History"); }))
        << t.LastScreen();
    EXPECT_EQ(line(), "echo AB");

    // A pick: the text at the cursor, the cursor after it, nothing run.
    pickKey();
    ASSERT_TRUE(t.WaitForText("Clipboard History (2 entries)")) << t.LastScreen();
    t.SendKeys({"Enter"});
    ASSERT_TRUE(t.WaitForScreen([](const std::string& s) {
      return !has(s, "Clipboard History") && has(s, "$ echo Ait's \"quoted\"");
    })) << t.LastScreen();
    t.SendKeys({"Z"});
    EXPECT_EQ(line(), "echo A" + kPicked + "ZB");
    EXPECT_FALSE(Exists(home.path() + "/ran")) << "the text picked was run";
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellWidget, ::testing::ValuesIn(kShells), CaseName<&Shell::name>());

}  // namespace
}  // namespace vup::testing
