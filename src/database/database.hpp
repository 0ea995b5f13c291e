// Database: the clipboard history, bound to the history file.
//
// The file is JSON lines, one entry per line (see codec.hpp). A process reads
// it once into a Snapshot (snapshot.hpp): per line its place, ID, instant and
// kind, the values left in the file until an entry is handed out. Every
// change is one path: take the lock (historyfile.hpp), get the file's current
// snapshot (this process's own when nobody wrote since, else a fresh
// reading), ask the policy (policy.hpp) for an edit, have the history file
// apply it (one appended write, or an atomic rewrite), and take the new
// snapshot in place of the old. A failed lock, reading or write fails the
// change and leaves this object and the file as they were, for every change
// alike. Readers take no lock; they see whole lines, an append cut by a kill
// being treated as absent (see CutAppend).
//
// Thread contract: one Database is used from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "database/codec.hpp"
#include "database/entry.hpp"
#include "database/ids.hpp"
#include "database/policy.hpp"

namespace vup::database {

class LineVisitor;

// The one "entry not found" error; compare with Error::Is.
extern const Error ErrNotFound;

struct LoadOptions {
  // How lines are read (the defaults are vup's own).
  ScanOptions scan;
  // Sees the lines of the first reading (Load's own) as the scan judges
  // them (see Snapshot::Scan); must outlive Load.
  LineVisitor* visitor = nullptr;
  // For a command that wants the entry of this one ID: Load reads only
  // what Get(only) needs (the lines of other IDs in the exact format are
  // passed over), and any other use reads the file whole first.
  std::optional<std::string> only = std::nullopt;
  // The user's cache directory for the history's index (index.hpp), made
  // when first written; empty: no index, every reading scans the file.
  std::string indexDir = {};
};

// What Database::Import did.
struct ImportOutcome {
  std::vector<std::pair<std::string, std::string>> aliases;  // ImportPlan's
  std::vector<std::string> added;                            // identities appended
  std::vector<std::string> kept;                             // cleared, kept for a pin
  size_t dropped = 0;                                        // left out by the limits
  size_t removed = 0;                                        // entries removed
  bool changed = false;                                      // the file was written
};

class Database {
 public:
  // Reads the history file at `path` (a symlink to a regular file is
  // followed). A missing file gives an empty Database and creates nothing.
  // Fails when the file cannot be opened or read, when it is not a regular
  // file ("open PATH: not a regular file"), or when other programs keep
  // rewriting it during the read. Lines that are not entries, and lines of
  // kMaxLineBytes or more, are kept: every rewrite writes them back byte for
  // byte in their place. An unterminated last line that CutAppend recognises
  // is an append cut short: absent, and dropped by the next rewrite.
  //
  // Memory: the file is read in chunks through one buffer of a fixed size;
  // what stays is the snapshot (24 bytes a line) and the values handed out.
  static Result<std::unique_ptr<Database>> Load(const std::string& path, const LoadOptions& options = {});

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Rewrites the history file (under the lock, atomically): lines that are
  // not in the exact format are written anew, the others copied.
  Status Save();

  // Stores `value` under a new, unused ID with the current local time and
  // writes it to the file. Fails without changing anything when the value's
  // line would be too long to read back, every ID is taken, or the lock or
  // the write fails.
  Result<EntryRef> Add(std::string value);

  // Like Add, but on the file's current content: when the newest entry
  // already holds exactly `value`, nothing is added and the result is a
  // null EntryRef. The monitor's duplicate test.
  Result<EntryRef> AddIfNew(std::string value);

  // AddIfNew with these options, all under the one lock against the file's
  // current content; the new entry itself is never removed.
  Result<EntryRef> AddIfNew(std::string value, const AddOptions& options);

  // Adds `entries` with the values, times, Pinned and Sync they hold, each
  // under a new ID drawn here (their ID fields are ignored), in this order:
  // under one lock, in one append (or one rewrite when the file's end needs
  // mending). Returns how many were added (all of them, or an error and
  // none). For entries that come from elsewhere, such as another machine.
  Result<size_t> AddBatch(std::vector<Entry> entries);

