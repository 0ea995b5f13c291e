// The command tree as users meet it: the built binary with a throw-away HOME.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/history.hpp"

namespace vup::testing {
namespace {

// The usage text goes on after this with commands and flags, so tests compare it as the start of a
// longer text, never as the whole.
const char* kRootUsagePrefix = "Usage:\n  vup [id] [flags]\n  vup [command]\n";

TEST(Version, PrintsVersionWhateverElseIsGiven) {
  // The first element names its type because a braced list gives the loop no element type to
  // deduce. The plain braces after it then convert to the same vector. The loops below do
  // likewise.
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"},
                                        {"-v"},
                                        {"-v", "-l", "abcd"},
                                        {"-lv", "--delete", "x", "-s", "y"}}) {
    Home home;
    auto r = home.vup(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, "0.1.0\n");
    EXPECT_EQ(r.err, "");
    // A new Home has no configuration file, so finding one after the run proves that the
    // initializer ran. Other tests here use the same sign.
    EXPECT_TRUE(Exists(home.configFile())) << "the initializer runs for --version";
    EXPECT_FALSE(Exists(home.db())) << "the history is not loaded";
  }
}

// The initializer comes before the action, so even --version and the help command fail on a bad
// configuration. The --help flag is not among these cases because it skips the initializer, as the
// Help tests check.
TEST(Config, FailuresEndEveryActionWithStatus1) {
  struct Case {
    const char* name;
    std::string config;
    std::string errPrefix;
  } cases[] = {
      {"empty", "", "Error loading config: While parsing config: "},
      {"not an integer", R"({"defaultLimit": "ten"})", "Error loading config: cannot parse 'defaultLimit'"},
  };
  for (const auto& c : cases) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--version"},
                                          {"-l"},
                                          {"help"},
                                          {"service", "status"},
                                          {"completion", "bash"}}) {
      Home home;
      // Home does not make this directory by itself, and the file cannot be written without it.
      std::filesystem::create_directories(home.path() + "/.config/vup");
      WriteFile(home.configFile(), c.config);
      auto r = home.vup(args);
      EXPECT_EQ(r.status, 1) << c.name << " / " << args[0];
      EXPECT_EQ(r.out, "");
      // rfind from position 0 can match only at the very start, so a result of 0 means "starts
      // with". The tests below use the same idiom.
      EXPECT_EQ(r.err.rfind(c.errPrefix, 0), 0u) << c.name << ": " << r.err;
      // The first line feed must also be the last byte. An empty text would pass this too, since
      // npos equals 0 - 1 in size_t, but the prefix check above rules that out.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
  }
  // No HOME at all.
  RunOptions o;
  // Runs the binary directly, with an environment that holds PATH alone, so that HOME is undefined
  // rather than pointing to a test directory.
  o.args = {"-v"};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  auto r = vup::testing::Run(VupBinary(), o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error loading config: $HOME is not defined\n");
}

// Besides the help flags, this covers command groups given without a subcommand or with an unknown
// one: they print help and succeed. The absence of .config shows that the initializer was skipped.
TEST(Help, PrintsWithoutRunningTheInitializer) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                        {"-h"},
                                        {"-l", "--help"},
                                        {"service"},
                                        {"service", "--help"},
                                        {"service", "nonsense"},
                                        {"service", "start", "-h"},
                                        {"completion"}}) {
    Home home;
    auto r = home.vup(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Usage:\n"), std::string::npos) << r.out;
    EXPECT_FALSE(Exists(home.path() + "/.config")) << args[0];
  }
}

