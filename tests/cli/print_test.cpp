// `vup -p ID`: the exact value on standard output, and the picker pipelines
// the README gives, run with a real fzf in its non-interactive mode.
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/history.hpp"

namespace vup::testing {
namespace {

std::vector<HistoryEntry> sample() {
  return {
      {"aa01", "two lines\\nand a line feed at the end\\n", "2024-03-07T09:01:00Z"},
      {"aa02", "no line feed", "2024-03-07T09:02:00Z"},
      {"aa03", "\\ttab, \\\"quotes\\\", \\u001b[31m escape \\u00e9", "2024-03-07T09:03:00Z"},
      {"aa04", "   ", "2024-03-07T09:04:00Z"},
  };
}

TEST(Print, WritesTheValueExactly) {
  Home home(HistoryText(sample()));
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-p", "aa01"}, "two lines\nand a line feed at the end\n"},
      {{"--print", "aa02"}, "no line feed"},
      {{"--print=aa03"}, "\ttab, \"quotes\", \x1b[31m escape \xc3\xa9"},
      {{"-paa04"}, "   "},
      // --delete outranks --print; --print outranks search, an ID and -l.
      {{"-p", "aa02", "-s", "tab", "aa01", "-l"}, "no line feed"},
  };
  for (const auto& c : cases) {
    auto r = home.vup(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.args[0];
    EXPECT_EQ(r.err, "");
  }
  auto del = home.vup({"-p", "aa02", "-d", "aa02"});
  EXPECT_EQ(del.out, "Deleted entry: aa02\n");
  auto gone = home.vup({"-p", "aa02"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "Entry not found: aa02\n");
}

TEST(Print, UnknownIDOrNoHistory) {
  Home home(HistoryText(sample()));
  Home empty;
  for (const Home* h : {&home, &empty}) {
    for (const std::string id : {"ffff", "AA01", "aa0"}) {
      auto r = h->vup({"-p", id});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Entry not found: " + id + "\n");
    }
  }
}

TEST(Print, LargeValueWhole) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\\n";
  Home home(HistoryText({{"beef", big, "2024-03-07T09:01:00Z"}}));
  auto r = home.vup({"-p", "beef"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  for (int i = 0; i < 20000; ++i) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(r.out, want);
}

// The older picker line (the numbered list cut with awk) keeps working, with
// fzf's interactive pick replaced by its filter mode on the query in $1.
const char* kFzfLine =
    "vup -l -n 65536 | fzf --filter \"$1\" | awk '{print substr($2, 2, 4)}' | xargs -r vup -p";

TEST(Print, FzfPicker) {
  if (!Exists("/usr/bin/fzf")) VUP_MISSING_PEER("fzf is not installed");
  Home home(HistoryText(sample()));
  TempDir bin;
  ASSERT_EQ(::symlink(VupBinary(), (bin / "vup").c_str()), 0);
  auto env = BaseEnv(home.path());
  env["PATH"] = bin.path() + ":" + env["PATH"];
  struct Case {
    std::string query, want;
  } cases[] = {
      {"line feed at", "two lines\nand a line feed at the end\n"},  // found through the cleaned preview
      {"quotes", "\ttab, \"quotes\", \x1b[31m escape \xc3\xa9"},
      {"no line", "no line feed"},
      {"nothing matches this", ""},  // a cancelled pick prints nothing and opens no list
  };
  for (const auto& c : cases) {
    auto r = vup::testing::Run(
        "/bin/bash", {.args = {"-c", kFzfLine, "picker", c.query}, .env = env, .input = {}, .cwd = {}});
    EXPECT_EQ(r.status, 0) << c.query;
    EXPECT_EQ(r.out, c.want) << c.query;
    EXPECT_EQ(r.err, "") << c.query;
  }
}

}  // namespace
}  // namespace vup::testing
