// Completions that know the history: entry IDs for `vup`, `vup -d` and
// `vup -p` (with the preview as description in zsh and fish), and command
// names after `vup help`, asked of the binary by real bash, zsh and fish.
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/history.hpp"

namespace vup::testing {
namespace {

std::optional<std::string> shellPath(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    if (Exists(std::string(dir) + name)) return std::string(dir) + name;
  }
  return std::nullopt;
}

// A HOME with a small history and a PATH on which `vup` is the built binary.
class HistoryCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<Home>(HistoryText({
        {"ab01", "first entry: hello", "2024-03-07T09:01:00Z"},
        {"ab02", "  second\\u001b[2J multi\\nline\\t", "2024-03-07T09:02:00Z"},
        {"cd03", "third", "2024-03-07T09:03:00Z"},
        // An ID a shell would read as syntax, or pass on as a flag, is
        // never offered.
        {"$(touch pwned)", "planted", "2024-03-07T09:04:00Z"},
        {"--clear", "planted flag", "2024-03-07T09:05:00Z"},
        {"-rf", "planted flag", "2024-03-07T09:06:00Z"},
    }));
    ASSERT_EQ(::symlink(VupBinary(), (bin_ / "vup").c_str()), 0);
    env_ = BaseEnv(home_->path());
    env_["PATH"] = bin_.path() + ":" + env_["PATH"];
  }
  void TearDown() override {
    if (home_) {
      EXPECT_FALSE(Exists(home_->path() + "/pwned"));
    }
  }
  std::string script(const std::string& shell) {
    auto r = home_->vup({"completion", shell});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  RunResult run(const std::string& shell, std::vector<std::string> args) {
    return vup::testing::Run(*shellPath(shell),
                             {.args = std::move(args), .env = env_, .input = {}, .cwd = home_->path()});
  }

  std::unique_ptr<Home> home_;
  TempDir bin_;
  std::map<std::string, std::string> env_;
};

struct Case {
  std::string line;  // the command line up to the cursor
  std::string want;  // the candidates, sorted, space-separated
};

const Case kCases[] = {
    {"vup ", "ab01 ab02 cd03 completion doctor help init service"},
    {"vup a", "ab01 ab02"},
    {"vup -d ", "ab01 ab02 cd03"},
    {"vup --delete c", "cd03"},
    {"vup -l -p ", "ab01 ab02 cd03"},
    {"vup --print ab0", "ab01 ab02"},
    {"vup --pin ", "ab01 ab02 cd03"},
    {"vup --unpin c", "cd03"},
    {"vup help ", "completion doctor help init service"},
    {"vup help se", "service"},
    {"vup help service ", "pause restart resume start status stop"},
    {"vup help service sta", "start status"},
    {"vup service ", "pause restart resume start status stop"},
};

TEST_F(HistoryCompletion, Bash) {
  if (!shellPath("bash")) VUP_MISSING_PEER("bash is not installed");
  WriteFile(home_->path() + "/vup.bash", script("bash"));
  for (const Case& c : kCases) {
    std::string prog = "source ./vup.bash\nline='" + c.line + "'\n" +
                       "read -ra COMP_WORDS <<<\"$line\"\n"
                       "[[ $line == *' ' ]] && COMP_WORDS+=('')\n"
                       "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                       "_vup vup \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                       "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | paste -sd ' '\n";
    auto r = run("bash", {"-c", prog});
    EXPECT_EQ(r.err, "") << c.line;
    EXPECT_EQ(r.out, c.want + "\n") << c.line;
  }
}

TEST_F(HistoryCompletion, Fish) {
  if (!shellPath("fish")) VUP_MISSING_PEER("fish is not installed");
  WriteFile(home_->path() + "/vup.fish", script("fish"));
  for (const Case& c : kCases) {
    auto r = run("fish", {"--no-config", "-c",
                          "source ./vup.fish; complete -C '" + c.line +
                              "' | string replace -r '\\t.*' '' | sort | string join ' '"});
    EXPECT_EQ(r.err, "") << c.line;
    EXPECT_EQ(r.out, c.want + "\n") << c.line;
  }
  // Descriptions: the preview, on one line, without control characters.
  auto r = run("fish", {"--no-config", "-c", "source ./vup.fish; complete -C 'vup -d ab'"});
  EXPECT_EQ(r.out, "ab02\t  second?[2J multi line \nab01\tfirst entry: hello\n");
}

