// The completion scripts in interactive bash and zsh in a real terminal, as
// a user meets them: Tab after a flag whose value is no file offers no file
// name (readline's and zsh's own fallbacks included), and zsh lists the
// history's IDs newest first with their previews.
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/history.hpp"
#include "support/desktop.hpp"
#include "support/tmux.hpp"

namespace vup::testing {
namespace {

bool has(const std::string& screen, const std::string& part) {
  return screen.find(part) != std::string::npos;
}

class CompletionOnTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    VUP_REQUIRE_TMUX();
    home_ = std::make_unique<Home>(HistoryText({
        {"ab01", "oldest text", "2024-03-07T09:01:00Z"},
        {"cd02", "middle text", "2024-03-07T09:02:00Z"},
        {"ab03", "newest text", "2024-03-07T09:03:00Z"},
    }));
    ASSERT_EQ(::symlink(VupBinary(), (bin_ / "vup").c_str()), 0);
    // The only file where Tab is pressed: a file name fallback would insert it.
    WriteFile(cwd_ / "onlyfile.txt", "");
  }

  // Starts `shell` in a pane, runs `setup` in it and waits for its prompt.
  void Start(const std::vector<std::string>& shell, const std::string& setup) {
    auto env = BaseEnv(home_->path());
    env["PATH"] = bin_.path() + ":" + env["PATH"];
    env["TERM"] = "xterm-256color";
    env["PS1"] = "$ ";
    std::vector<std::string> cmd = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd_.path()};
    cmd.insert(cmd.end(), shell.begin(), shell.end());
    tmux_ = std::make_unique<Tmux>(120, 30, cmd, env);
    tmux_->SendTogether({setup + "; clear"}, true);
    tmux_->SendKeys({"Enter"});
    // The screen cleared, with only the prompt (trailing blanks trimmed).
    ASSERT_TRUE(tmux_->WaitForScreen([](const std::string& s) { return s.starts_with("$\n"); }))
        << tmux_->LastScreen();
  }

  // Types `line`, presses Tab (twice: bash lists on the second), then types
  // a marker; returns the screen once the marker is there, and clears the line.
  std::string Complete(const std::string& line, int tabs) {
    tmux_->SendTogether({line}, true);
    for (int i = 0; i < tabs; ++i) tmux_->SendKeys({"Tab"});
    tmux_->SendTogether({"@@"}, true);
    EXPECT_TRUE(tmux_->WaitForText("@@")) << tmux_->LastScreen();
    std::string screen = tmux_->LastScreen();
    tmux_->SendKeys({"C-u"});
    tmux_->SendKeys({"C-l"});
    EXPECT_TRUE(tmux_->WaitForScreen([](const std::string& s) { return !has(s, "@@"); }))
        << tmux_->LastScreen();
    return screen;
  }

  std::string script(const std::string& shell) {
    auto r = home_->vup({"completion", shell});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  std::unique_ptr<Home> home_;
  TempDir bin_, cwd_, scripts_;
  std::unique_ptr<Tmux> tmux_;
};

const char* const kNoFileLines[] = {"vup -s ", "vup --search ", "vup -n ", "vup --list-limit ",
                                    "vup --limit "};

TEST_F(CompletionOnTerminal, BashOffersNoFileNamesForValues) {
  auto bash = FindProgram("bash");
  if (!bash) VUP_MISSING_PEER("bash is not installed");
  WriteFile(scripts_ / "vup.bash", script("bash"));
  Start({*bash, "--norc", "--noprofile", "-i"}, "source '" + scripts_ / "vup.bash" + "'");
  for (const char* line : kNoFileLines) {
    const std::string screen = Complete(line, 2);
    EXPECT_TRUE(has(screen, std::string("$ ") + line + "@@")) << screen;
    EXPECT_FALSE(has(screen, "onlyfile")) << line << "\n" << screen;
  }
  // What completes still completes, a redirection's file name included.
  std::string screen = Complete("vup -d c", 1);
  EXPECT_TRUE(has(screen, "$ vup -d cd02 @@")) << screen;
  screen = Complete("vup completion bash > onl", 1);
  EXPECT_TRUE(has(screen, "$ vup completion bash > onlyfile.txt @@")) << screen;
}

TEST_F(CompletionOnTerminal, ZshListsIDsNewestFirstAndNoFileNames) {
  auto zsh = FindProgram("zsh");
  if (!zsh) VUP_MISSING_PEER("zsh is not installed");
  WriteFile(scripts_ / "_vup", script("zsh"));
  // compinit finds the script on fpath by its #compdef line.
  Start({*zsh, "-f"},
        "PS1='$ '; fpath=('" + scripts_.path() + "' $fpath); autoload -Uz compinit; compinit -D -u");
  for (const char* line : kNoFileLines) {
    const std::string screen = Complete(line, 1);
    EXPECT_TRUE(has(screen, std::string("$ ") + line + "@@")) << screen;
    EXPECT_FALSE(has(screen, "onlyfile")) << line << "\n" << screen;
  }
  for (const char* line : {"vup -d ", "vup -p ", "vup "}) {
    const std::string screen = Complete(line, 1);
    const size_t newest = screen.find("ab03  -- newest text"), middle = screen.find("cd02  -- middle text"),
                 oldest = screen.find("ab01  -- oldest text");
    EXPECT_TRUE(newest != std::string::npos && newest < middle && middle < oldest &&
                oldest != std::string::npos)
        << line << "\n"
        << screen;
  }
}

}  // namespace
}  // namespace vup::testing