TEST(Help, Texts) {
  // One Home serves the whole test, and the order matters: the runs before `help service start`
  // leave no configuration, so the file found after it must come from the help command.
  Home home;
  auto root = home.vup({"--help"});
  EXPECT_EQ(root.out.rfind("vup is a clipboard history manager that monitors clipboard changes\n"
                           "and provides quick access to your clipboard history.\n\n" +
                               std::string(kRootUsagePrefix),
                           0),
            0u)
      << root.out;
  // Looked up one by one, so other commands and flags may stand between them, while the spaces
  // inside each line still fix the column layout.
  for (const char* line :
       {"  completion  Generate the autocompletion script for the specified shell\n",
        "  help        Help about any command\n", "  service     Service management commands\n",
        "  -d, --delete string    Delete entry by ID\n", "  -h, --help             help for vup\n",
        "      --limit int        Limit for interactive list\n",
        "  -l, --list             Non-interactive list output\n",
        "  -n, --list-limit int   Limit for non-interactive list (use with -l)\n",
        "  -s, --search string    Search clipboard entries\n", "  -v, --version          Print version\n",
        "Use \"vup [command] --help\" for more information about a command.\n"}) {
    EXPECT_NE(root.out.find(line), std::string::npos) << line;
  }

  auto start = home.vup({"service", "start", "--help"});
  EXPECT_EQ(start.out,
            "Start the clipboard monitoring service as a background daemon.\n"
            "The service monitors clipboard changes and stores them in the database.\n\n"
            "Use --foreground to run in foreground instead of daemonizing.\n"
            "Use 'vup service stop' to stop the daemon.\n\n"
            "Usage:\n  vup service start [flags]\n\n"
            "Flags:\n"
            "  -f, --foreground   Run in foreground instead of daemonizing\n"
            "  -h, --help         help for start\n");

  auto service = home.vup({"service"});
  EXPECT_EQ(service.out.rfind("Commands for managing the clipboard monitoring service.\n\n"
                              "Usage:\n  vup service [command]\n\nAvailable Commands:\n"
                              "  pause    Pause recording until resumed\n"
                              "  restart  Stop the clipboard monitor daemon, then start it\n"
                              "  resume   Resume recording\n"
                              "  start    Start the clipboard monitor\n"
                              "  status   Check if the clipboard monitor is running\n"
                              "  stop     Stop the clipboard monitor daemon\n",
                              0),
            0u)
      << service.out;

  // The help command runs the initializer and shows the named command's help.
  auto viaHelp = home.vup({"help", "service", "start"});
  EXPECT_EQ(viaHelp.status, 0);
  EXPECT_EQ(viaHelp.out, start.out);
  EXPECT_TRUE(Exists(home.configFile()));
  EXPECT_EQ(home.vup({"help"}).out, root.out);
  // An unknown topic is answered on standard output with status 0, unlike an unknown flag, which
  // is an error.
  auto unknown = home.vup({"help", "nope"});
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.out.rfind("Unknown help topic [`nope`]\nUsage:", 0), 0u) << unknown.out;
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
  std::string usagePrefix;
  // Tells at which stage the error arose: false for flag parsing, which comes before the
  // initializer, true for the count of positional arguments, which comes after it.
  bool configCreated;
};

TEST(ParseErrors, MessageUsageMessage) {
  // The usage shown belongs to the command whose flags were being parsed, so errors under `service
  // start` show this text and not the root's.
  const std::string startUsage = "Usage:\n  vup service start [flags]\n";
  // Some cases turn on number syntax. A leading 0 means octal, so "08" is invalid syntax, while
  // 9223372036854775808 is well formed but one above the largest signed 64-bit integer, hence out
  // of range. In the last case "--" ends the flags, so -b counts as a positional argument: a, -b
  // and c make three.
  ErrorCase cases[] = {
      {{"--bogus"}, "unknown flag: --bogus", kRootUsagePrefix, false},
      {{"--bogus=1", "-l"}, "unknown flag: --bogus", kRootUsagePrefix, false},
      {{"-x"}, "unknown shorthand flag: \"x\" in -x", kRootUsagePrefix, false},
      {{"-lx"}, "unknown shorthand flag: \"x\" in -lx", kRootUsagePrefix, false},
      {{"--list-limit"}, "flag needs an argument: --list-limit", kRootUsagePrefix, false},
      {{"-l", "-n"}, "flag needs an argument: \"n\" in -n", kRootUsagePrefix, false},
      {{"-n", "abc"},
       "invalid argument \"abc\" for \"-n, --list-limit\" flag: parsing \"abc\": invalid syntax",
       kRootUsagePrefix,
       false},
      {{"--limit=08"},
       "invalid argument \"08\" for \"--limit\" flag: parsing \"08\": invalid syntax",
       kRootUsagePrefix,
       false},
      {{"--limit", "9223372036854775808"},
       "invalid argument \"9223372036854775808\" for \"--limit\" flag: parsing \"9223372036854775808\": "
       "value out "
       "of range",
       kRootUsagePrefix,
       false},
      {{"--list=maybe"},
       "invalid argument \"maybe\" for \"-l, --list\" flag: parsing \"maybe\": invalid syntax",
       kRootUsagePrefix,
       false},
      {{"-s"}, "flag needs an argument: \"s\" in -s", kRootUsagePrefix, false},
      {{"service", "start", "-l"}, "unknown shorthand flag: \"l\" in -l", startUsage, false},
      {{"service", "stop", "--list"}, "unknown flag: --list", "Usage:\n  vup service stop [flags]\n", false},
      // The positional check comes after the initializer.
      {{"a", "b"}, "accepts at most 1 arg(s), received 2", kRootUsagePrefix, true},
      {{"-l", "a", "--", "-b", "c"}, "accepts at most 1 arg(s), received 3", kRootUsagePrefix, true},
  };
  for (const auto& c : cases) {
    Home home;
    auto r = home.vup(c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The message appears twice: after "Error: " ahead of the usage, and again alone as the last
    // line, after a blank one. The usage between them is checked only at its start.
    const std::string head = "Error: " + c.message + "\n" + c.usagePrefix;
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    const std::string tail = "\n\n" + c.message + "\n";
    // Stops here if the output is shorter than the tail: the subtraction below would wrap around
    // and substr would throw.
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    EXPECT_EQ(Exists(home.configFile()), c.configCreated);
  }
}

TEST(Flags, SpellingsAndIntegerPrefixes) {
  // Twelve entries are more than the limits from 1 to 10 tried below, so a limit that is ignored
  // shows up as 12 lines.
  Home home(HistoryText(NumberedEntries(12)));
  struct Case {
    std::vector<std::string> args;
    // Listed entries, one line each. Prefixes choose the base: 0x4 is 4, 0b101 is 5, 010 is octal
    // 8, and 1_0 is 10 with a digit separator. A limit of 0 falls back to the default of 20, which
    // is more than the 12 there are. --limit does not affect -l, and of two -n flags the last one
    // counts.
    int lines;
  } cases[] = {
      {{"-l", "-n", "3"}, 3},
      {{"-l", "-n3"}, 3},
      {{"-ln3"}, 3},
      {{"-l", "-n=3"}, 3},
      {{"--list", "--list-limit=3"}, 3},
      {{"-n", "0x4", "-l"}, 4},
      {{"-l", "-n", "0b101"}, 5},
      {{"-l", "-n", "010"}, 8},
      {{"-l", "-n", "0o7"}, 7},
      {{"-l", "-n", "1_0"}, 10},
      {{"--list=true", "-n", "2"}, 2},
      {{"-l", "-n", "0"}, 12},
      {{"-l", "-n", "-5"}, 12},
      {{"-l", "-n", "1000"}, 12},
      {{"-l", "--limit", "2"}, 12},
      {{"-n", "2", "-l", "-n", "1"}, 1},
  };
  for (const auto& c : cases) {
    auto r = home.vup(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), c.lines) << c.args[0] << " " << c.args[1];
  }
}

