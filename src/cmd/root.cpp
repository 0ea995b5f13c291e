// The command tree, the configuration initializer, the root dispatch and the
// plain listing.
#include "cmd/root.hpp"

#include "cmd/doctor.hpp"
#include "cmd/service.hpp"
#include "os/output.hpp"
#include "text/text.hpp"
#include "text/time.hpp"

namespace vup::cmd {

// Command line values land in the variables below, which the other command code reads as shared
// state. Execute binds each flag to its variable, links the commands into one tree and hands over
// to the three-argument Execute together with initConfig, which fills cfg. rootAction then picks
// one job by testing the flags in a fixed order. The listings build their text in one string and
// write it out whenever it reaches 64 KiB, so output starts before a long history has been walked.
config::Config cfg;

bool versionFlag = false;
bool listFlag = false;
// Zero stands for "not given" in both limits: the dispatch takes only a positive number and
// otherwise falls back to cfg.DefaultLimit.
int64_t listLimitFlag = 0;
int64_t limitFlag = 0;
std::string searchFlag;
std::vector<std::string> deleteFlag;
bool foregroundFlag = false;
std::string formatFlag;
bool allFlag = false;
bool pickFlag = false;
std::vector<std::string> pinFlag;
std::vector<std::string> unpinFlag;
std::string copyFlag;
bool osc52Flag = false;

namespace {

// The first matching case wins and returns, so the order of the tests is the precedence between
// flags: --copy together with -d copies and deletes nothing. An empty string counts as a flag not
// given, so -s "" falls through to the cases below. The interactive list is what remains when
// nothing else matched.
void rootAction(Command&, const std::vector<std::string>& args) {
  if (versionFlag) {
    sayOut(std::string(Version) + "\n");
    return;
  }
  const Session session = NewSession(cfg, config::ConfigDir());
  if (!copyFlag.empty()) {
    copyFromInput(session, copyFlag);
    return;
  }
  if (!deleteFlag.empty()) {
    std::vector<std::string> ids = deleteFlag;
    // A positional argument left beside -d is one more ID: -d a with b left over gives {a, b}.
    if (args.size() == 1) ids.push_back(args[0]);
    // Only deleteEntries expands "-" into the IDs on standard input, so a lone "-" must not take
    // the single-ID path, which would look it up as an ID.
    if (ids.size() == 1 && ids[0] != "-") {
      deleteEntry(session, ids[0]);
    } else {
      deleteEntries(session, ids);
    }
    return;
  }
  // Only "-" is settled here, ahead of the pins. A -p with a real ID is tested after them, so -p a
  // --pin b pins b and prints no value.
  if (printFlag == "-") {
    printEntriesFromInput();
    return;
  }
  if (!pinFlag.empty() || !unpinFlag.empty()) {
    std::vector<std::string> ids = pinFlag.empty() ? unpinFlag : pinFlag;
    // Refused before the store is loaded, so neither list has been applied when the message
    // appears.
    if (!pinFlag.empty() && !unpinFlag.empty()) fatal("Give --pin or --unpin, not both\n");
    if (args.size() == 1) ids.push_back(args[0]);
    pinEntries(session, ids, !pinFlag.empty());
    return;
  }
  if (!printFlag.empty()) {
    printEntry(printFlag);
    return;
  }
  if (clearFlag) {
    clearHistory(session);
    return;
  }
  if (!searchFlag.empty()) {
    searchEntries(session, searchFlag);
    return;
  }
  if (args.size() == 1) {
    copyEntryToClipboard(args[0]);
    return;
  }
  // --format alone is enough to leave the interactive list, without -l.
  if (listFlag || !formatFlag.empty()) {
    // Zero means no limit, so --all beats -n, and -n beats the configured default: -l -n 5 asks
    // for 5, -l -a -n 5 for everything.
    listEntriesNonInteractive(allFlag ? 0 : listLimitFlag > 0 ? listLimitFlag : cfg.DefaultLimit);
    return;
  }
  listEntriesInteractive(session, allFlag ? 0 : limitFlag > 0 ? limitFlag : cfg.DefaultLimit);
}

}  // namespace

Command rootCmd("vup [id]", "A clipboard history manager for Linux",
                "vup is a clipboard history manager that monitors clipboard changes\n"
                "and provides quick access to your clipboard history.",
                rootAction);
Command serviceCmd("service", "Service management commands",
                   "Commands for managing the clipboard monitoring service.");
Command serviceStartCmd("start", "Start the clipboard monitor",
                        "Start the clipboard monitoring service as a background daemon.\n"
                        "The service monitors clipboard changes and stores them in the database.\n\n"
                        "Use --foreground to run in foreground instead of daemonizing.\n"
                        "Use 'vup service stop' to stop the daemon.",
                        [](Command&, const std::vector<std::string>&) { startAction(); });
Command serviceStopCmd("stop", "Stop the clipboard monitor daemon", "",
                       [](Command&, const std::vector<std::string>&) { stopAction(); });
Command serviceStatusCmd("status", "Check if the clipboard monitor is running", "",
                         [](Command&, const std::vector<std::string>&) { statusAction(); });
Command serviceRestartCmd("restart", "Stop the clipboard monitor daemon, then start it", "",
                          [](Command&, const std::vector<std::string>&) { restartAction(); });
// Given("for") tells --for "" from no --for at all. pauseForFlag is empty in both cases, and
// pauseAction must reject the first and pause without an end for the second.
Command servicePauseCmd("pause", "Pause recording until resumed",
                        "Pause recording until 'vup service resume': every monitor of this history\n"
                        "(the daemon, --foreground, the systemd unit) records nothing meanwhile,\n"
                        "also one started later.\n\n"
                        "Use --for to resume by itself after a while (30s, 90m, 12h, 30d),\n"
                        "--next to leave out only the next text copied.",
                        [](Command& c, const std::vector<std::string>&) { pauseAction(c.Given("for")); });
Command serviceResumeCmd("resume", "Resume recording", "",
                         [](Command&, const std::vector<std::string>&) { resumeAction(); });

void initConfig() {
  auto c = config::Load();
  if (!c) fatal("Error loading config: " + text::ShowError(c.error()) + "\n");
  cfg = *c;
}

std::unique_ptr<database::Database> loadDatabase(const database::LoadOptions& options) {
  return LoadStore(cfg, options);
}

// Line feeds and tabs must go because a listing is one entry a line and the tsv form separates its
// columns with a tab: "a\tb\nc" becomes "a b c".
std::string cleanForDisplay(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return text::ShowControls(s);
}

// Counts bytes and never shortens: with width 2, "7" becomes " 7" and "100" stays as it is. The
// width > 0 test comes first because a negative width cast to size_t would be huge.
std::string padLeft(std::string s, int64_t width) {
  if (width > 0 && s.size() < static_cast<size_t>(width))
    s.insert(0, static_cast<size_t>(width) - s.size(), ' ');
  return s;
}

namespace {

// One numbered line of a listing.
void appendEntryLine(std::string& out, size_t number, const database::Entry& e) {
  // The value is cut to its head before it is cleaned, so a long value is not scanned whole.
  // idField in ids.cpp reads this line back when a listing is piped into -d - or -p -: number,
  // dot, space and opening bracket have to keep their order.
  std::string preview = text::PreviewHead(e.Value, 60);
  // A pinned entry is marked between its time and its preview.
  out += padLeft(std::to_string(number), 2) + ". [" + text::ShowControls(e.ID) + "] " +
         text::FormatShort(e.DateTime) + (e.Pinned ? " * " : "  ") + cleanForDisplay(std::move(preview)) +
         "\n";
}

}  // namespace

// Numbers follow the order given, starting at 1; the caller has already applied any limit.
void printEntries(const std::vector<database::EntryRef>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    appendEntryLine(out, i + 1, *entries[i]);
    // Long listings go out in pieces, each one write of whole lines.
    if (out.size() >= (1 << 16)) {
      sayOut(out);
      out.clear();
    }
  }
  if (!out.empty()) sayOut(out);
}

