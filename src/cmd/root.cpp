// The command tree, the configuration initializer, the root dispatch and the
// plain listing.
#include "cmd/root.hpp"

#include "cmd/service.hpp"
#include "os/output.hpp"
#include "text/text.hpp"
#include "text/time.hpp"

namespace vup::cmd {

// Holds only default values until initConfig assigns it; loadDatabase and the limit fallbacks in
// rootAction read it, so neither may run earlier.
config::Config cfg;

bool versionFlag = false;
bool listFlag = false;
int64_t listLimitFlag = 0;
int64_t limitFlag = 0;
std::string searchFlag;
std::string deleteFlag;
bool foregroundFlag = false;

namespace {

// The tests run in order of precedence and the first match ends the call, so `vup -v -l` prints
// the version and lists nothing. A string flag counts as given only when it is not empty: `-s ""`
// falls through to the later cases.
void rootAction(Command&, const std::vector<std::string>& args) {
  if (versionFlag) {
    sayOut(std::string(Version) + "\n");
    return;
  }
  if (!deleteFlag.empty()) {
    deleteEntry(deleteFlag);
    return;
  }
  if (!printFlag.empty()) {
    printEntry(printFlag);
    return;
  }
  if (clearFlag) {
    clearHistory();
    return;
  }
  if (!searchFlag.empty()) {
    searchEntries(searchFlag);
    return;
  }
  // Tested before the list flag, so `vup -l 3fa9` copies that entry instead of listing.
  if (args.size() == 1) {
    copyEntryToClipboard(args[0]);
    return;
  }
  if (listFlag) {
    // Zero, the flag's default, and negative numbers both mean "not set" here: with -n 0 or -n -5
    // the configured limit applies.
    listEntriesNonInteractive(listLimitFlag > 0 ? listLimitFlag : cfg.DefaultLimit);
    return;
  }
  listEntriesInteractive(limitFlag > 0 ? limitFlag : cfg.DefaultLimit);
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
Command servicePauseCmd("pause", "Pause recording in the running daemon", "",
                        [](Command&, const std::vector<std::string>&) { pauseAction(); });
Command serviceResumeCmd("resume", "Resume recording in the running daemon", "",
                         [](Command&, const std::vector<std::string>&) { resumeAction(); });

void initConfig() {
  auto c = config::Load();
  if (!c) fatal("Error loading config: " + c.error().Text() + "\n");
  cfg = *c;
}

// The caller becomes the sole owner of the store. The pointer has to be moved out of the result
// because a unique_ptr cannot be copied.
std::unique_ptr<database::Database> loadDatabase() {
  auto db = database::Database::Load(cfg.DBPath());
  if (!db) fatal("Error loading database: " + db.error().Text() + "\n");
  return std::move(*db);
}

// Whitespace is replaced first, because ShowControls would turn those three characters into "?" as
// well. "a", tab, "b", byte 0x01 comes out as "a b?".
std::string cleanForDisplay(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return text::ShowControls(s);
}

std::string padLeft(std::string s, int64_t width) {
  // The sign is tested before the cast, since a negative width converted to size_t would become a
  // huge count. "7" at width 2 becomes " 7", while "100" is already longer and stays as it is.
  if (width > 0 && s.size() < static_cast<size_t>(width))
    s.insert(0, static_cast<size_t>(width) - s.size(), ' ');
  return s;
}

namespace {

// One numbered line of a listing.
void appendEntryLine(std::string& out, size_t number, const database::Entry& e) {
  // The preview is cut before it is cleaned, so cleaning handles a short piece and not a whole,
  // possibly very large, value.
  std::string preview = text::PreviewHead(e.Value, 60);
  out += padLeft(std::to_string(number), 2) + ". [" + e.ID + "] " + text::FormatShort(e.DateTime) + "  " +
         cleanForDisplay(std::move(preview)) + "\n";
}

}  // namespace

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
  // Lives outside the callback so that numbering runs on from one output piece to the next.
  size_t number = 0;
  auto listed = db->ForEachNewest(limit, [&](const database::Entry& e) {
    appendEntryLine(out, ++number, e);
    if (out.size() >= (1 << 16)) {
      sayOut(out);
      out.clear();
    }
    return true;
  });
  // Written before the error check because fatal ends the process: lines gathered before a failed
  // read would otherwise be lost.
  if (!out.empty()) sayOut(out);
  if (!listed) fatal("Error loading database: " + listed.error().Text() + "\n");
  // The count may be read only after the failure check above. An empty history is not an error, so
  // the status stays 0.
  if (*listed == 0) sayOut("No clipboard entries found\n");
}

int Execute(int argc, char** argv) {
  // Start-up: the positional check of the root, the root's flags, the tree.
  rootCmd.MaxArgs = 1;
  // The parser gets the addresses of these variables, which are globals and so outlive the parse.
  // A 0 in place of the letter leaves a flag with its long name only.
  rootCmd.BoolVarP(&versionFlag, "version", 'v', false, "Print version");
  rootCmd.BoolVarP(&listFlag, "list", 'l', false, "Non-interactive list output");
  rootCmd.Int64VarP(&listLimitFlag, "list-limit", 'n', 0, "Limit for non-interactive list (use with -l)");
  rootCmd.Int64VarP(&limitFlag, "limit", 0, 0, "Limit for interactive list");
  rootCmd.StringVarP(&searchFlag, "search", 's', "", "Search clipboard entries");
  rootCmd.StringVarP(&deleteFlag, "delete", 'd', "", "Delete entry by ID");
  rootCmd.StringVarP(&printFlag, "print", 'p', "", "Print entry by ID to standard output");
  rootCmd.BoolVarP(&clearFlag, "clear", 0, false, "Remove every entry from the history");
  rootCmd.BoolVarP(&yesFlag, "yes", 0, false, "Clear without asking (use with --clear)");
  rootCmd.AddCommand(&serviceCmd);
  serviceCmd.AddCommand(&serviceStartCmd);
  serviceCmd.AddCommand(&serviceStopCmd);
  serviceCmd.AddCommand(&serviceStatusCmd);
  serviceCmd.AddCommand(&servicePauseCmd);
  serviceCmd.AddCommand(&serviceResumeCmd);
  serviceStartCmd.BoolVarP(&foregroundFlag, "foreground", 'f', false,
                           "Run in foreground instead of daemonizing");
  AddDefaultCommands(rootCmd);
  AddCompleteCommand(rootCmd);

  // Skips the program name: argc 3 yields two arguments. With argc 0 the start must stay at argv,
  // or the range would begin past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Calls the overload that takes the command tree, not this function again. initConfig is handed
  // over uncalled, so the configuration is not loaded while the tree is being built.
  return Execute(rootCmd, args, initConfig);
}

}  // namespace vup::cmd
