// The command layer: the command tree, the process-wide settings it fills in
// before an action runs, and the root command's actions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/clipboard.hpp"
#include "cmd/command.hpp"
#include "cmd/session.hpp"
#include "config/config.hpp"
#include "database/database.hpp"

namespace vup::cmd {

inline constexpr const char* Version = "0.1.0";

// Set once by the configuration initializer before any action runs; read-only
// afterwards.
extern config::Config cfg;

// Flag variables, written by the parser before the action runs.
extern bool versionFlag;
extern bool listFlag;
extern int64_t listLimitFlag;
extern int64_t limitFlag;
extern std::string searchFlag;
// Every -d/--delete value in the order given.
extern std::vector<std::string> deleteFlag;
extern std::string printFlag;
extern bool clearFlag;
extern bool yesFlag;
extern bool foregroundFlag;
// The listing for programs ("tsv", "json"; empty: the plain list).
extern std::string formatFlag;
// -a/--all: the listings and the search show the whole history.
extern bool allFlag;
// --pick: the list is drawn on the terminal and the entry picked is printed.
extern bool pickFlag;
extern std::vector<std::string> pinFlag;    // --pin, each value
extern std::vector<std::string> unpinFlag;  // --unpin, each value
// --copy SOURCE ("-": standard input) and --osc52 (copy through the
// terminal's clipboard).
extern std::string copyFlag;
extern bool osc52Flag;

// The command objects, built at start-up (command tree as data in root.cpp).
extern Command rootCmd;
extern Command serviceCmd;
extern Command serviceStartCmd;
extern Command serviceStopCmd;
extern Command serviceStatusCmd;

// Runs one invocation; returns the exit status (0), or ends the process with
// status 1 itself on a fatal error.
int Execute(int argc, char** argv);

// Loads the history file named by cfg with `options`; on failure prints
// "Error loading database: %v" and ends the process with status 1.
std::unique_ptr<database::Database> loadDatabase(const database::LoadOptions& options = StoreOptions());

// The configuration initializer: Load into cfg, or "Error loading config: %v"
// and status 1.
void initConfig();

// The plain numbered listing: " 1. [3fa9] 03/07 09:05  hello world".
void listEntriesNonInteractive(int64_t limit);
void printEntries(const std::vector<database::EntryRef>& entries);
// Line feed, carriage return and tab each become one space; every other
// control character (text::ShowControls) becomes "?".
std::string cleanForDisplay(std::string s);
// Spaces in front until `s` is `width` bytes long.
std::string padLeft(std::string s, int64_t width);

// The entry commands. Each returns normally on success or ends the process
// with status 1 after printing one error line.
void deleteEntry(const Session& session, const std::string& id);
// Deletes every ID in one rewrite; "-" stands for the IDs read from standard
// input (ids.cpp). One "Deleted entry: X" line per ID found, in order; any ID
// not found, or input line without one, makes the status 1.
void deleteEntries(const Session& session, const std::vector<std::string>& ids);
// The IDs of `args` with each "-" replaced by the IDs read from standard
// input: one a line, its first field (up to a tab or a space), with or
// without the plain list's brackets, a numbered plain-list line too. A line
// that holds no ID is reported on standard error and sets `bad`; an input
// without any ID prints "No IDs on standard input" and ends with status 1.
std::vector<std::string> expandIDs(const std::vector<std::string>& args, bool& bad);
// The ID that one line of a listing names, or "" when it holds none.
std::string idOfLine(std::string_view line);
// Pins (or unpins) every ID in one rewrite; "-" stands for the IDs read
// from standard input. One "Pinned entry: X" ("Unpinned entry: X") line per
// ID found, in order; an ID not found is reported ("Entry not found: X")
// and makes the status 1, the others are still changed.
void pinEntries(const Session& session, const std::vector<std::string>& ids, bool pin);
// The deletions of these commands, the list's included, reach the other
// machines through the session.
void searchEntries(const Session& session, const std::string& query);
void copyEntryToClipboard(const std::string& id);
void listEntriesInteractive(const Session& session, int64_t limit);
void copyToClipboard(const database::EntryRef& entry);
// `vup --copy -` (copy_input.cpp): standard input, byte for byte, onto the
// clipboard, then into the history as the monitor records a copy (its size
// limits, the pause, the dedupe rule, pins, sync), and "Copied to
// clipboard: preview". An empty input or one over the limit is an error and
// nothing is copied or recorded; so is a failed write.
void copyFromInput(const Session& session, const std::string& source);
// "Copied to clipboard: preview\n", or for the terminal's clipboard "Sent
// to the terminal's clipboard (OSC 52): preview\n", for a text `backend`
// has just written.
std::string copyConfirmation(const clipboard::Clipboard& backend, const std::string& value);
// The entry's value on standard output with nothing added; "Entry not found"
// and status 1 when it is absent.
void printEntry(const std::string& id);
// `vup -p -`: the values of the IDs read from standard input, one after the
// other with a line feed between two; an ID not found is reported and makes
// the status 1.
void printEntriesFromInput();
// The listing of `entries` in formatFlag's form (tsv or json).
// One entry as --format asks (a line of ID, tab and preview, or the stored
// JSON line), appended to `out`.
void appendFormatted(std::string& out, const database::Entry& e);
void printFormatted(const std::vector<database::EntryRef>& entries);
// Empties the history after a [y/N] question on a terminal, or at once with
// --yes; refuses (status 1) with neither.
void clearHistory(const Session& session);

// Adds the hidden `__complete` command (complete.cpp) that the completion
// scripts ask for entry IDs and command names.
void AddCompleteCommand(Command& root);
// Adds `init bash|zsh|fish`, the shell snippets that bind the picker to a key.
void AddInitCommand(Command& root);
// Adds the hidden `__widget bash|zsh|fish` (widget.cpp): the picker the
// snippets of `vup init` run.
void AddWidgetCommand(Command& root);
// `message` as the picker writes it: under a widget, on a line of its own.
std::string WidgetMessage(const Session& session, const std::string& message);
// The text picked as the widget inserts it (for fish, FishInsertable).
std::string WidgetText(const Session& session, const std::string& value);
// `s` with every control character other than tab and line feed (and every
// byte that is no UTF-8) in fish's notation: \e, \xHH, \uHHHH.
std::string FishInsertable(std::string_view s);
// The snippet for `shell`, or "" for a shell it does not know.
std::string InitScript(const std::string& shell);
// One line of at most 50 bytes without control characters, for a shell to
// show beside an ID.
std::string completionPreview(std::string_view value);

}  // namespace vup::cmd
