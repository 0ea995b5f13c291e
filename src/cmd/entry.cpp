// The entry commands of the root: copy by ID, delete by ID, search, the
// interactive listing, and copying the browser's choice.
#include "clipboard/clipboard.hpp"
#include "cmd/root.hpp"
#include "os/output.hpp"
#include "search/search.hpp"
#include "text/text.hpp"
#include "tui/run.hpp"

namespace vup::cmd {
namespace {

int64_t effectiveLimit() { return limitFlag > 0 ? limitFlag : cfg.DefaultLimit; }

// Shows `entries` in the browser and copies the one picked, if any.
// The store is let go before the copy: the process that serves it keeps the
// value and nothing else.
void browse(std::vector<database::EntryRef> entries, std::unique_ptr<database::Database> db,
            std::string title, int64_t limit) {
  auto chosen = tui::Run(std::move(entries), db.get(), std::move(title), limit);
  db.reset();
  if (!chosen) fatal("Error running TUI: " + chosen.error().Text() + "\n");
  if (*chosen) copyToClipboard(*chosen);
}

}  // namespace

void copyToClipboard(const database::EntryRef& entry) {
  auto cb = clipboard::New();
  if (!cb) fatal("Error initializing clipboard: " + cb.error().Text() + "\n");
  if (auto st = (*cb)->Write(entry->Value); !st)
    fatal("Error writing to clipboard: " + st.error().Text() + "\n");
  sayOut("Copied to clipboard: " + cleanForDisplay(text::PreviewHead(entry->Value, 50)) + "\n");
}

void copyEntryToClipboard(const std::string& id) {
  auto db = loadDatabase();
  auto entry = db->Get(id);
  if (!entry) fatal("Entry not found: " + id + "\n");
  // The process that serves the copy keeps the value, not the store.
  db.reset();
  copyToClipboard(*entry);
}

void deleteEntry(const std::string& id) {
  auto db = loadDatabase();
  if (auto st = db->Delete(id); !st) fatal("Error deleting entry: " + st.error().Text() + "\n");
  sayOut("Deleted entry: " + id + "\n");
}

void searchEntries(const std::string& query) {
  auto db = loadDatabase();
  auto results = search::NewSearcher(db.get()).Search(query, search::Options{effectiveLimit()});
  if (results.empty()) {
    sayOut("No results found for '" + query + "'\n");
    return;
  }
  std::vector<database::EntryRef> entries;
  entries.reserve(results.size());
  for (auto& r : results) entries.push_back(r.Entry);
  if (listFlag) {
    printEntries(entries);
    return;
  }
  std::string title = "Search results for '" + query + "' (" + std::to_string(entries.size()) + " found)";
  results.clear();
  browse(std::move(entries), std::move(db), std::move(title), effectiveLimit());
}

void listEntriesInteractive(int64_t limit) {
  auto db = loadDatabase();
  auto entries = db->List(limit);
  if (entries.empty()) {
    sayOut("No clipboard entries found\n");
    return;
  }
  std::string title = "Clipboard History (" + std::to_string(entries.size()) + " entries)";
  browse(std::move(entries), std::move(db), std::move(title), limit);
}

}  // namespace vup::cmd
