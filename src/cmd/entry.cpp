// The entry commands of the root: copy by ID, delete by ID, search, the
// interactive listing, and copying the browser's choice.
#include <unistd.h>

#include <cerrno>

#include "clipboard/clipboard.hpp"
#include "cmd/root.hpp"
#include "os/output.hpp"
#include "search/search.hpp"
#include "text/text.hpp"
#include "tui/run.hpp"

namespace vup::cmd {
namespace {

int64_t effectiveLimit() { return allFlag ? 0 : limitFlag > 0 ? limitFlag : cfg.DefaultLimit; }

// Shows `entries` in the browser and copies the one picked, if any. With
// --pick the list is drawn on the terminal, the value picked goes to standard
// output as it is, and leaving without a pick ends with status 130. The store
// is let go before the copy: the process that serves it keeps the value and
// nothing else.
void browse(const Session& session, std::vector<database::EntryRef> entries,
            std::unique_ptr<database::Database> db, std::string title, int64_t limit) {
  if (pickFlag) {
    auto chosen = tui::Pick(std::move(entries), db.get(), std::move(title), limit);
    if (!chosen) {
      std::string message = "Error running TUI: " + text::ShowError(chosen.error()) + "\n";
      // No controlling terminal (ENXIO), or no /dev/tty at all: a program
      // asked, and programs have a listing of their own.
      const int code = chosen.error().Code();
      if (code == ENXIO || code == ENOENT) {
        message += "vup --pick draws the list on a terminal; for a program, list with: vup -l --format tsv\n";
      }
      fatal(WidgetMessage(session, message));
    }
    if (!*chosen) ::_exit(130);
    sayOut(WidgetText(session, (*chosen)->Value));
    return;
  }
  auto chosen = tui::Run(std::move(entries), db.get(), std::move(title), limit, session.OnDeleted(),
                         session.ListUndo());
  db.reset();
  if (!chosen) fatal("Error running TUI: " + text::ShowError(chosen.error()) + "\n");
  if (*chosen) copyToClipboard(*chosen);
}

// "Nothing to show": a result on standard output, or, when a pick's output
// is the picked text, a message on standard error and status 1.
void nothingToShow(const Session& session, const std::string& message) {
  if (pickFlag) fatal(WidgetMessage(session, message));
  sayOut(message);
}

}  // namespace

std::string copyConfirmation(const clipboard::Clipboard& backend, const std::string& value) {
  const std::string preview = cleanForDisplay(text::PreviewHead(value, 50));
  const std::string how = backend.Delivery();
  if (how.empty()) return "Copied to clipboard: " + preview + "\n";
  return "Sent to the terminal's clipboard (" + how + "): " + preview + "\n";
}

void copyToClipboard(const database::EntryRef& entry) {
  auto cb = clipboard::NewForCopy(cfg.Clipboard == "osc52" || osc52Flag);
  if (!cb) fatal("Error initializing clipboard: " + text::ShowError(cb.error()) + "\n");
  if (auto st = (*cb)->Write(entry->Value); !st)
    fatal("Error writing to clipboard: " + text::ShowError(st.error()) + "\n");
  sayOut(copyConfirmation(**cb, entry->Value));
}

void copyEntryToClipboard(const std::string& id) {
  auto db = loadDatabase(ForID(id));
  auto entry = db->Get(id);
  if (!entry) fatal("Entry not found: " + text::ShowControls(id) + "\n");
  // The process that serves the copy keeps the value, not the store.
  db.reset();
  copyToClipboard(*entry);
}

void deleteEntry(const Session& session, const std::string& id) {
  auto db = session.LoadStore();
  auto shown = db->Get(id);
  if (auto st = db->Delete(id); !st) fatal("Error deleting entry: " + text::ShowError(st.error()) + "\n");
  sayOut("Deleted entry: " + text::ShowControls(id) + "\n");
  if (shown) session.Deleted({**shown});
}

void deleteEntries(const Session& session, const std::vector<std::string>& given) {
  bool bad = false;
  const auto ids = expandIDs(given, bad);
  auto db = session.LoadStore();
  // The synced identities of what goes, for the other devices.
  std::vector<database::Entry> synced;
  for (const auto& id : ids) {
    if (auto e = db->Get(id); e && !(*e)->Sync.empty()) synced.push_back(**e);
  }
  auto found = db->DeleteIDs(ids);
  if (!found) fatal("Error deleting entry: " + text::ShowError(found.error()) + "\n");
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string shown = text::ShowControls(ids[i]);
    if ((*found)[i]) {
      sayOut("Deleted entry: " + shown + "\n");
    } else {
      sayErr("Error deleting entry: " + database::ErrNotFound.Text() + ": " + shown + "\n");
      bad = true;
    }
  }
  std::erase_if(synced, [&](const database::Entry& e) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if ((*found)[i] && ids[i] == e.ID) return false;
    }
    return true;
  });
  session.Deleted(synced);
  if (bad) ::_exit(1);
}

void searchEntries(const Session& session, const std::string& query) {
  // The search runs in the store's one reading of the file.
  auto loaded =
      search::LoadAndSearch(session.cfg.DBPath(), query, search::Options{effectiveLimit()}, StoreOptions());
  if (!loaded) fatal("Error loading database: " + text::ShowError(loaded.error()) + "\n");
  auto db = std::move(loaded->db);
  auto results = std::move(loaded->results);
  std::vector<database::EntryRef> entries;
  entries.reserve(results.size());
  for (auto& r : results) entries.push_back(r.Entry);
  if (!formatFlag.empty()) {
    printFormatted(entries);  // nothing at all when nothing matches
    return;
  }
  if (results.empty()) {
    nothingToShow(session, "No results found for '" + text::ShowControls(query) + "'\n");
    return;
  }
  if (listFlag) {
    printEntries(entries);
    return;
  }
  std::string title = "Search results for '" + query + "' (" + std::to_string(entries.size()) + " found)";
  results.clear();
  browse(session, std::move(entries), std::move(db), std::move(title), effectiveLimit());
}

void listEntriesInteractive(const Session& session, int64_t limit) {
  if (pickFlag) {
    // The picker draws below the cursor once its entries are known.
    auto db = session.LoadStore();
    auto entries = db->List(limit);
    if (entries.empty()) {
      nothingToShow(session, "No clipboard entries found\n");
      return;
    }
    std::string title = "Clipboard History (" + std::to_string(entries.size()) + " entries)";
    browse(session, std::move(entries), std::move(db), std::move(title), limit);
    return;
  }
  // The list's frame is drawn before the history is read; its title counts
  // the entries once they are.
  const auto load = [&session, limit] {
    tui::Listing l;
    l.db = session.LoadStore();
    l.entries = l.db->List(limit);
    l.title = "Clipboard History (" + std::to_string(l.entries.size()) + " entries)";
    return l;
  };
  bool empty = false;
  auto chosen =
      tui::RunLoading(load, "Clipboard History", limit, session.OnDeleted(), session.ListUndo(), &empty);
  // An empty history says so even where no list can be drawn.
  if (!chosen && !empty && load().entries.empty()) empty = true;
  if (!chosen && !empty) fatal("Error running TUI: " + text::ShowControls(chosen.error().Text()) + "\n");
  if (empty) {
    nothingToShow(session, "No clipboard entries found\n");
    return;
  }
  if (*chosen) copyToClipboard(*chosen);
}

}  // namespace vup::cmd
