// What vup prints for a person never passes a control character on to the
// terminal: IDs from the history file and the user's own arguments are
// shown with their controls as "?", while what is stored stays exact.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/history.hpp"

namespace vup::testing {
namespace {

// An ID that sets the terminal's title, rings the bell and clears the screen.
const std::string kHostileIDJSON = "\\u001b]2;PWNED\\u0007\\u001b[2J";
const std::string kHostileID = "\x1b]2;PWNED\x07\x1b[2J";
const std::string kShownID = "?]2;PWNED??[2J";

bool HasControl(const std::string& s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return true;
  }
  // C1 controls as UTF-8.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xc2 && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

TEST(ShownText, IDsAndEchoedArgumentsReachNoTerminalAsControls) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string want;  // a part of standard output, or of standard error when the status is 1
  } cases[] = {
      {{"-l"}, 0, " 1. [" + kShownID + "] 03/07 09:01  x\n"},
      {{"-s", "x", "-l"}, 0, " 1. [" + kShownID + "] 03/07 09:01  x\n"},
      {{"-s", "\x1b[2Jnothing\x9b", "-l"}, 0, "No results found for '?[2Jnothing?'\n"},
      {{"-p", "\x1b]2;gone\x07"}, 1, "Entry not found: ?]2;gone?\n"},
      {{"\x1b]2;gone\x07"}, 1, "Entry not found: ?]2;gone?\n"},
      {{"-d", "\x1b]2;gone\x07"}, 1, "Error deleting entry: entry not found\n"},
      {{"--\x1b[2J"}, 1, "unknown flag: --?[2J\n"},
      {{"-l\x1b[2J"}, 1, "in -l?[2J\n"},
      {{"--list-limit"}, 1, "flag needs an argument: --list-limit\n"},
      {{"help", "\x1b]2;topic\x07"}, 0, "Unknown help topic [`?]2;topic?`]\n"},
      {{"__complete", "ids"}, 0, "0002\tplain\n"},
      // Last: the hostile entry itself is deleted, by its exact ID.
      {{"-d", kHostileID}, 0, "Deleted entry: " + kShownID + "\n"},
  };
  Home h(HistoryText(
      {{kHostileIDJSON, "x", "2024-03-07T09:01:00Z"}, {"0002", "plain", "2024-03-07T09:00:00Z"}}));
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += "[" + a + "]";
    SCOPED_TRACE(what);
    auto r = h.vup(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(HasControl(r.out)) << r.out;
    EXPECT_FALSE(HasControl(r.err)) << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.want), std::string::npos) << r.out << r.err;
  }
  // What is stored stays exact: only the hostile line went.
  EXPECT_EQ(ReadFile(h.db()), HistoryText({{"0002", "plain", "2024-03-07T09:00:00Z"}}));
}

// A tab in a stored ID would shift the columns of a listing: it is "?" like
// every other control character, in the plain listing and the tsv form,
// while the ID itself still names its entry exactly.
TEST(ShownText, ATabInAnIDIsShownAsAQuestionMark) {
  Home h(
      HistoryText({{"a\\tb", "tab id", "2024-03-07T09:01:00Z"}, {"0002", "plain", "2024-03-07T09:00:00Z"}}));
  EXPECT_EQ(h.vup({"-l"}).out, " 1. [a?b] 03/07 09:01  tab id\n 2. [0002] 03/07 09:00  plain\n");
  EXPECT_EQ(h.vup({"-l", "--format", "tsv"}).out, "a?b\ttab id\n0002\tplain\n");
  EXPECT_EQ(h.vup({"-p", "a\tb"}).out, "tab id");
}

// Error messages that name the history's path: the path is the user's, and
// may hold anything.
TEST(ShownText, ErrorsShowAHostilePathWithoutItsControls) {
  Home h("", "{\"dbLocation\":\"~/x\\u001b[2Jy/db\"}");
  std::filesystem::create_directories(h.path() + "/x\x1b[2Jy/db");  // not a file
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-l"}, {"-d", "0001"}, {"-p", "0001"}}) {
    auto r = h.vup(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("x?[2Jy/db"), std::string::npos) << r.err;
    EXPECT_FALSE(HasControl(r.err)) << r.err;
  }
}

// The message for a display that cannot be opened is laid out on lines of
// its own, with tabs before its commands: it keeps them, alone and wrapped
// by the monitor, while the text around it stays free of controls.
TEST(ShownText, TheX11DisplayErrorKeepsItsLinesAndTabs) {
  Home h(HistoryText({{"0002", "plain", "2024-03-07T09:00:00Z"}}));
  const std::string advice =
      "clipboard unavailable: Failed to initialize the X11 display, and the clipboard package\n"
      "will not work properly. Install the following dependency may help:\n\n"
      "\tapt install -y libx11-dev\n\n";
  const std::map<std::string, std::string> noDisplay{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  const struct {
    std::vector<std::string> args;
    std::string head;
  } cases[] = {
      {{"0002"}, "Error initializing clipboard: "},
      {{"service", "start", "--foreground"}, "Error creating monitor: failed to initialize clipboard: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = h.vup(c.args, noDisplay);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.head + advice)) << r.err;
    EXPECT_NE(r.err.find("\n\tXvfb :99 -screen 0 1024x768x24 > /dev/null 2>&1 &\n\texport DISPLAY=:99.0\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(HasControl(r.err)) << r.err;
  }
}

}  // namespace
}  // namespace vup::testing
