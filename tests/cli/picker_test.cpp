// The forms made for pickers and pipes: `vup -l --format tsv|json`, `-a`,
// several IDs for `-d`, and IDs read from standard input by `-d -` and
// `-p -`; and the README's picker recipes run with a real fzf in its filter
// mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/history.hpp"

namespace vup::testing {
namespace {

// In the file's own format, oldest first: tabs, line feeds, an escape
// sequence, quotes, "<" (which the file writes as \u003c), a long value and
// non-ASCII text.
std::vector<HistoryEntry> sample() {
  return {
      {"aa01", "two lines\\nand a line feed at the end\\n", "2024-03-07T09:01:00Z"},
      {"aa02", "\\ttab, \\\"quotes\\\", \\u001b[31m escape \xc3\xa9 \\u003c", "2024-03-07T09:02:00+01:00"},
      {"aa03", std::string(70, 'x') + "\xc3\xa9", "2024-03-07T09:03:00.25Z"},
      {"aa04", "no line feed", "2024-03-07T09:04:00Z"},
  };
}

std::string mtimeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

RunResult vupWithInput(const Home& home, std::vector<std::string> args, std::string input) {
  return RunVup(home.path(), std::move(args), {}, std::move(input));
}

TEST(ListFormat, TsvAndJsonNewestFirst) {
  const auto entries = sample();
  Home home(HistoryText(entries) + "a line that is no entry\n");
  auto tsv = home.vup({"-l", "--format", "tsv"});
  EXPECT_EQ(tsv.status, 0) << tsv.err;
  EXPECT_EQ(tsv.out,
            "aa04\tno line feed\n"
            "aa03\t" +
                std::string(60, 'x') +
                "...\n"
                "aa01\ttwo lines and a line feed at the end \n"
                "aa02\t tab, \"quotes\", ?[31m escape \xc3\xa9 <\n");
  EXPECT_EQ(tsv.err, "");

  // The stored entries themselves, newest first as instants (aa02, at
  // 09:02+01:00, is older than aa01): the value and the time exactly, one
  // object a line.
  auto json = home.vup({"--list", "--format=json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, HistoryLine(entries[3]) + HistoryLine(entries[2]) + HistoryLine(entries[0]) +
                          HistoryLine(entries[1]));

  // With a search: only its hits, in its order; nothing matching prints nothing.
  EXPECT_EQ(home.vup({"-l", "-s", "LINE", "--format", "tsv"}).out,
            "aa04\tno line feed\naa01\ttwo lines and a line feed at the end \n");
  EXPECT_EQ(home.vup({"-s", "quotes", "--format", "json"}).out, HistoryLine(entries[1]));
  auto none = home.vup({"-l", "-s", "zebra", "--format", "tsv"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");

  // An empty history lists nothing at all: a picker gets no line to show.
  Home empty;
  auto nothing = empty.vup({"-l", "--format", "tsv"});
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.out, "");
}

TEST(ListFormat, AllListsTheWholeHistoryWhateverDefaultLimitSays) {
  Home home(HistoryText(NumberedEntries(30)), R"({"defaultLimit": 4})");
  auto lines = [](const RunResult& r) { return std::count(r.out.begin(), r.out.end(), '\n'); };
  struct Case {
    std::vector<std::string> args;
    long want;
  } cases[] = {
      {{"-l", "--format", "tsv"}, 4},
      {{"-l", "-a", "--format", "tsv"}, 30},
      {{"-l", "--all"}, 30},
      {{"-la", "-n", "3"}, 30},
      {{"-l", "-a", "-s", "entry 1", "--format", "tsv"}, 11},  // 1, 10..19
      {{"-l", "-s", "entry 1", "--format", "tsv"}, 4},
  };
  for (const auto& c : cases) {
    auto r = home.vup(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r), c.want) << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(home.vup({"-l", "-a", "--format", "tsv"}).out.substr(0, 15), "001e\tentry 30\n0");
}

TEST(ListFormat, UnknownFormatIsAFlagError) {
  Home home(HistoryText(sample()));
  for (const std::string f : {"xml", "TSV", "csv"}) {
    auto r = home.vup({"-l", "--format", f});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string msg = "invalid argument \"" + f + "\" for \"--format\" flag: must be one of tsv, json";
    EXPECT_EQ(r.err.rfind("Error: " + msg + "\nUsage:", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n\n" + msg + "\n")) << r.err;
  }
  EXPECT_FALSE(Exists(home.configFile())) << "a flag error comes before the configuration";
}

TEST(DeleteSeveral, EveryIDInOrderInOneGo) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out, err;
    std::vector<std::string> left;  // IDs still stored
  } cases[] = {
      {"flag and argument",
       {"-d", "aa03", "aa01"},
       "",
       0,
       "Deleted entry: aa03\nDeleted entry: aa01\n",
       "",
       {"aa02", "aa04"}},
      {"every argument after the flag",
       {"-d", "aa03", "aa01", "aa04"},
       "",
       0,
       "Deleted entry: aa03\nDeleted entry: aa01\nDeleted entry: aa04\n",
       "",
       {"aa02"}},
      {"repeated flag",
       {"-d", "aa01", "--delete", "aa04", "-d", "aa02"},
       "",
       0,
       "Deleted entry: aa01\nDeleted entry: aa04\nDeleted entry: aa02\n",
       "",
       {"aa03"}},
      {"one not found",
       {"-d", "aa02", "-d", "ffff", "aa04"},
       "",
       1,
       "Deleted entry: aa02\nDeleted entry: aa04\n",
       "Error deleting entry: entry not found: ffff\n",
       {"aa01", "aa03"}},
      {"from standard input",
       {"-d", "-"},
       "aa04\n[aa01]\n",
       0,
       "Deleted entry: aa04\nDeleted entry: aa01\n",
       "",
       {"aa02", "aa03"}},
      {"flag and standard input",
       {"-d", "aa03", "-d", "-"},
       "aa02\n",
       0,
       "Deleted entry: aa03\nDeleted entry: aa02\n",
       "",
       {"aa01", "aa04"}},
      {"an ID twice",
       {"-d", "aa01", "-d", "aa01"},
       "",
       0,
       "Deleted entry: aa01\nDeleted entry: aa01\n",
       "",
       {"aa02", "aa03", "aa04"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string kept = "a hand-written note\n";
    Home home(kept + HistoryText(sample()));
    auto r = vupWithInput(home, c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    std::string want = kept;
    for (const auto& e : sample()) {
      if (std::find(c.left.begin(), c.left.end(), e.id) != c.left.end()) want += HistoryLine(e);
    }
    EXPECT_EQ(ReadFile(home.db()), want);
  }
}

TEST(DeleteSeveral, NoneFoundLeavesTheFileUntouched) {
  const std::string text = HistoryText(sample()) + "not json\n";
  Home home(text);
  const std::string before = mtimeOf(home.db());
  auto r = home.vup({"-d", "ffff", "-d", "AA01"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error deleting entry: entry not found: ffff\nError deleting entry: entry not found: AA01\n");
  EXPECT_EQ(ReadFile(home.db()), text);
  EXPECT_EQ(mtimeOf(home.db()), before);
}

TEST(IDsFromInput, EveryLineFormOfTheListings) {
  // Each line names aa02 the way one listing or picker hands it back.
  const std::string longTail(200000, 'y');
  struct Case {
    std::string what, line;
  } cases[] = {
      {"bare", "aa02"},
      {"bracketed", "[aa02]"},
      {"plain list line", " 1. [aa02] 03/07 09:05  tab, \"quotes\""},
      {"plain list line from 10 on", "12. [aa02] 03/07 09:05  x"},
      {"tsv line", "aa02\ttab, \"quotes\""},
      {"space then text", "aa02 and more"},
      {"carriage return", "aa02\r"},
      {"leading blanks", " \t aa02"},
      {"long line", "aa02\t" + longTail},
      {"no final line feed", "aa02"},
  };
  const std::string want = "\ttab, \"quotes\", \x1b[31m escape \xc3\xa9 <";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home home(HistoryText(sample()));
    const std::string input = c.line + (c.what == "no final line feed" ? "" : "\n");
    auto p = vupWithInput(home, {"-p", "-"}, input);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, want);
    auto d = vupWithInput(home, {"-d", "-"}, input);
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.out, "Deleted entry: aa02\n");
    EXPECT_EQ(ReadFile(home.db()).find("aa02"), std::string::npos);
  }
}

TEST(IDsFromInput, EmptyInputAndLinesWithoutAnID) {
  const std::string text = HistoryText(sample());
  Home home(text);
  const std::string before = mtimeOf(home.db());
  for (const auto& args : {std::vector<std::string>{"-d", "-"}, {"-p", "-"}}) {
    auto r = vupWithInput(home, args, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No IDs on standard input\n");
  }
  EXPECT_EQ(mtimeOf(home.db()), before);

  // A line that holds no ID is reported by its number; the others still count.
  auto p = vupWithInput(home, {"-p", "-"}, "aa04\n\n  \t\n[aa01]\nffff\n");
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "no line feed\ntwo lines\nand a line feed at the end\n");
  EXPECT_EQ(p.err,
            "No ID on line 2 of standard input\nNo ID on line 3 of standard input\nEntry not found: ffff\n");
  auto d = vupWithInput(home, {"-d", "-"}, "\naa04\n");
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.out, "Deleted entry: aa04\n");
  EXPECT_EQ(d.err, "No ID on line 1 of standard input\n");
  EXPECT_EQ(ReadFile(home.db()).find("aa04"), std::string::npos);

  // The input is bounded: more lines than 2^20 are refused before anything
  // is deleted.
  std::string many;
  for (int i = 0; i <= (1 << 20); ++i) many += "aa01\n";
  const std::string now = ReadFile(home.db());
  auto tooMany = vupWithInput(home, {"-d", "-"}, many);
  EXPECT_EQ(tooMany.status, 1);
  EXPECT_EQ(tooMany.out, "");
  EXPECT_EQ(tooMany.err, "Too many lines on standard input (more than 1048576)\n");
  EXPECT_EQ(ReadFile(home.db()), now);

  // An ID that would act on a terminal is shown with its controls as "?".
  auto esc = vupWithInput(home, {"-p", "-"}, "\x1b]0;x\x07\n");
  EXPECT_EQ(esc.err, "Entry not found: ?]0;x?\n");
}

TEST(IDsFromInput, PrintWithNullEndsEachTextWithANulByte) {
  Home home(HistoryText(sample()) + HistoryLine({"aa05", "nul\\u0000inside", "2024-03-07T09:05:00Z"}));
  // Texts of several lines come back whole, each followed by a NUL byte.
  auto r = vupWithInput(home, {"-p", "-", "-0"}, "aa01\naa04\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("two lines\nand a line feed at the end\n\0no line feed\0", 51));
  EXPECT_EQ(r.err, "");
  auto one = home.vup({"--print", "aa04", "--null"});
  EXPECT_EQ(one.out, std::string("no line feed\0", 13));
  // A text that holds a NUL itself would read as two: refused, the others
  // still printed.
  auto nul = vupWithInput(home, {"-p", "-", "-0"}, "aa05\naa04\n");
  EXPECT_EQ(nul.status, 1);
  EXPECT_EQ(nul.out, std::string("no line feed\0", 13));
  EXPECT_EQ(nul.err, "Entry aa05 holds a NUL byte, so -0 cannot end it with one\n");
  // As a script reads them, with bash's read -d ''.
  TempDir bin;
  ASSERT_EQ(::symlink(VupBinary(), (bin / "vup").c_str()), 0);
  auto env = BaseEnv(home.path());
  env["PATH"] = bin.path() + ":" + env["PATH"];
  auto sh =
      vup::testing::Run("/bin/bash", {.args = {"-c",
                                               "printf 'aa01\\naa04\\n' | vup -p - -0 | "
                                               "while IFS= read -r -d '' t; do printf '<%s>' \"$t\"; done"},
                                      .env = env,
                                      .input = {},
                                      .cwd = {}});
  EXPECT_EQ(sh.out, "<two lines\nand a line feed at the end\n><no line feed>");
}

// Peak memory, in KiB, of vup run with `input` on its standard input.
long peakKiB(const Home& home, std::vector<std::string> args, const std::string& inputFile) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(inputFile.c_str(), O_RDONLY);
    if (fd < 0 || ::dup2(fd, 0) < 0) ::_exit(120);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setenv("HOME", home.path().c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(VupBinary())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(VupBinary(), argv.data());
    ::_exit(121);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss;
}

TEST(IDsFromInput, KeepOnlyAFewBytesOfALineBeyondItsID) {
  Home home(HistoryText(sample()));
  // A first field longer than any ID is no ID; its line is reported.
  const std::string longField(4095, 'a');
  auto r = vupWithInput(home, {"-p", "-"}, longField + "\naa04\n" + std::string(65, 'b') + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "no line feed");
  EXPECT_EQ(r.err,
            "No ID on line 1 of standard input (its first field is longer than 64 bytes)\n"
            "No ID on line 3 of standard input (its first field is longer than 64 bytes)\n");
  // The longest ID still counts, and a numbered line around it.
  const std::string id64(64, 'c');
  Home longID(HistoryText({{id64, "long", "2024-03-07T09:05:00Z"}}));
  auto p = vupWithInput(longID, {"-p", "-"}, "12345. [" + id64 + "] 03/07 09:05  long\n");
  EXPECT_EQ(p.out, "long") << p.err;
}

TEST(IDsFromInput, MemoryStaysAFewBytesAnIDWhateverTheLinesHold) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A forked child starts with this process's resident pages, and the
  // sanitizers' shadow and quarantine make those hundreds of megabytes.
  GTEST_SKIP() << "peak memory cannot be told apart from the sanitizer's own here";
#endif
  Home home(HistoryText(sample()));
  // 20,000 lines of 4 KiB fields (80 MB), written a line at a time so that
  // this process (whose pages a forked child counts until it execs) stays
  // small: keeping them would take as much again.
  TempDir dir;
  {
    std::FILE* f = std::fopen((dir / "input").c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string line = std::string(4095, 'a') + "\n";
    for (int i = 0; i < 20000; ++i) std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
  for (const auto& args : {std::vector<std::string>{"-d", "-"}, {"-p", "-"}, {"--pin", "-"}}) {
    EXPECT_LT(peakKiB(home, args, dir / "input"), 40 * 1024) << args[0];
  }
  EXPECT_EQ(ReadFile(home.db()), HistoryText(sample())) << "nothing changed";
}

// The README's recipes with fzf's interactive pick replaced by its filter
// mode on the query in $1; the rest of each line is run as written.
TEST(PickerRecipes, FzfPrintAndMultiDelete) {
  if (!Exists("/usr/bin/fzf")) VUP_MISSING_PEER("fzf is not installed");
  TempDir bin;
  ASSERT_EQ(::symlink(VupBinary(), (bin / "vup").c_str()), 0);
  const char* kPrint =
      "vup -l -a --format tsv | fzf -d '\t' --with-nth 2 --filter \"$1\" | head -n 1 | vup -p -";
  const char* kDelete = "vup -l -a --format tsv | fzf -m -d '\t' --with-nth 2 --filter \"$1\" | vup -d -";
  struct Case {
    std::string query, printed, deleted;
  } cases[] = {
      {"line feed at", "two lines\nand a line feed at the end\n", "Deleted entry: aa01\n"},
      {"quotes", "\ttab, \"quotes\", \x1b[31m escape \xc3\xa9 <", "Deleted entry: aa02\n"},
      {"line", "no line feed", "Deleted entry: aa04\nDeleted entry: aa01\n"},
      {"aa0", "", ""},  // the IDs are not searched: only the preview column is shown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Home home(HistoryText(sample()));
    auto env = BaseEnv(home.path());
    env["PATH"] = bin.path() + ":" + env["PATH"];
    auto p = vup::testing::Run(
        "/bin/bash", {.args = {"-c", kPrint, "picker", c.query}, .env = env, .input = {}, .cwd = {}});
    EXPECT_EQ(p.out, c.printed);
    EXPECT_EQ(p.status, c.printed.empty() ? 1 : 0) << p.err;
    auto d = vup::testing::Run(
        "/bin/bash", {.args = {"-c", kDelete, "picker", c.query}, .env = env, .input = {}, .cwd = {}});
    EXPECT_EQ(d.out, c.deleted);
    EXPECT_EQ(d.err, c.deleted.empty() ? "No IDs on standard input\n" : "");
    const auto left = home.vup({"-l", "-a", "--format", "tsv"}).out;
    EXPECT_EQ(std::count(left.begin(), left.end(), '\n'),
              4 - std::count(c.deleted.begin(), c.deleted.end(), '\n'));
  }
}

}  // namespace
}  // namespace vup::testing
