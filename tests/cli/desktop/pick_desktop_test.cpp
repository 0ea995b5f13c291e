// `vup --pick` and the list's "p" key in a real terminal: the picker draws on
// the terminal while its standard output goes to a file, prints the value
// picked exactly, and leaves no line of the list behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "cli/history.hpp"
#include "support/desktop.hpp"
#include "support/tmux.hpp"

namespace vup::testing {
namespace {

bool has(const std::string& screen, const std::string& part) {
  return screen.find(part) != std::string::npos;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<HistoryEntry> sample() {
  return {
      {"aa01", "first line\\n\\tsecond \\u001b[31mred\\u001b[0m line\\nthird line \xc3\xa9\xc3\xa9\\n",
       "2024-03-07T09:01:00Z"},
      {"aa02", "plain text", "2024-03-07T09:02:00Z"},
      {"aa03", "newest " + repeat("\xc3\xa9", 150) + " end", "2024-03-07T09:03:00Z"},
  };
}

// The pane prints a line, runs vup with its output to a file (and its input
// from a pipe when asked), then reports the exit status.
struct Pane {
  Home home;
  std::unique_ptr<Tmux> tmux;

  void Open(const std::vector<std::string>& args, bool pipedInput = false, int width = 80, int height = 16) {
    auto env = BaseEnv(home.path());
    env["TERM"] = "xterm-256color";
    std::string script = std::string("echo above the list; ") + (pipedInput ? "echo x | " : "") +
                         "\"$0\" \"$@\" > \"$HOME/out\"; echo \"exit=$?\"; exec sleep 600";
    std::vector<std::string> command = {"/bin/sh", "-c", script, VupBinary()};
    command.insert(command.end(), args.begin(), args.end());
    tmux = std::make_unique<Tmux>(width, height, command, env);
  }
};

TEST(Pick, PrintsTheEntryPickedAndErasesTheList) {
  VUP_REQUIRE_TMUX();
  struct Case {
    std::string what;
    std::vector<std::string> args;
    bool piped;
    std::string title;
    std::vector<std::string> keys;
    std::string status, out;
  } cases[] = {
      {"enter",
       {"--pick"},
       false,
       "Clipboard History (3 entries)",
       {"Down", "C-j", "Enter"},
       "exit=0",
       "first line\n\tsecond \x1b[31mred\x1b[0m line\nthird line \xc3\xa9\xc3\xa9\n"},
      {"piped input",
       {"--pick"},
       true,
       "Clipboard History (3 entries)",
       {"C-n", "Enter"},
       "exit=0",
       "plain text"},
      // Typing filters from the first key: "d" and "j" are text, not keys.
      {"typed filter",
       {"--pick"},
       false,
       "Clipboard History (3 entries)",
       {"p", "l", "a", "i", "n", "Space", "d", "j", "BSpace", "BSpace", "Enter"},
       "exit=0",
       "plain text"},
      {"search",
       {"--pick", "-s", "LINE"},
       false,
       "Search results for 'LINE' (1 found)",
       {"Enter"},
       "exit=0",
       "first line\n\tsecond \x1b[31mred\x1b[0m line\nthird line \xc3\xa9\xc3\xa9\n"},
      {"q is text",
       {"--pick"},
       false,
       "Clipboard History (3 entries)",
       {"Down", "q", "Escape"},
       "exit=130",
       ""},
      {"escape", {"--pick"}, false, "Clipboard History (3 entries)", {"Escape"}, "exit=130", ""},
      {"ctrl+c", {"--pick"}, false, "Clipboard History (3 entries)", {"C-c"}, "exit=130", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pane pane{Home(HistoryText(sample())), nullptr};
    pane.Open(c.args, c.piped);
    ASSERT_TRUE(pane.tmux->WaitForText(c.title)) << pane.tmux->LastScreen();
    for (const auto& k : c.keys) pane.tmux->SendKeys({k});
    ASSERT_TRUE(pane.tmux->WaitForText("exit=")) << pane.tmux->LastScreen();
    const std::string screen = pane.tmux->LastScreen();
    // Only the line above the list and the status are left on the screen.
    EXPECT_EQ(screen.substr(0, screen.find_last_not_of('\n') + 1), "above the list\n" + c.status);
    EXPECT_EQ(ReadFile(pane.home.path() + "/out"), c.out);
    EXPECT_FALSE(has(screen, "Copied")) << "a pick does not copy";
  }
}

// The picker opens on the rows below the cursor's and, however it ends,
// erases itself and puts the cursor back where it was, mid-line: what comes
// next is written right after the text before it.
TEST(Pick, EveryEndPutsTheCursorBackWhereItWas) {
  VUP_REQUIRE_TMUX();
  const struct {
    const char* what;
    std::vector<std::string> keys;  // or a signal
    int signal;
    std::string after;
  } cases[] = {
      {"enter", {"Enter"}, 0, "edit> exit=0"},
      {"escape", {"Escape"}, 0, "edit> exit=130"},
      {"sigterm", {}, SIGTERM, "edit> exit=130"},
      {"sigint", {}, SIGINT, "edit> Error running TUI: program was interrupted\nexit=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home home(HistoryText(sample()));
    auto env = BaseEnv(home.path());
    env["TERM"] = "xterm-256color";
    const std::string script =
        "printf 'edit> '; \"$0\" --pick > \"$HOME/out\" & echo $! > \"$HOME/pid\"; wait $!; "
        "echo \"exit=$?\"; exec sleep 600";
    Tmux t(60, 16, {"/bin/sh", "-c", script, VupBinary()}, env);
    ASSERT_TRUE(t.WaitForText("edit>\nClipboard History (3 entries)")) << t.LastScreen();
    if (c.signal != 0) {
      ASSERT_EQ(::kill(std::stoi(ReadFile(home.path() + "/pid")), c.signal), 0);
    } else {
      t.SendKeys(c.keys);
    }
    ASSERT_TRUE(t.WaitForText("exit=")) << t.LastScreen();
    const std::string screen = t.LastScreen();
    EXPECT_EQ(screen.substr(0, screen.find_last_not_of('\n') + 1), c.after);
  }
}

// Without a terminal (a new session, as a program's child has it) the
// picker says what a program uses instead.
TEST(Pick, WithoutATerminalSaysWhatToUseInstead) {
  auto setsid = FindProgram("setsid");
  if (!setsid) VUP_MISSING_PEER("setsid is not installed");
  Home home(HistoryText(sample()));
  RunOptions o;
  o.args = {VupBinary(), "--pick"};
  o.env = BaseEnv(home.path());
  auto r = testing::Run(*setsid, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error running TUI: could not open a new TTY: open /dev/tty: no such device or address\n"
            "vup --pick draws the list on a terminal; for a program, list with: vup -l --format tsv\n");
}

TEST(Pick, NothingToPickSaysSoOnStandardError) {
  VUP_REQUIRE_TMUX();
  Pane pane{Home(), nullptr};
  pane.Open({"--pick"});
  ASSERT_TRUE(pane.tmux->WaitForText("exit=1")) << pane.tmux->LastScreen();
  EXPECT_TRUE(has(pane.tmux->LastScreen(), "No clipboard entries found")) << pane.tmux->LastScreen();
  EXPECT_EQ(ReadFile(pane.home.path() + "/out"), "") << "nothing a shell would insert";
}

TEST(PreviewKey, ShowsTheWholeTextBelowTheListAndHidesIt) {
  VUP_REQUIRE_TMUX();
  Home home(HistoryText(sample()));
  auto env = BaseEnv(home.path());
  env["TERM"] = "xterm-256color";
  Tmux t(40, 14, {"/bin/sh", "-c", "\"$0\"; echo \"exit=$?\"; exec sleep 600", VupBinary()}, env);
  const std::string help = "  j/k up/down  enter select  d delete  q";  // cut at 40 columns
  ASSERT_TRUE(t.WaitForText("Clipboard History (3 entries)")) << t.LastScreen();

  // The newest entry: one line of 161 characters, wrapped at the width
  // between two of its two-byte characters, the whole of it shown.
  t.SendKeys({"p"});
  ASSERT_TRUE(t.WaitForText(help + "\nnewest ")) << t.LastScreen();
  EXPECT_TRUE(has(t.LastScreen(), help + "\nnewest " + repeat("\xc3\xa9", 33) + "\n" +
                                      repeat("\xc3\xa9", 40) + "\n" + repeat("\xc3\xa9", 40) + "\n" +
                                      repeat("\xc3\xa9", 37) + " en\nd\n"))
      << t.LastScreen();

  // The oldest: its lines as they are, the tab to its column (8), the
  // escape sequences' controls as "?".
  t.SendKeys({"G"});
  ASSERT_TRUE(t.WaitForScreen([&](const std::string& s) {
    return has(s, help + "\nfirst line\n        second ?[31mred?[0m line\nthird line \xc3\xa9\xc3\xa9\n");
  })) << t.LastScreen();
  EXPECT_TRUE(has(t.LastScreen(), "Clipboard History (3 entries)")) << "the title stays in view";

  // Hidden again: the list as before, the help line its last line.
  t.SendKeys({"p"});
  ASSERT_TRUE(t.WaitForScreen([&](const std::string& s) { return !has(s, "?[31m"); })) << t.LastScreen();
  const std::string s = t.LastScreen();
  EXPECT_TRUE(s.substr(0, s.find_last_not_of('\n') + 1)
                  .ends_with("plain text\n> aa01 03/07 09:01  first line second...\n\n\n" + help))
      << s;
  t.SendKeys({"q"});
  ASSERT_TRUE(t.WaitForText("exit=0")) << t.LastScreen();
}

TEST(PreviewKey, ALongTextStopsAtTheTerminalsHeight) {
  VUP_REQUIRE_TMUX();
  std::string many;
  for (int i = 1; i <= 60; ++i) many += "row " + std::to_string(i) + "\\n";
  Home home(HistoryText({{"bb01", many, "2024-03-07T09:01:00Z"}}));
  auto env = BaseEnv(home.path());
  env["TERM"] = "xterm-256color";
  Tmux t(60, 12, {"/bin/sh", "-c", "\"$0\"; echo \"exit=$?\"; exec sleep 600", VupBinary()}, env);
  ASSERT_TRUE(t.WaitForText("Clipboard History (1 entries)")) << t.LastScreen();
  t.SendKeys({"p"});
  ASSERT_TRUE(t.WaitForText("row 1\n")) << t.LastScreen();
  const std::string s = t.LastScreen();
  // Title, row, two blank lines, help: of the 7 lines left, rows 1 to 6
  // and a mark for the 54 lines not shown; the title stays on the first
  // line.
  EXPECT_TRUE(s.starts_with("Clipboard History (1 entries)\n")) << s;
  EXPECT_TRUE(has(s, "q quit\nrow 1\n")) << s;
  EXPECT_TRUE(has(s, "row 6\n... (54 more lines)")) << s;
  EXPECT_FALSE(has(s, "row 7")) << s;
}

// The list of `vup` with a synced history: "d" on a pinned row asks first,
// "u" puts the deletion back here (ID, time, pin) and on the other machines
// (an entry record under a fresh identity in this machine's log), "?" lists
// every key while the help line stays as it is.
TEST(ListKeys, APinnedRowAsksUndoPutsBackAndQuestionMarkListsTheKeys) {
  VUP_REQUIRE_TMUX();
  TempDir shared;
  const std::string idA = "0123456789abcdef0123456789abcdef";
  const std::string pinnedLine =
      "{\"id\":\"0001\",\"value\":\"one\",\"datetime\":\"2024-03-07T09:01:00Z\","
      "\"pinned\":true,\"sync\":\"" +
      idA + "\"}\n";
  const std::string history = pinnedLine + HistoryLine({"0002", "two", "2024-03-07T09:02:00Z"});
  Home home(history, "{\"syncDir\": \"" + shared.path() + "\", \"device\": \"desk\"}");
  const std::string log = shared / "desk.jsonl";
  auto env = BaseEnv(home.path());
  env["TERM"] = "xterm-256color";
  Tmux t(80, 24, {"/bin/sh", "-c", "\"$0\"; echo \"exit=$?\"; exec sleep 600", VupBinary()}, env);
  ASSERT_TRUE(t.WaitForText("Clipboard History (2 entries)")) << t.LastScreen();
  EXPECT_TRUE(has(t.LastScreen(), "j/k up/down  enter select  d delete  q quit")) << t.LastScreen();

  t.SendKeys({"d"});
  ASSERT_TRUE(t.WaitForText("Delete the pinned entry 0001? (y/n)")) << t.LastScreen();
  EXPECT_EQ(ReadFile(home.db()), history);
  t.SendKeys({"n"});
  ASSERT_TRUE(t.WaitForScreen([](const std::string& s) { return !has(s, "(y/n)"); })) << t.LastScreen();
  EXPECT_EQ(ReadFile(home.db()), history);
  EXPECT_FALSE(Exists(log));

  t.SendKeys({"d"});
  ASSERT_TRUE(t.WaitForText("(y/n)")) << t.LastScreen();
  t.SendKeys({"y"});
  ASSERT_TRUE(t.WaitForText("Clipboard History (1 entries)")) << t.LastScreen();
  EXPECT_EQ(ReadFile(home.db()).find("\"one\""), std::string::npos);
  EXPECT_TRUE(has(ReadFile(log), "{\"delete\":\"" + idA + "\"")) << ReadFile(log);

  t.SendKeys({"u"});
  ASSERT_TRUE(t.WaitForText("Clipboard History (2 entries)")) << t.LastScreen();
  EXPECT_TRUE(has(t.LastScreen(), "> 0001 03/07 09:01 * one")) << t.LastScreen();
  const std::string file = ReadFile(home.db());
  const size_t at = file.find(
      "{\"id\":\"0001\",\"value\":\"one\",\"datetime\":\"2024-03-07T09:01:00Z\",\"pinned\":true,"
      "\"sync\":\"");
  ASSERT_NE(at, std::string::npos) << file;
  const std::string fresh = file.substr(at + file.substr(at).find("\"sync\":\"") + 8, 32);
  EXPECT_NE(fresh, idA);
  const std::string logged = ReadFile(log);
  EXPECT_TRUE(has(logged, fresh) && has(logged, "\"one\"")) << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;

  t.SendKeys({"?"});
  ASSERT_TRUE(t.WaitForText("Keys:")) << t.LastScreen();
  for (const char* k : {"pgup/pgdown", "show/hide these keys", "undo the last deletion", "q, esc, ctrl+c"}) {
    EXPECT_TRUE(has(t.LastScreen(), k)) << k << "\n" << t.LastScreen();
  }
  EXPECT_TRUE(has(t.LastScreen(), "j/k up/down  enter select  d delete  q quit")) << t.LastScreen();
  t.SendKeys({"Escape"});
  ASSERT_TRUE(t.WaitForScreen([](const std::string& s) { return !has(s, "Keys:"); })) << t.LastScreen();
  t.SendKeys({"q"});
  ASSERT_TRUE(t.WaitForText("exit=0")) << t.LastScreen();
}

// The README's fzf line as it is, in a terminal: the preview runs `vup -p {1}`
// on the line under the cursor, and the line picked goes to `vup -p -`.
TEST(PickerRecipes, FzfWithPreviewInATerminal) {
  VUP_REQUIRE_TMUX();
  if (!Exists("/usr/bin/fzf")) VUP_MISSING_PEER("fzf is not installed");
  Home home(HistoryText(sample()));
  std::filesystem::create_directories(home.path() + "/bin");
  ASSERT_EQ(::symlink(VupBinary(), (home.path() + "/bin/vup").c_str()), 0);
  auto env = BaseEnv(home.path());
  env["PATH"] = home.path() + "/bin:" + env["PATH"];
  env["TERM"] = "xterm-256color";
  const std::string recipe =
      "vup -l -a --format tsv | fzf -d '\t' --with-nth 2 --preview 'vup -p {1}' | vup -p -";
  Tmux t(100, 24, {"/bin/sh", "-c", recipe + " > \"$HOME/out\"; echo \"exit=$?\"; exec sleep 600"}, env);
  ASSERT_TRUE(t.WaitForText("3/3")) << t.LastScreen();
  t.SendKeys({"Up", "Up"});  // fzf lists upwards: the oldest entry, aa01
  // The list's row shows the entry on one line; the preview shows its third
  // line on a row of its own.
  ASSERT_TRUE(t.WaitForScreen([](const std::string& s) {
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) {
      if (has(l, "third line") && !has(l, "first line")) return true;
    }
    return false;
  })) << t.LastScreen();
  t.SendKeys({"Enter"});
  ASSERT_TRUE(t.WaitForText("exit=0")) << t.LastScreen();
  EXPECT_EQ(ReadFile(home.path() + "/out"),
            "first line\n\tsecond \x1b[31mred\x1b[0m line\nthird line \xc3\xa9\xc3\xa9\n");
}

}  // namespace
}  // namespace vup::testing