TEST(Listing, LineFormat) {
  // Mixed zone offsets: the order is by instant, each time shown in its own offset.
  std::vector<HistoryEntry> entries = {
      {"3fa9", "hello\\tworld", "2024-03-07T09:05:00+01:00"},
      {"0b1c", std::string(61, 'x'), "2024-03-07T08:06:00-02:00"},  // 10:06Z, the newest
      {"77aa", std::string(60, 'y'), "2024-03-07T08:00:00Z"},
      {"a0a0", "a\\r\\nb", "2024-03-06T23:59:59+00:00"},
      {"e0e0", "caf\xc3\xa9\xe2\x82\xac", "2024-12-31T23:00:00+05:30"},
  };
  Home home(HistoryText(entries));
  auto r = home.vup({"-l"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The preview holds 60 bytes: 61 x's lose one and gain "...", while exactly 60 y's stay whole
  // without dots. A carriage return and a line feed become one space each, so "a\r\nb" shows two.
  EXPECT_EQ(r.out,
            " 1. [e0e0] 12/31 23:00  caf\xc3\xa9\xe2\x82\xac\n"
            " 2. [0b1c] 03/07 08:06  " +
                std::string(60, 'x') +
                "...\n"
                " 3. [3fa9] 03/07 09:05  hello world\n"
                " 4. [77aa] 03/07 08:00  " +
                std::string(60, 'y') +
                "\n"
                " 5. [a0a0] 03/06 23:59  a  b\n");
}

TEST(Listing, CutKeepsWholeCharactersAndComesBeforeTheReplacement) {
  // 59 bytes, then a 2-byte character straddling byte 60 (left out whole),
  // then a tab past it.
  std::string value = std::string(59, 'a') + "\xc3\xa9\\tz";
  // The value decodes to 63 bytes. Cutting at 60 would split the two-byte character, so the
  // preview ends at 59, and the dots still follow.
  Home home(HistoryText({{"0001", value, "2024-03-07T09:05:00Z"}}));
  auto r = home.vup({"-l"});
  EXPECT_EQ(r.out, " 1. [0001] 03/07 09:05  " + std::string(59, 'a') + "...\n");
}

TEST(Listing, NumberPadding) {
  Home home(HistoryText(NumberedEntries(101)));
  // The limit is given because the default of 20 would end the list long before the three-digit
  // numbers.
  auto r = home.vup({"-l", "-n", "101"});
  std::vector<std::string> lines;
  // Splits at line feeds and drops them. Text after the last line feed would not be collected.
  for (size_t i = 0, j; (j = r.out.find('\n', i)) != std::string::npos; i = j + 1)
    lines.push_back(r.out.substr(i, j - i));
  ASSERT_EQ(lines.size(), 101u);
  // Numbers are padded to two places and simply grow wider from 100 on. IDs count in hexadecimal,
  // so the newest of 101 entries is 0065 (6 * 16 + 5).
  EXPECT_EQ(lines[0].substr(0, 14), " 1. [0065] 03/");
  EXPECT_EQ(lines[8].substr(0, 4), " 9. ");
  EXPECT_EQ(lines[9].substr(0, 4), "10. ");
  EXPECT_EQ(lines[98].substr(0, 4), "99. ");
  EXPECT_EQ(lines[99].substr(0, 5), "100. ");
  EXPECT_EQ(lines[100], "101. [0001] 03/07 09:01  entry 1");
}

TEST(Listing, DefaultLimitFromTheConfiguration) {
  Home home(HistoryText(NumberedEntries(30)), R"({"defaultLimit": 4})");
  EXPECT_EQ(home.vup({"-l"}).out.size(), home.vup({"-l", "-n", "4"}).out.size());
  auto zero = home.vup({"-l", "-n", "0"}).out;
  EXPECT_EQ(std::count(zero.begin(), zero.end(), '\n'), 4);
  Home unlimited(HistoryText(NumberedEntries(30)), R"({"defaultLimit": 0})");
  auto all = unlimited.vup({"-l"}).out;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 30);
  Home twenty(HistoryText(NumberedEntries(30)));
  auto byDefault = twenty.vup({"-l"}).out;
  EXPECT_EQ(std::count(byDefault.begin(), byDefault.end(), '\n'), 20);
}

TEST(Listing, EmptyOrMissingHistory) {
  Home missing;
  auto r = missing.vup({"-l"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No clipboard entries found\n");
  EXPECT_FALSE(Exists(missing.db()));
  // A file of nothing but blank lines counts as an empty history, not as a broken one.
  Home empty("\n\n");
  EXPECT_EQ(empty.vup({"-l"}).out, "No clipboard entries found\n");
  // The interactive listing says the same without opening the browser.
  auto interactive = missing.vup({});
  EXPECT_EQ(interactive.status, 0);
  EXPECT_EQ(interactive.out, "No clipboard entries found\n");
}

TEST(Listing, UnreadableHistoryIsFatal) {
  Home home;
  // Unlike a history that does not exist, which lists as empty, a path that exists but cannot be
  // read as a file must stop the actions below. The empty argument list stands for the interactive
  // listing.
  std::filesystem::create_directories(home.db());  // a directory in the way
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-l"}, {"-d", "0001"}, {"-s", "x"}, {"0001"}, {}}) {
    auto r = home.vup(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error loading database: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(Service, ExtraWordsAreIgnored) {
  Home home;
  // The root command rejects a second positional argument; this subcommand accepts extra words and
  // must print the same as without them. The exit status is left unchecked.
  auto r = home.vup({"service", "status", "extra", "words"});
  EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, home.vup({"service", "status"}).out);
}

// `vup init` without a shell it has a snippet for is a mistake in a start-up
// file: an error on standard error with status 1, never help text that an
// `eval` would run.
TEST(Init, AnUnknownOrMissingShellIsAnError) {
  // The last case passes a real escape character. It must come back spelled out as \x1b inside the
  // quotes, so the message shows what was typed without sending the control itself to the
  // terminal.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"init", "tcsh"},
       "Error: vup init has no snippet for \"tcsh\": the shells are bash, zsh and fish (vup init "
       "bash|zsh|fish)\n"},
      {{"init"},
       "Error: vup init needs the name of a shell: the shells are bash, zsh and fish (vup init "
       "bash|zsh|fish)\n"},
      {{"init", "\x1b[2J"},
       "Error: vup init has no snippet for \"\\x1b[2J\": the shells are bash, zsh and fish "
       "(vup init bash|zsh|fish)\n"},
  };
  for (const auto& c : cases) {
    Home home;
    auto r = home.vup(c.args);
    EXPECT_EQ(r.status, 1) << c.args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  Home home;
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    auto r = home.vup({"init", shell});
    EXPECT_EQ(r.status, 0) << shell;
    // This name occurs in the snippets of all three shells, so finding it shows that a snippet was
    // printed, without fixing the rest of its text.
    EXPECT_NE(r.out.find("__vup_pick"), std::string::npos) << shell;
  }
  EXPECT_EQ(home.vup({"init", "--help"}).status, 0) << "help is still help";
}

}  // namespace
}  // namespace vup::testing