// fish's own order and its file name fallback, with no sort after it.
TEST_F(HistoryCompletion, FishOffersIDsNewestFirstAndNoFileNames) {
  if (!shellPath("fish")) VUP_MISSING_PEER("fish is not installed");
  WriteFile(home_->path() + "/vup.fish", script("fish"));
  WriteFile(home_->path() + "/onlyfile.txt", "");  // in the directory completion runs in
  const Case cases[] = {
      {"vup -d ", "cd03\tthird\nab02\t  second?[2J multi line \nab01\tfirst entry: hello\n"},
      {"vup --print a", "ab02\t  second?[2J multi line \nab01\tfirst entry: hello\n"},
      {"vup -s ", ""},
      {"vup --search ", ""},
      {"vup -n ", ""},
      {"vup --list-limit ", ""},
      {"vup --limit ", ""},
      {"vup -l --limit ", ""},
  };
  for (const Case& c : cases) {
    auto r = run("fish", {"--no-config", "-c", "source ./vup.fish; complete -C '" + c.line + "'"});
    EXPECT_EQ(r.err, "") << c.line;
    EXPECT_EQ(r.out, c.want) << c.line;
  }
  // The root's IDs come before its commands, newest first.
  auto r = run("fish",
               {"--no-config", "-c", "source ./vup.fish; complete -C 'vup ' | string replace -r '\\t.*' ''"});
  EXPECT_EQ(r.out, "cd03\nab02\nab01\ncompletion\ndoctor\nhelp\ninit\nservice\n");
}

TEST_F(HistoryCompletion, Zsh) {
  if (!shellPath("zsh")) VUP_MISSING_PEER("zsh is not installed");
  WriteFile(home_->path() + "/_vup", script("zsh"));
  // Stands in for the completion system: _describe prints the items it is
  // offered, names only or, with DESCRIBE_ALL set, whole.
  const std::string stub =
      "compdef() { : }\n"
      "_describe() { local n=${@[-1]}; if ((DESCRIBE_ALL)); then print -rl -- ${(P)n}; "
      "else print -rl -- ${(P)n%%:*}; fi }\n"
      "source ./_vup\n";
  for (const Case& c : kCases) {
    std::string prog = stub + "line='" + c.line + "'\n" +
                       "words=(${(z)line})\n"
                       "[[ $line == *' ' ]] && words+=('')\n"
                       "CURRENT=${#words}\n"
                       "_vup | grep -- \"^${words[CURRENT]}\" | sort | paste -sd ' '\n";
    auto r = run("zsh", {"-f", "-c", prog});
    EXPECT_EQ(r.err, "") << c.line;
    EXPECT_EQ(r.out, c.want + "\n") << c.line;
  }
  auto r = run("zsh", {"-f", "-c", stub + "DESCRIBE_ALL=1; words=(vup -p ab); CURRENT=3; _vup"});
  EXPECT_EQ(r.out, "ab02:  second?[2J multi line \nab01:first entry: hello\n");
}

// A completion shows an entry as `vup -l` does (one rule for an entry on a
// line): the same 60-byte cut and the same characters replaced.
TEST(CompletePreview, IsThePlainListingsPreview) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"plain", "plain"},
      {"a\tb\r\nc\xc2\x85"
       "d",
       "a b  c?d"},
      {"\t  lead and trail \n", "   lead and trail  "},
      {"a\x1b]0;title\x07z", "a?]0;title?z"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 ?31m"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},  // the store reads it as U+FFFD
      {std::string(60, 'x'), std::string(60, 'x')},
      {std::string(61, 'x'), std::string(60, 'x') + "..."},
      {std::string(59, 'x') + "\xc3\xa9"
                              "tail",
       std::string(59, 'x') + "..."},
  };
  for (const auto& c : cases) {
    Home h;
    // Through the binary, as the shells see it.
    std::string json;
    for (unsigned char ch : c.value) {
      char buf[8];
      if (ch < 0x20 || ch == '"' || ch == '\\') {
        std::snprintf(buf, sizeof buf, "\\u%04x", ch);
        json += buf;
      } else {
        json += static_cast<char>(ch);
      }
    }
    WriteFile(h.db(), HistoryText({{"0001", json, "2024-03-07T09:01:00Z"}}));
    auto r = h.vup({"__complete", "ids"});
    EXPECT_EQ(r.out, "0001\t" + c.want + "\n") << c.want;
    EXPECT_EQ(h.vup({"-l"}).out, " 1. [0001] 03/07 09:01  " + c.want + "\n") << c.want;
    EXPECT_EQ(h.vup({"-l", "--format", "tsv"}).out, "0001\t" + c.want + "\n") << c.want;
  }
}

TEST(CompleteCommand, OffersNoIDThatBeginsWithADash) {
  Home h(HistoryText({{"-rf", "a", "2024-03-07T09:01:00Z"},
                      {"--clear", "b", "2024-03-07T09:02:00Z"},
                      {"-", "c", "2024-03-07T09:03:00Z"},
                      {"a-b", "inner dash", "2024-03-07T09:04:00Z"}}));
  for (const char* prefix : {"", "-", "--", "a"}) {
    auto r = h.vup({"__complete", "ids", "--", prefix});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(prefix) == "" || std::string(prefix) == "a" ? "a-b\tinner dash\n" : "")
        << "prefix '" << prefix << "'";
  }
}

TEST(CompleteCommand, HiddenFromHelpAndScripts) {
  Home home;
  EXPECT_EQ(home.vup({"--help"}).out.find("__complete"), std::string::npos);
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    const std::string s = home.vup({"completion", shell}).out;
    EXPECT_EQ(s.find("'__complete'"), std::string::npos) << shell;
  }
}

}  // namespace
}  // namespace vup::testing
