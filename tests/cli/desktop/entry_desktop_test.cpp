// The entry commands on a real desktop: copies land on the clipboard of a
// real X server or Wayland compositor, and the interactive list runs in a
// real terminal (tmux).
#include <gtest/gtest.h>

#include "cli/history.hpp"
#include "support/desktop.hpp"
#include "support/tmux.hpp"

namespace vup::testing {
namespace {

struct CopyCase {
  const char* name;
  std::string valueJSON;   // as stored in the history file
  std::string value;       // the text that must be pasted
  std::string confirmed;   // the preview in "Copied to clipboard: %s"
};

const CopyCase kCopyCases[] = {
    {"short", "hello", "hello", "hello"},
    {"exactly50", std::string(50, 'x'), std::string(50, 'x'), std::string(50, 'x')},
    {"51cut", std::string(51, 'y'), std::string(51, 'y'), std::string(50, 'y') + "..."},
    // A 2-byte character over byte 50 is cut inside.
    {"straddling", std::string(49, 'z') + "\xc3\xa9!", std::string(49, 'z') + "\xc3\xa9!",
     std::string(49, 'z') + "\xc3..."},
    {"controls", "a\\nb\\rc\\td", "a\nb\rc\td", "a b c d"},
};

TEST(CopyByIDX11, PutsTheValueOnTheClipboard) {
  VUP_REQUIRE_XVFB(x);
  for (const CopyCase& c : kCopyCases) {
    Home home(HistoryLine({"c0de", c.valueJSON, "2024-03-07T09:05:00Z"}) +
              HistoryLine({"0ld0", "older", "2024-03-07T09:00:00Z"}));
    auto r = home.vup({"c0de"}, x.Env());
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "Copied to clipboard: " + c.confirmed + "\n") << c.name;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(x.Paste().out, c.value) << c.name;
  }
}

TEST(CopyByIDWayland, PutsTheValueOnTheClipboard) {
  VUP_REQUIRE_SWAY(w);
  Home home(HistoryLine({"c0de", "line one\\nline two \xe2\x82\xac", "2024-03-07T09:05:00Z"}));
  auto env = w.Env();
  auto r = home.vup({"c0de"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Copied to clipboard: line one line two \xe2\x82\xac\n");
  EXPECT_EQ(w.Paste().out, "line one\nline two \xe2\x82\xac");
}

// The browser in tmux over a real X server: the pane runs vup and then
// reports its exit status.
class Browser : public ::testing::Test {
 protected:
  std::map<std::string, std::string> paneEnv(const Home& home, const XvfbServer& x) {
    auto env = BaseEnv(home.path());
    env["DISPLAY"] = x.Display();
    env["TERM"] = "xterm-256color";
    return env;
  }
  std::vector<std::string> command(const std::string& args) {
    return {"/bin/sh", "-c", std::string(VupBinary()) + " " + args + "; echo \"[status=$?]\"; sleep 600"};
  }
};

TEST_F(Browser, TitleCountsTheListedEntriesAndLeavingPrintsNothing) {
  VUP_REQUIRE_TMUX();
  VUP_REQUIRE_XVFB(x);
  Home home(HistoryText(NumberedEntries(20)));
  Tmux t(100, 30, command("--limit 5"), paneEnv(home, x));
  ASSERT_TRUE(t.WaitForText("Clipboard History (5 entries)")) << t.LastScreen();
  t.SendKeys({"q"});
  ASSERT_TRUE(t.WaitForText("[status=0]")) << t.LastScreen();
  EXPECT_EQ(t.Capture().find("Copied to clipboard"), std::string::npos) << t.LastScreen();
}

TEST_F(Browser, DefaultLimitTitlesTheList) {
  VUP_REQUIRE_TMUX();
  VUP_REQUIRE_XVFB(x);
  Home home(HistoryText(NumberedEntries(20)), R"({"defaultLimit": 7})");
  Tmux t(100, 30, command("-n 3"), paneEnv(home, x));  // -n plays no part here
  ASSERT_TRUE(t.WaitForText("Clipboard History (7 entries)")) << t.LastScreen();
  t.SendKeys({"Escape"});
  ASSERT_TRUE(t.WaitForText("[status=0]")) << t.LastScreen();
}

TEST_F(Browser, EnterCopiesTheChosenEntry) {
  VUP_REQUIRE_TMUX();
  VUP_REQUIRE_XVFB(x);
  Home home(HistoryText(NumberedEntries(3)));
  Tmux t(100, 30, command(""), paneEnv(home, x));
  ASSERT_TRUE(t.WaitForText("Clipboard History (3 entries)")) << t.LastScreen();
  t.SendKeys({"j"});  // the second newest: entry 2
  ASSERT_TRUE(t.WaitForText("> 0002")) << t.LastScreen();
  t.SendKeys({"Enter"});
  ASSERT_TRUE(t.WaitForText("[status=0]")) << t.LastScreen();
  EXPECT_NE(t.Capture().find("Copied to clipboard: entry 2"), std::string::npos) << t.LastScreen();
  EXPECT_EQ(x.Paste().out, "entry 2");
}

TEST_F(Browser, SearchResultsTitleAndCopy) {
  VUP_REQUIRE_TMUX();
  VUP_REQUIRE_XVFB(x);
  Home home(HistoryText({{"aa01", "Hello World", "2024-03-07T09:01:00Z"},
                         {"aa02", "goodbye", "2024-03-07T09:02:00Z"},
                         {"aa03", "say HELLO", "2024-03-07T09:03:00Z"}}));
  Tmux t(100, 30, command("-s hello"), paneEnv(home, x));
  ASSERT_TRUE(t.WaitForText("Search results for 'hello' (2 found)")) << t.LastScreen();
  t.SendKeys({"Enter"});
  ASSERT_TRUE(t.WaitForText("[status=0]")) << t.LastScreen();
  EXPECT_NE(t.Capture().find("Copied to clipboard: say HELLO"), std::string::npos) << t.LastScreen();
  EXPECT_EQ(x.Paste().out, "say HELLO");
}

}  // namespace
}  // namespace vup::testing
