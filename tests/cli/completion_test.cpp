// The completion scripts, loaded into real shells and asked to complete.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "cli/history.hpp"

namespace vup::testing {
namespace {

std::string script(const std::string& shell) {
  Home home;
  auto r = home.vup({"completion", shell});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

std::optional<std::string> shellPath(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    if (Exists(std::string(dir) + name)) return std::string(dir) + name;
  }
  return std::nullopt;
}

struct Case {
  std::string line;  // the command line up to the cursor
  std::string want;  // the candidates, sorted, space-separated
};

// Candidates the parser would accept at the end of each line.
const Case kCases[] = {
    {"vup ", "completion doctor help init service"},
    {"vup se", "service"},
    {"vup service ", "pause restart resume start status stop"},
    {"vup service st", "start status stop"},
    {"vup service sta", "start status"},
    {"vup service start -", "--foreground --help -f -h"},
    {"vup --li", "--limit --list --list-limit"},
    {"vup -l ", "completion doctor help init service"},
    {"vup -s ", ""},                                             // the value of --search
    {"vup -s service ", "completion doctor help init service"},  // "service" was the value, not a command
    {"vup abcd ", ""},                                           // an ID: nothing follows
    {"vup -l --format ", "json tsv"},
    {"vup --format t", "tsv"},
    {"vup init ", "bash fish zsh"},
    {"vup completion ", "bash fish powershell zsh"},
    {"vup service start --f", "--foreground"},
    {"vup service stop --", "--help"},
};

TEST(Completion, Bash) {
  auto bash = shellPath("bash");
  if (!bash) VUP_MISSING_PEER("bash is not installed");
  TempDir dir;
  WriteFile(dir / "vup.bash", script("bash"));
  for (const Case& c : kCases) {
    // Split like readline does, with an empty last word when the line ends in a space.
    std::string prog = "source " + dir / "vup.bash" + "\nline='" + c.line + "'\n" +
                       "read -ra COMP_WORDS <<<\"$line\"\n"
                       "[[ $line == *' ' ]] && COMP_WORDS+=('')\n"
                       "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                       "_vup vup \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                       "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | paste -sd ' '\n";
    auto r =
        vup::testing::Run(*bash, {.args = {"-c", prog}, .env = BaseEnv(dir.path()), .input = {}, .cwd = {}});
    EXPECT_EQ(r.err, "") << c.line;
    EXPECT_EQ(r.out, c.want + "\n") << c.line;
  }
}

TEST(Completion, Fish) {
  auto fish = shellPath("fish");
  if (!fish) VUP_MISSING_PEER("fish is not installed");
  TempDir dir;
  WriteFile(dir / "vup.fish", script("fish"));
  for (const Case& c : kCases) {
    std::string prog = "source " + dir / "vup.fish" + "; complete -C '" + c.line +
                       "' | string replace -r '\\t.*' '' | sort | string join ' '";
    auto r = vup::testing::Run(
        *fish, {.args = {"--no-config", "-c", prog}, .env = BaseEnv(dir.path()), .input = {}, .cwd = {}});
    EXPECT_EQ(r.err, "") << c.line;
    // fish completes file names where the script offers nothing.
    if (c.want.empty()) continue;
    EXPECT_EQ(r.out, c.want + "\n") << c.line;
  }
}

TEST(Completion, Zsh) {
  auto zsh = shellPath("zsh");
  if (!zsh) VUP_MISSING_PEER("zsh is not installed");
  TempDir dir;
  WriteFile(dir / "_vup", script("zsh"));
  // zsh completes only in an interactive line editor; stand in for the
  // completion system with _describe collecting what it is offered.
  for (const Case& c : kCases) {
    std::string prog =
        "compdef() { : }\n"
        "_describe() { local n=${@[-1]}; print -rl -- ${(P)n%%:*} }\n"
        "source " +
        dir / "_vup" +
        "\n"
        "line='" +
        c.line +
        "'\n"
        "words=(${(z)line})\n"
        "[[ $line == *' ' ]] && words+=('')\n"
        "CURRENT=${#words}\n"
        "_vup | grep -- \"^${words[CURRENT]}\" | sort | paste -sd ' '\n";
    auto r = vup::testing::Run(
        *zsh, {.args = {"-f", "-c", prog}, .env = BaseEnv(dir.path()), .input = {}, .cwd = {}});
    EXPECT_EQ(r.err, "") << c.line;
    EXPECT_EQ(r.out, c.want + "\n") << c.line;
  }
}

TEST(Completion, EveryShellHasAScript) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    std::string s = script(shell);
    EXPECT_NE(s.find("foreground"), std::string::npos) << shell;
    EXPECT_NE(s.find("list-limit"), std::string::npos) << shell;
  }
}

