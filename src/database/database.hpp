// Database: the clipboard history in memory, bound to the history file.
//
// The file is JSON lines, one entry per line (see codec.hpp). A process loads
// it once; every change (Add, Delete) takes an exclusive lock on a lock file
// beside the history file, re-reads the file when another process changed it
// since this process last read or wrote it, applies the change to that fresh
// state and writes the result: an appended line when that is enough, else an
// atomic rewrite (temporary file, fsync, rename). An append is one write(2)
// of the whole line with O_APPEND, then fsync; when it fails the file is cut
// back to its old size under the lock. Readers take no lock; they see whole
// lines, an append cut by a kill being treated as absent (see CutAppend).
// Files the store creates get mode 0600. Files the store opens are accepted
// only when regular; the lock file never through a symlink; the lock is
// waited for at most os::kLockWaitMillis.
//
// Thread contract: one Database is used from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "database/entry.hpp"

namespace vup::database {

// The one "entry not found" error; compare with Error::Is.
extern const Error ErrNotFound;

// Whether `tail`, the end of a history file after its last line feed that
// does not read as an entry, is what an append killed midway leaves: a
// non-empty proper start of a line the store writes, i.e. it matches
// {"id":"hhhh","value":" (h a lower-case hexadecimal digit) as far as it
// goes and holds no byte below 0x20 beyond. A user's own unterminated line
// that does not read is kept; one that reads is an entry and is kept too.
bool CutAppend(std::string_view tail);

// A new random ID: 4 lower-case hexadecimal digits from 2 bytes of the
// system's random source. Add draws again while the ID is taken.
std::string generateID();

// What Database::AddIfNew does beyond its duplicate test, as the user
// configured it.
struct AddOptions {
  // An entry anywhere in the history that holds exactly `value` is moved
  // to the top instead of a copy being added: the equal entries go and the
  // new one takes the ID of one of them. An equal newest entry still means
  // nothing is added.
  bool dedupeAll = false;
  // When > 0, the oldest entries beyond this many are removed. To keep a
  // copy O(1) amortised they go in batches: the history may grow to
  // maxEntries + maxEntries / 10 before it is cut back to maxEntries.
  size_t maxEntries = 0;
  // The new entry's sync identity (Entry::Sync), or "".
  std::string sync = {};
};

class Database {
 public:
  // Reads the history file at `path` (a symlink to a regular file is
  // followed). A missing file gives an empty Database and creates nothing.
  // Fails when the file cannot be opened or read, when it is not a regular
  // file ("open PATH: not a regular file"), or when other programs keep
  // rewriting it during the read. Lines that are not entries, and lines of
  // kMaxLineBytes or more, are skipped and kept: every rewrite writes them
  // back byte for byte in their place. An unterminated last line that
  // CutAppend recognises is an append cut short: absent, and dropped by the
  // next rewrite.
  //
  // Memory: the file is read whole into one buffer; lines, long ones
  // included, are ranges of it, and rewrites copy kept ranges straight from
  // it (or from the old file inside the kernel).
  static Result<std::unique_ptr<Database>> Load(const std::string& path);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Rewrites the history file from memory (under the lock, atomically).
  Status Save();

  // Stores `value` under a new, unused ID with the current local time and
  // writes it to the file. Fails without changing anything when the value's
  // line would be too long to read back or every ID is taken. When only the
  // write fails, the entry stays in memory and the error is returned.
  Result<EntryRef> Add(std::string value);

  // Like Add, but under the lock and on the file's current content: when the
  // newest entry already holds exactly `value`, nothing is added and the
  // result is a null EntryRef. The monitor's duplicate test.
  Result<EntryRef> AddIfNew(std::string value);

  // AddIfNew with these options, all under the one lock against the file's
  // current content; the new entry itself is never removed.
  Result<EntryRef> AddIfNew(std::string value, const AddOptions& options);

  // Adds `entries` with the values, times and Sync they hold, each under a
  // new ID drawn here (their ID fields are ignored), in this order: under one
  // lock, in one append (or one rewrite when the file's end needs mending).
  // Returns how many were added (all of them, or an error and none). For
  // entries that come from elsewhere, such as another machine.
  Result<size_t> AddBatch(std::vector<Entry> entries);

  // Removes every entry whose ID is listed, in one rewrite under the lock on
  // the file's current content; result[i] tells whether ids[i] was found.
  // The file is untouched when none was.
  Result<std::vector<bool>> DeleteIDs(const std::vector<std::string>& ids);

  // The entries of List(limit), handed to `visit` one at a time (valid only
  // during the call); `visit` returns false to stop.
  Status ForEachNewest(int64_t limit, const std::function<bool(const Entry&)>& visit) const;

  // All entries, newest first (by DateTime as instants), cut to `limit` when
  // `limit` > 0.
  std::vector<EntryRef> List(int64_t limit) const;

  // The entry whose ID is exactly `id`, or ErrNotFound.
  Result<EntryRef> Get(std::string_view id) const;

  // The newest entry, or nullptr for an empty store.
  EntryRef MostRecent() const;

  // Removes the entry and writes the file. ErrNotFound (file untouched) when
  // the ID is absent from the file's current content. When the write fails
  // the entry stays removed from memory.
  Status Delete(std::string_view id);

  // Empties the history file, under the lock and atomically: every line
  // goes, also lines that could not be read as entries. Returns how many
  // entries the file held just before. A missing file stays missing.
  Result<size_t> Clear();

  // Removes the stored entry with shown.ID only when it still holds shown's
  // Value and DateTime (same instant and offset), under the lock against the
  // file's current content. ErrNotFound, file untouched, otherwise: for a
  // caller that shows entries and must not remove one that another process
  // replaced meanwhile.
  Status DeleteExact(const Entry& shown);

  // Re-reads the file when another process changed it since this process
  // last read or wrote it.
  Status Refresh();

  size_t Count() const;

  // Every entry's value in List(0)'s order (newest first) without making an
  // Entry for each, for scans over all values such as the search. `visit`
  // gets the value (valid only during the call) and a slot for EntryAt, and
  // returns false to stop.
  void VisitNewestFirst(const std::function<bool(std::string_view value, size_t slot)>& visit) const;

  // Like VisitNewestFirst, but without decoding: `text` is the value itself
  // when `json` is false, else the inside of its JSON string as the file
  // holds it (escapes to resolve, stray bytes that read as U+FFFD). For scans
  // that resolve escapes as they go. A line in the exact format is handed
  // out before its value is read: EntryAt tells whether it is an entry.
  void VisitTextNewestFirst(
      const std::function<bool(std::string_view text, bool json, size_t slot)>& visit) const;

  // The entry in a slot handed to a visit, the same record List and Get give,
  // or nullptr when the slot's line proves to be no entry once read whole
  // (VisitTextNewestFirst hands out lines in the exact format before reading
  // their values). Slots stay valid until the store next changes.
  EntryRef EntryAt(size_t slot) const;
  const std::string& Path() const;

 private:
  struct Impl;
  explicit Database(std::unique_ptr<Impl> impl);
  Result<EntryRef> addImpl(std::string value, bool ifNew, const AddOptions& options);
  Status deleteImpl(std::string_view id, const Entry* exact);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vup::database
