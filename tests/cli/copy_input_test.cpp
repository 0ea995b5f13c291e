// `vup --copy -` where it fails before any clipboard is reached: input that
// cannot be recorded is refused with nothing copied or recorded. And the
// copy commands without a display and without a terminal: today's error,
// whether or not the session is an SSH one.
#include <gtest/gtest.h>

#include "cli/history.hpp"
#include "support/desktop.hpp"

namespace vup::testing {
namespace {

const std::string kHistory = HistoryLine({"0ld0", "older", "2024-03-07T09:05:00Z"});

TEST(CopyInput, RefusesInputItCannotRecord) {
  struct Case {
    const char* name;
    std::string config;
    std::string input;
    std::string err;
  } cases[] = {
      {"empty", "", "", "Not copied: standard input is empty\n"},
      {"over maxEntrySize", "{\"maxEntrySize\": 10}", "0123456789\n",
       "Not copied: standard input holds more than 10 bytes, larger than maxEntrySize (10 bytes)\n"},
      {"over a line", "", std::string((1 << 20) + 1, 'a'),
       "Not copied: standard input holds more than 1048576 bytes; a history line is read back only below 1 "
       "MiB (1048576 bytes)\n"},
      // Under the limit in bytes, over it once each control is escaped.
      {"over a line escaped", "", std::string(200000, '\x01'),
       "Not copied: a text of 200000 bytes, whose history line would be 1200058 bytes; a history line is "
       "read back only below 1 MiB (1048576 bytes)\n"},
  };
  for (const auto& c : cases) {
    Home home(kHistory, c.config);
    auto r = RunVup(home.path(), {"--copy", "-"}, {}, c.input);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(ReadFile(home.db()), kHistory) << c.name;
  }
}

TEST(CopyInput, TakesOnlyStandardInput) {
  Home home(kHistory);
  auto r = RunVup(home.path(), {"--copy", "file.txt"}, {}, "text");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Give \"-\" to --copy: it copies standard input\n");
  EXPECT_EQ(ReadFile(home.db()), kHistory);
}

// Without a controlling terminal (setsid) and without a display, an SSH
// session gets exactly the error it got before the terminal's clipboard
// existed, and nothing is recorded.
TEST(CopyWithoutTerminal, SshChangesNothing) {
  const auto found = FindProgram("setsid");
  if (!found) VUP_MISSING_PEER("setsid (util-linux) is not installed");
  const std::string setsid = *found;
  struct Case {
    std::vector<std::string> args;
    std::string input;
  } cases[] = {{{"0ld0"}, ""}, {{"--copy", "-"}, "piped\n"}};
  for (const auto& c : cases) {
    Home home(kHistory);
    RunOptions o;
    o.args = {"-w", VupBinary()};
    o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    o.input = c.input;
    o.env = BaseEnv(home.path());
    const RunResult local = testing::Run(setsid, o);
    o.env["SSH_CONNECTION"] = "192.0.2.1 50022 192.0.2.2 22";
    o.env["SSH_TTY"] = "/dev/pts/7";
    const RunResult remote = testing::Run(setsid, o);
    EXPECT_EQ(local.status, 1) << c.args[0];
    EXPECT_EQ(local.err.rfind("Error initializing clipboard: clipboard unavailable: ", 0), 0u) << local.err;
    EXPECT_EQ(remote.status, local.status) << c.args[0];
    EXPECT_EQ(remote.err, local.err) << c.args[0];
    EXPECT_EQ(remote.out, "");
    EXPECT_EQ(ReadFile(home.db()), kHistory);
  }
  // Asked for, the terminal's clipboard names what is missing.
  Home home(kHistory);
  RunOptions o;
  o.args = {"-w", VupBinary(), "--osc52", "0ld0"};
  o.env = BaseEnv(home.path());
  auto r = testing::Run(setsid, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "Error initializing clipboard: no terminal for OSC 52: open /dev/tty: no such device or address\n");
}

}  // namespace
}  // namespace vup::testing