// One `'path' = @(...)` table of the PowerShell script: per command path,
// the quoted words in order, space-separated; with `pairs`, only the first
// of each inner @('word', 'description').
std::map<std::string, std::string> psTable(const std::string& s, const std::string& name, bool pairs) {
  std::map<std::string, std::string> out;
  const size_t start = s.find("  $" + name + " = @{\n");
  if (start == std::string::npos) return out;
  const size_t end = s.find("\n  }\n", start);
  std::istringstream in(s.substr(start, end - start));
  std::string row;
  std::getline(in, row);
  while (std::getline(in, row)) {
    // "    'path' = @(body)"
    const size_t close = row.find('\'', 5);
    if (!row.starts_with("    '") || close == std::string::npos || row.compare(close, 6, "' = @(") != 0 ||
        !row.ends_with(")")) {
      ADD_FAILURE() << name << ": unreadable row: " << row;
      continue;
    }
    const std::string body = row.substr(close + 6, row.size() - close - 7);
    // The quoted words of the body (a quote inside one is doubled); with
    // `pairs`, only those that open an inner @(...).
    std::string words;
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] != '\'') continue;
      std::string word;
      size_t j = i + 1;
      for (; j < body.size(); ++j) {
        if (body[j] != '\'') {
          word += body[j];
        } else if (j + 1 < body.size() && body[j + 1] == '\'') {
          word += body[++j];
        } else {
          break;
        }
      }
      if (!pairs || body.compare(i >= 2 ? i - 2 : 0, 2, "@(") == 0)
        words += (words.empty() ? "" : " ") + word;
      i = j;
    }
    out[row.substr(5, close - 5)] = words;
  }
  return out;
}

// No PowerShell is packaged for Debian: the script's tables, which its
// completer reads, must hold the same command tree the other shells offer.
TEST(Completion, PowerShellTablesHoldTheCommandTree) {
  const std::string s = script("powershell");
  EXPECT_NE(s.find("Register-ArgumentCompleter -Native -CommandName 'vup' -ScriptBlock {"),
            std::string::npos);
  const std::map<std::string, std::string> subs = {
      {"", "completion doctor help init service"},
      {"service", "pause restart resume start status stop"},
      {"service pause", ""},
      {"service restart", ""},
      {"service resume", ""},
      {"service start", ""},
      {"service stop", ""},
      {"service status", ""},
      {"completion", "bash fish powershell zsh"},
      {"completion bash", ""},
      {"completion zsh", ""},
      {"completion fish", ""},
      {"completion powershell", ""},
      {"help", ""},
      {"doctor", ""},
      {"init", "bash fish zsh"},
      {"init bash", ""},
      {"init fish", ""},
      {"init zsh", ""},
  };
  EXPECT_EQ(psTable(s, "subs", true), subs);
  std::map<std::string, std::string> flags;
  for (const auto& [path, _] : subs) flags[path] = "--help -h";
  flags[""] =
      "--version -v --list -l --list-limit -n --limit --search -s --delete -d --print -p --null -0 --format "
      "--all -a "
      "--pick --clear --yes --pin --unpin --copy --osc52 "
      "--help -h";
  flags["service start"] = "--foreground -f --help -h";
  flags["service pause"] = "--for --next --help -h";
  EXPECT_EQ(psTable(s, "flags", true), flags);
  // Flags that take a value: the word after them is not a command.
  std::map<std::string, std::string> valueFlags;
  for (const auto& [path, _] : subs) valueFlags[path] = "";
  valueFlags[""] = "--list-limit -n --limit --search -s --delete -d --print -p --format --pin --unpin --copy";
  valueFlags["service pause"] = "--for";
  EXPECT_EQ(psTable(s, "valueFlags", false), valueFlags);
}

}  // namespace
}  // namespace vup::testing
