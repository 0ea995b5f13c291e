// The "/" filter line of `vup` in a real terminal.
#include <gtest/gtest.h>

#include "cli/history.hpp"
#include "support/tmux.hpp"

namespace vup::testing {
namespace {

bool has(const std::string& screen, const std::string& part) {
  return screen.find(part) != std::string::npos;
}

TEST(FilterOnTerminal, FindsAcrossTheWholeHistoryAndReturns) {
  VUP_REQUIRE_TMUX();
  Home home(HistoryText(NumberedEntries(30)));  // the list shows entries 30 down to 11
  auto env = BaseEnv(home.path());
  env["TERM"] = "xterm-256color";
  // The binary's path follows the script, so the shell sees it as $0 and no quoting of the path is
  // needed. The final sleep keeps the pane open for reading the exit status.
  Tmux t(100, 12, {"/bin/sh", "-c", "\"$0\"; echo \"exit=$?\"; exec sleep 600", VupBinary()}, env);
  ASSERT_TRUE(t.WaitForText("Clipboard History (20 entries)")) << t.LastScreen();

  t.SendKeys({"/"});
  ASSERT_TRUE(t.WaitForText("enter/arrows keep  esc clear")) << t.LastScreen();
  for (const char* k : {"E", "n", "T", "r", "y", "Space", "3"}) t.SendKeys({k});
  // Entry 3 lies outside the 20 rows listed, so finding it shows that the filter searches the
  // whole history, and the mixed case that it ignores case. The line feed after "entry 3" keeps
  // "entry 30" from matching in its place.
  ASSERT_TRUE(t.WaitForScreen([](const std::string& s) {
    return has(s, "Search results for 'EnTry 3' (2 found)") && has(s, "entry 30") && has(s, "entry 3\n") &&
           has(s, "/EnTry 3");
  })) << t.LastScreen();
  EXPECT_FALSE(has(t.LastScreen(), "entry 29"));

  // The two backspaces take away "3" and the space, leaving "EnTry25", which matches nothing
  // because the values have a space before the number.
  t.SendKeys({"BSpace", "BSpace", "2", "5"});
  ASSERT_TRUE(t.WaitForScreen([](const std::string& s) {
    return has(s, "No match for 'EnTry25'\n/EnTry25  enter/arrows keep");
  })) << t.LastScreen();

  t.SendKeys({"Escape"});
  ASSERT_TRUE(t.WaitForScreen([](const std::string& s) {
    return has(s, "Clipboard History (20 entries)") && !has(s, "esc clear");
  })) << t.LastScreen();
  EXPECT_TRUE(has(t.LastScreen(), "j/k up/down  enter select  d delete  q quit")) << t.LastScreen();

  // PgDn moves a page (6 rows on 12 lines); q leaves without a pick.
  t.SendKeys({"NPage"});
  // IDs are hexadecimal: six rows down from entry 30 is entry 24, whose ID is 0018.
  ASSERT_TRUE(t.WaitForText("> 0018 03/07 09:24  entry 24")) << t.LastScreen();
  t.SendKeys({"q"});
  ASSERT_TRUE(t.WaitForText("exit=0")) << t.LastScreen();
  EXPECT_FALSE(has(t.LastScreen(), "Copied"));
}

}  // namespace
}  // namespace vup::testing
