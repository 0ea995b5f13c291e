// The entry commands on a real desktop: copies land on the clipboard of a
// real X server or Wayland compositor, and the interactive list runs in a
// real terminal (tmux).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "cli/history.hpp"
#include "database/database.hpp"
#include "support/desktop.hpp"
#include "support/tmux.hpp"

namespace vup::testing {
namespace {

struct CopyCase {
  const char* name;
  std::string valueJSON;  // as stored in the history file
  std::string value;      // the text that must be pasted
  std::string confirmed;  // the preview in "Copied to clipboard: %s"
};

const CopyCase kCopyCases[] = {
    {"short", "hello", "hello", "hello"},
    {"exactly50", std::string(50, 'x'), std::string(50, 'x'), std::string(50, 'x')},
    {"51cut", std::string(51, 'y'), std::string(51, 'y'), std::string(50, 'y') + "..."},
    // A 2-byte character over byte 50 is left out whole.
    {"straddling", std::string(49, 'z') + "\xc3\xa9!", std::string(49, 'z') + "\xc3\xa9!",
     std::string(49, 'z') + "..."},
    {"controls", "a\\nb\\rc\\td", "a\nb\rc\td", "a b c d"},
    // Escape sequences and C1 controls are shown as "?"; the clipboard gets
    // the exact text.
    {"escapes", "\\u001b[2J\\u001b]0;T\\u0007\\u001b[31m\\u009b1m\\u007f",
     "\x1b[2J\x1b]0;T\x07\x1b[31m\xc2\x9b"
     "1m\x7f",
     "?[2J?]0;T??[31m?1m?"},
    // A C1 control within the 50 bytes: one "?", the cut as for the text.
    {"C1 inside the cut", std::string(48, 'c') + "\\u0085tail", std::string(48, 'c') + "\xc2\x85tail",
     std::string(48, 'c') + "?..."},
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

// An X server that takes connections but never answers them (stopped): the
// copy gives up in a bounded time, names the display, ends with status 1
// and leaves no process behind (a serving process, a probe). The fixture
// is the subreaper, so what vup detaches would come to this process.
TEST(CopyByIDX11, AServerThatDoesNotAnswerIsNamedAndNothingIsLeftBehind) {
  VUP_REQUIRE_XVFB(x);
  Home home(HistoryLine({"c0de", "text", "2024-03-07T09:05:00Z"}));
  ASSERT_EQ(::kill(x.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{x.pid()};
  auto r = home.vup({"c0de"}, x.Env());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error initializing clipboard: clipboard unavailable: the X display \"" + x.Display() +
                       "\" does not answer (waited 3 s)\n");
  // A process that has closed its descriptors may not have ended yet: one
  // that ends is reaped, one that stays is left.
  std::vector<pid_t> left;
  WaitFor(
      [&] {
        ReapStrays();
        left = LiveChildren();
        std::erase(left, x.pid());
        return left.empty();
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(left.empty()) << left.size() << " processes left behind";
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

TEST_F(Browser, EnterCopiesTheRowsOwnTextEvenWhenItsIDWasReused) {
  VUP_REQUIRE_TMUX();
  VUP_REQUIRE_XVFB(x);
  Home home(HistoryText(NumberedEntries(3)));
  Tmux t(100, 30, command(""), paneEnv(home, x));
  ASSERT_TRUE(t.WaitForText("> 0003")) << t.LastScreen();
  // Meanwhile 0003 is deleted and a new text is recorded under the freed ID.
  ASSERT_EQ(home.vup({"-d", "0003"}).status, 0);
  WriteFile(home.db(),
            ReadFile(home.db()) + HistoryLine({"0003", "recorded later", "2024-03-08T10:00:00+01:00"}));
  t.SendKeys({"Enter"});
  ASSERT_TRUE(t.WaitForText("[status=0]")) << t.LastScreen();
  EXPECT_NE(t.Capture().find("Copied to clipboard: entry 3\n"), std::string::npos) << t.LastScreen();
  EXPECT_EQ(x.Paste().out, "entry 3");
}

// xclip -i now and then exits with status 1 right after another client took
// the selection; a second try goes through.
void copyRetrying(const XvfbServer& x, const std::string& text) {
  for (int attempt = 1;; ++attempt) {
    try {
      x.Copy(text);
      return;
    } catch (const std::runtime_error&) {
      if (attempt == 3) throw;
    }
  }
}

// The monitor's "Added" line, read as a person reads the log: control
// characters shown as "?", the cut at whole characters; the entry exact.
TEST(AddedLine, ShowsControlsAsQuestionMarksAndCutsWholeCharacters) {
  VUP_REQUIRE_XVFB(x);
  Home home;
  TempDir logs;
  const std::string outPath = logs / "out";
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  auto env = BaseEnv(home.path());
  env["DISPLAY"] = x.Display();
  ChildProcess vup({VupBinary(), "service", "start", "--foreground"}, env, out);
  ::close(out);
  // The text present when the watch starts is not recorded: copy probes
  // until one is.
  bool watching = false;
  for (int i = 0; i < 20 && !watching; ++i) {
    copyRetrying(x, "probe " + std::to_string(i));
    watching = WaitFor([&] { return ReadFile(outPath).find("]: probe ") != std::string::npos; },
                       std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(watching) << ReadFile(outPath);

  const struct {
    const char* what;
    std::string text, preview;
  } cases[] = {
      {"escape sequences", "\x1b[2J\x1b]0;T\x07\x1b[31mred", "?[2J?]0;T??[31mred"},
      {"line breaks, tab stays", "a\tb\r\nc\nd\re", "a\tb c de"},
      {"C1 as a character",
       "x\xc2\x9b"
       "1m\xc2\x85y",
       "x?1m?y"},
      {"DEL and NUL-free C0", std::string("a\x7f\x01\x1f", 4) + "b", "a???b"},
      {"C1 inside the cut", std::string(48, 'c') + "\xc2\x85tail", std::string(48, 'c') + "?..."},
      {"CJK across the cut", std::string(49, 'e') + "\xe4\xb8\xad", std::string(49, 'e') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = ReadFile(outPath).size();
    copyRetrying(x, c.text);
    std::string added;
    ASSERT_TRUE(WaitFor(
        [&] {
          added = ReadFile(outPath).substr(before);
          return added.find('\n') != std::string::npos;
        },
        std::chrono::seconds(10)))
        << ReadFile(outPath);
    const size_t colon = added.find("]: ");
    ASSERT_NE(colon, std::string::npos) << added;
    EXPECT_EQ(added.substr(colon + 3), c.preview + "\n");
    auto db = database::Database::Load(home.db());
    ASSERT_TRUE(db) << db.error().Text();
    auto newest = (*db)->MostRecent();
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->Value, c.text) << "the stored text is exact";
  }
}

}  // namespace
}  // namespace vup::testing
