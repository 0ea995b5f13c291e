// The Wayland watch's signal program is reachable only as the watch calls
// it: `vup __watch-signal TOKEN` with the same TOKEN in VUP_WATCH_SIGNAL. A
// variable a user set by accident, or either half alone, never stands in
// for the command that was asked for.
#include <gtest/gtest.h>

#include "cli/history.hpp"

namespace vup::testing {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

TEST(WatchSignal, NoEnvironmentTurnsACommandIntoTheSignalProgram) {
  const std::vector<HistoryEntry> entries = {{"aa01", "first", "2024-03-07T09:01:00Z"},
                                             {"aa02", "second", "2024-03-07T09:02:00Z"}};
  const struct {
    const char* name;
    std::string env;  // VUP_WATCH_SIGNAL
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errStart;
  } cases[] = {
      {"delete with the old marker set", "1", {"-d", "aa01"}, 0, "Deleted entry: aa01\n", ""},
      {"list with the old marker set",
       "1",
       {"-l"},
       0,
       " 1. [aa02] 03/07 09:02  second\n 2. [aa01] 03/07 09:01  first\n",
       ""},
      {"the argument with a short token",
       "1",
       {"__watch-signal", "1"},
       1,
       "",
       "Error: accepts at most 1 arg(s)"},
      {"the argument with another token",
       kToken,
       {"__watch-signal", "fedcba9876543210fedcba9876543210"},
       1,
       "",
       "Error: accepts at most 1 arg(s)"},
      {"the argument without the variable",
       "",
       {"__watch-signal", kToken},
       1,
       "",
       "Error: accepts at most 1 arg(s)"},
      {"the watch's own call", kToken, {"__watch-signal", kToken}, 0, "x\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home(HistoryText(entries));
    std::map<std::string, std::string> env;
    if (!c.env.empty()) env["VUP_WATCH_SIGNAL"] = c.env;
    RunResult r = home.vup(c.args, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
    if (c.args[0] == "-d") {
      EXPECT_EQ(ReadFile(home.db()).find("aa01"), std::string::npos) << "deleted";
    }
  }
}

}  // namespace
}  // namespace vup::testing
