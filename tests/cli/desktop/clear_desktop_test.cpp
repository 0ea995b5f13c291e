// `vup --clear` on a real terminal: the [y/N] question and its answers.
#include <gtest/gtest.h>

#include "cli/history.hpp"
#include "support/tmux.hpp"

namespace vup::testing {
namespace {

// A plain Enter, "n" and end of input (C-d) all count as no, and declining still exits with 0, so
// the result text and the file tell the cases apart.
TEST(ClearOnTerminal, AsksFirst) {
  VUP_REQUIRE_TMUX();
  struct Case {
    std::vector<std::string> keys;
    std::string result;
    bool cleared;
  } cases[] = {
      {{"y", "Enter"}, "Removed 3 entries", true}, {{"Y", "e", "s", "Enter"}, "Removed 3 entries", true},
      {{"Enter"}, "Nothing removed", false},       {{"n", "Enter"}, "Nothing removed", false},
      {{"C-d"}, "Nothing removed", false},
  };
  for (const auto& c : cases) {
    const std::string text = HistoryText(NumberedEntries(3));
    Home home(text);
    auto env = BaseEnv(home.path());
    env["TERM"] = "xterm-256color";
    // The binary is passed as $0, which spares quoting its path. The sleep keeps the pane open
    // after the command ends, so its last screen can still be read.
    Tmux t(100, 10, {"/bin/sh", "-c", "\"$0\" --clear; echo \"exit=$?\"; exec sleep 600", VupBinary()}, env);
    ASSERT_TRUE(t.WaitForText("Remove all 3 entries from the history? [y/N]")) << t.LastScreen();
    t.SendKeys(c.keys);
    // The status is printed once the command has ended, so the file is read after any clearing is
    // done.
    ASSERT_TRUE(t.WaitForText("exit=0")) << t.LastScreen();
    EXPECT_NE(t.LastScreen().find(c.result), std::string::npos) << t.LastScreen();
    EXPECT_EQ(ReadFile(home.db()), c.cleared ? "" : text) << c.keys[0];
  }
}

// An answer of 64 bytes or more is a no, whatever it starts with, and its
// whole line is read: nothing of it is left for the shell.
TEST(ClearOnTerminal, AnOverlongAnswerIsANoAndIsReadWhole) {
  VUP_REQUIRE_TMUX();
  // The first letter decides: "y" and 62 x's make 63 bytes and still clear the history, although
  // that is not the word "yes". One more x makes 64, which is a no.
  struct Case {
    std::string answer;
    bool cleared;
  } cases[] = {
      {"y" + std::string(62, 'x'), true},    // 63 bytes: still an answer
      {"y" + std::string(63, 'x'), false},   // 64
      {"Y" + std::string(200, 'x'), false},  // over several reads
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.size());
    const std::string text = HistoryText(NumberedEntries(3));
    Home home(text);
    auto env = BaseEnv(home.path());
    env["TERM"] = "xterm-256color";
    // At 300 columns the question and the longest answer, 201 bytes, fit on one row. After the
    // command ends, the shell reads a line from the same terminal to reveal unread input.
    Tmux t(300, 10,
           {"/bin/sh", "-c",
            "\"$0\" --clear; echo \"exit=$?\"; IFS= read -r rest; echo \"rest=[$rest]\"; exec sleep 600",
            VupBinary()},
           env);
    ASSERT_TRUE(t.WaitForText("[y/N]")) << t.LastScreen();
    t.SendTogether({c.answer}, true);
    t.SendKeys({"Enter"});
    ASSERT_TRUE(t.WaitForText("exit=0")) << t.LastScreen();
    EXPECT_NE(t.LastScreen().find(c.cleared ? "Removed 3 entries" : "Nothing removed"), std::string::npos)
        << t.LastScreen();
    if (!c.cleared) {
      EXPECT_EQ(ReadFile(home.db()), text);
    }
    // Typed after the command has ended. Had part of the long answer been left unread, the shell's
    // read would have taken that line first and printed x's instead of "after".
    t.SendTogether({"after"}, true);
    t.SendKeys({"Enter"});
    ASSERT_TRUE(t.WaitForText("rest=[")) << t.LastScreen();
    EXPECT_NE(t.LastScreen().find("rest=[after]"), std::string::npos) << t.LastScreen();
  }
}

// Of three entries one is pinned, so the question and the result must both say 2 go and 1 stays.
TEST(ClearOnTerminal, TheQuestionCountsWhatGoesNotThePinned) {
  VUP_REQUIRE_TMUX();
  Home home(HistoryText(NumberedEntries(3)));
  ASSERT_EQ(home.vup({"--pin", "0002"}).status, 0);
  // Taken after pinning, so the line expected below is the pinned entry as it was stored before
  // the clearing.
  const std::string pinned = ReadFile(home.db());
  auto env = BaseEnv(home.path());
  env["TERM"] = "xterm-256color";
  Tmux t(100, 10, {"/bin/sh", "-c", "\"$0\" --clear; echo \"exit=$?\"; exec sleep 600", VupBinary()}, env);
  ASSERT_TRUE(t.WaitForText("Remove all 2 entries (not the 1 pinned) from the history? [y/N]"))
      << t.LastScreen();
  t.SendKeys({"y", "Enter"});
  ASSERT_TRUE(t.WaitForText("exit=0")) << t.LastScreen();
  EXPECT_NE(t.LastScreen().find("Removed 2 entries, kept 1 pinned"), std::string::npos) << t.LastScreen();
  // The expected file is this one line, from its opening brace through its line feed. The + 1
  // includes the feed: a line from offset 100 with its feed at 160 has a length of 61.
  const size_t pinnedLine = pinned.find("{\"id\":\"0002\"");
  ASSERT_NE(pinnedLine, std::string::npos);
  EXPECT_EQ(ReadFile(home.db()), pinned.substr(pinnedLine, pinned.find('\n', pinnedLine) + 1 - pinnedLine));
}

}  // namespace
}  // namespace vup::testing
