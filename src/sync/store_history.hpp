// StoreHistory: the local history file, as the sync sees it (LocalHistory
// over database::Database).
#pragma once

#include "database/database.hpp"
#include "sync/syncer.hpp"

namespace vup::sync {

class StoreHistory : public LocalHistory {
 public:
  // `db` is borrowed and must outlive this; it is used from the thread that
  // calls Apply only. `dedupeAll`: the configuration's dedupe is "all".
  StoreHistory(database::Database& db, bool dedupeAll) : db_(db), dedupeAll_(dedupeAll) {}

  // Removes the entries with a deleted identity in one rewrite, then adds
  // in one append the entries the dedupe rule lets in: with "newest", one
  // that holds the newest entry's text (or the text of the entry added just
  // before it) is passed over; with "all", one whose text any entry holds.
  // The whole file is read (one value at a time) only for deletions, for
  // "all" and with `checkHeld`; otherwise only the newest entry.
  Result<std::vector<Alias>> Apply(std::vector<ImportedEntry> adds, const std::vector<Identity>& deleted,
                                   bool checkHeld) override;
  Status ForEachSynced(const std::function<void(const ImportedEntry&)>& visit) override;

 private:
  database::Database& db_;
  bool dedupeAll_;
};

}  // namespace vup::sync