void listEntriesNonInteractive(int64_t limit) {
  auto db = loadDatabase();
  // One value at a time: a long listing holds no more than its output piece.
  std::string out;
  size_t number = 0;
  auto listed = db->ForEachNewest(limit, [&](const database::Entry& e) {
    if (formatFlag.empty()) {
      appendEntryLine(out, ++number, e);
    } else {
      appendFormatted(out, e);  // nothing at all for an empty history
      ++number;
    }
    // Tested after a complete entry, so a piece ends on an entry's end and may exceed 65536 bytes
    // by most of that entry, which in json carries its whole value.
    if (out.size() >= (1 << 16)) {
      sayOut(out);
      out.clear();
    }
    return true;
  });
  // The rest is written before the error test, so entries read ahead of a failure still appear
  // above its message.
  if (!out.empty()) sayOut(out);
  if (!listed) fatal("Error loading database: " + text::ShowError(listed.error()) + "\n");
  // A program reading tsv or json would take this sentence for an entry, so only the plain form
  // prints it.
  if (*listed == 0 && formatFlag.empty()) sayOut("No clipboard entries found\n");
}

int Execute(int argc, char** argv) {
  // Start-up: the positional check of the root, the root's flags, the tree.
  rootCmd.MaxArgs = 1;
  rootCmd.BoolVarP(&versionFlag, "version", 'v', false, "Print version");
  rootCmd.BoolVarP(&listFlag, "list", 'l', false, "Non-interactive list output");
  rootCmd.Int64VarP(&listLimitFlag, "list-limit", 'n', 0, "Limit for non-interactive list (use with -l)");
  rootCmd.Int64VarP(&limitFlag, "limit", 0, 0, "Limit for interactive list");
  rootCmd.StringVarP(&searchFlag, "search", 's', "", "Search clipboard entries");
  rootCmd.StringsVarP(&deleteFlag, "delete", 'd', "Delete entry by ID");
  rootCmd.StringVarP(&printFlag, "print", 'p', "", "Print entry by ID to standard output");
  rootCmd.StringVarP(&formatFlag, "format", 0, "", "List for programs: tsv or json");
  // appendFormatted writes tsv for whatever is not "json", so a new format needs a case there as
  // well as a name here.
  rootCmd.Choices("format", {"tsv", "json"});
  rootCmd.BoolVarP(&allFlag, "all", 'a', false, "List or search the whole history");
  rootCmd.BoolVarP(&pickFlag, "pick", 0, false, "Print the entry picked in the list instead of copying it");
  rootCmd.BoolVarP(&clearFlag, "clear", 0, false, "Remove every entry from the history");
  rootCmd.BoolVarP(&yesFlag, "yes", 0, false, "Clear without asking (use with --clear)");
  rootCmd.StringsVarP(&pinFlag, "pin", 0, "Pin entries by ID (- reads IDs from standard input)");
  rootCmd.StringsVarP(&unpinFlag, "unpin", 0, "Unpin entries by ID (- reads IDs from standard input)");
  rootCmd.StringVarP(&copyFlag, "copy", 0, "", "Copy standard input (-) to the clipboard and the history");
  rootCmd.BoolVarP(&osc52Flag, "osc52", 0, false, "Copy through the terminal's clipboard (OSC 52)");
  rootCmd.AddCommand(&serviceCmd);
  serviceCmd.AddCommand(&serviceStartCmd);
  serviceCmd.AddCommand(&serviceStopCmd);
  serviceCmd.AddCommand(&serviceStatusCmd);
  serviceCmd.AddCommand(&serviceRestartCmd);
  serviceCmd.AddCommand(&servicePauseCmd);
  serviceCmd.AddCommand(&serviceResumeCmd);
  serviceStartCmd.BoolVarP(&foregroundFlag, "foreground", 'f', false,
                           "Run in foreground instead of daemonizing");
  servicePauseCmd.StringVarP(&pauseForFlag, "for", 0, "",
                             "Resume by itself after this long (30s, 90m, 12h, 30d)");
  servicePauseCmd.BoolVarP(&pauseNextFlag, "next", 0, false, "Leave out only the next text copied");
  AddDefaultCommands(rootCmd);
  AddCompleteCommand(rootCmd);
  AddInitCommand(rootCmd);
  AddWidgetCommand(rootCmd);
  AddDoctorCommand(rootCmd);
  rootCmd.Epilog =
      "\nIDs: -d takes several (-d A B, -d A -d B); \"-\" as the ID of -d or -p reads\n"
      "them from standard input, one a line (the first field of a listing's line).\n"
      "\nKeys in the list:\n"
      "  j/k, up/down    move          g/G, home/end   first/last\n"
      "  pgup/pgdown     a page        /               filter (esc clears it)\n"
      "  p               show/hide the whole text of the entry\n"
      "  ?               show/hide every key\n"
      "  enter           copy it (with --pick: print it)\n"
      "  d               delete it (a pinned one asks first)\n"
      "  u               undo the last deletion\n"
      "  q, esc, ctrl+c  quit\n"
      "With --pick, typing filters from the first key; up/down, ctrl+j/k move.\n";

  // Skips the program name; with argc 0 the range is empty instead of starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return Execute(rootCmd, args, initConfig);
}

}  // namespace vup::cmd