  // Takes in what other machines wrote (PlanImport: the dedupe rule, pins,
  // deletions, maxEntries, maxAge and the ID space of `options`, whose
  // `sync` is unused) in one change under the lock on the file's current
  // content. What does not fit is left out and counted, never an error.
  // Fails, changing nothing, when the lock, the reading or the write does.
  Result<ImportOutcome> Import(ImportRequest request, const AddOptions& options);
  // Puts back entries deleted a moment ago (an undo), under the lock on the
  // file's current content, in one change: each with its value, time, pin
  // and Sync, under its own ID when that is free, else under a new one
  // (PlanRestore; only options.dedupeAll is read). Returns the records the
  // history holds for them, in the order given. Fails without changing
  // anything when a line would be too long or no ID is free.
  Result<std::vector<EntryRef>> Restore(const std::vector<Entry>& entries, const AddOptions& options = {});

  // Sets Pinned of every entry whose ID is listed, in one rewrite under the
  // lock on the file's current content (the file untouched when nothing
  // changes). result[i] tells whether ids[i] was found.
  Result<std::vector<bool>> SetPinned(const std::vector<std::string>& ids, bool pinned);

  // All entries, newest first (by DateTime as instants), cut to `limit` when
  // `limit` > 0. Each value is read from the file: for long listings prefer
  // ForEachNewest, which holds one at a time.
  std::vector<EntryRef> List(int64_t limit) const;

  // The entries of List(limit), handed to `visit` one at a time (valid only
  // during the call); `visit` returns false to stop. Returns how many were
  // handed out; fails when the file changed in place under the reading.
  Result<size_t> ForEachNewest(int64_t limit, const std::function<bool(const Entry&)>& visit) const;

  // The entry whose ID is exactly `id`, or ErrNotFound.
  Result<EntryRef> Get(std::string_view id) const;

  // The newest entry, or nullptr for an empty store.
  EntryRef MostRecent() const;

  // Removes the entry and writes the file. ErrNotFound (file untouched) when
  // the ID is absent from the file's current content.
  Status Delete(std::string_view id);

  // Removes every entry whose ID is listed, in one rewrite under the lock on
  // the file's current content; result[i] tells whether ids[i] was found
  // (duplicates in `ids` are fine). The file is untouched when none was.
  Result<std::vector<bool>> DeleteIDs(const std::vector<std::string>& ids);

  // Removes every entry, under the lock and atomically; lines that are not
  // entries stay, byte for byte. Returns how many entries were removed; a
  // history without entries (or no file) is left untouched.
  Result<size_t> Clear();

  // Removes every unpinned entry older than `maxAge` (nothing when it is 0
  // or less) in one change; returns how many went.
  Result<size_t> Expire(std::chrono::seconds maxAge);

  // How many live entries are pinned.
  size_t PinnedCount() const;

  // Removes the stored entry with shown.ID only when it still holds shown's
  // Value and DateTime (same instant and offset), under the lock against the
  // file's current content. ErrNotFound, file untouched, otherwise: for a
  // caller that shows entries and must not remove one that another process
  // replaced meanwhile.
  Status DeleteExact(const Entry& shown);

  // Reads the file again when another process changed it since this process
  // last read or wrote it.
  Status Refresh();

  // How many entries the history holds. Reads every line not yet read whole.
  size_t Count() const;

  // Every entry's value in List(0)'s order (newest first), for scans over
  // all values such as the search. `visit` gets the value (valid only during
  // the call) and a slot for EntryAt, and returns false to stop.
  void VisitNewestFirst(const std::function<bool(std::string_view value, size_t slot)>& visit) const;

  // Like VisitNewestFirst, but without decoding: `text` is the value itself
  // when `json` is false, else the inside of its JSON string as the file
  // holds it (escapes to resolve, stray bytes that read as U+FFFD).
  void VisitTextNewestFirst(
      const std::function<bool(std::string_view text, bool json, size_t slot)>& visit) const;

  // The entry in a slot handed to a visit, or nullptr when the file no longer
  // holds it. Slots stay valid until the store next changes.
  EntryRef EntryAt(size_t slot) const;
  const std::string& Path() const;

  // The snapshot the store holds now, for scans of their own (the search).
  const Snapshot& Current() const;

 private:
  struct Impl;
  explicit Database(std::unique_ptr<Impl> impl);
  Result<EntryRef> addImpl(std::string value, bool ifNew, const AddOptions& options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vup::database
