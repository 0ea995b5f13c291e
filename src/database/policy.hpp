// Policy: what each change does, decided from the history as it is and
// nothing else. Every function here is pure: it reads the history through
// the History interface (a snapshot of the file, or a table in a test) and
// returns an Edit; the history file applies it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "database/entry.hpp"
#include "database/historyfile.hpp"
#include "database/ids.hpp"

namespace vup::database {

// The history a policy decides on: its live entries by line.
class History {
 public:
  virtual ~History() = default;
  virtual size_t Count() const = 0;
  // The lines that stand for live entries, newest first. A line read from
  // its ends may still prove to be no entry: EntryAt tells.
  virtual std::vector<uint32_t> NewestFirst() const = 0;
  // The newest line that is an entry, and that entry.
  virtual Result<std::optional<uint32_t>> Newest() const = 0;
  virtual Result<std::optional<Entry>> NewestEntry() const = 0;
  // The live entries' lines in no particular order, for passes that need
  // none (cheaper than sorting them).
  virtual std::vector<uint32_t> LiveLines() const { return NewestFirst(); }
  virtual std::optional<uint32_t> Find(std::string_view id) const = 0;
  virtual bool HexTaken(uint16_t key) const = 0;
  virtual size_t HexInUse() const = 0;
  virtual std::string IDOf(uint32_t line) const = 0;
  virtual text::Time TimeOf(uint32_t line) const = 0;
  virtual bool PinnedOf(uint32_t line) const = 0;
  // The time of the oldest live unpinned entry, if any.
  virtual std::optional<text::Time> OldestUnpinned() const {
    std::optional<text::Time> oldest;
    for (const uint32_t line : LiveLines()) {
      if (PinnedOf(line)) continue;
      const text::Time t = TimeOf(line);
      if (!oldest || oldest->After(t)) oldest = t;
    }
    return oldest;
  }
  // The entry of a line, read in full; nullopt when it proves to be none.
  virtual Result<std::optional<Entry>> EntryAt(uint32_t line) const = 0;
  // The lines whose value may be exactly `value` (a superset; all live lines
  // when nothing narrows it).
  virtual std::vector<uint32_t> MayHold(std::string_view value) const = 0;
  // The live entry that carries sync identity `sync`, if any (the first in
  // the file). By default every live line is read.
  virtual Result<std::optional<uint32_t>> FindSync(std::string_view sync) const;
};

// A Snapshot seen as a History.
class SnapshotHistory : public History {
 public:
  explicit SnapshotHistory(const Snapshot& s) : s_(s) {}
  size_t Count() const override { return s_.Count(); }
  std::vector<uint32_t> NewestFirst() const override { return s_.NewestFirst(0); }
  Result<std::optional<uint32_t>> Newest() const override;
  Result<std::optional<Entry>> NewestEntry() const override;
  std::optional<uint32_t> Find(std::string_view id) const override;
  bool HexTaken(uint16_t key) const override { return s_.HexTaken(key); }
  size_t HexInUse() const override { return s_.HexInUse(); }
  std::string IDOf(uint32_t line) const override { return s_.IDOf(line); }
  text::Time TimeOf(uint32_t line) const override { return s_.At(line).Time(); }
  bool PinnedOf(uint32_t line) const override { return s_.At(line).pinned; }
  Result<std::optional<Entry>> EntryAt(uint32_t line) const override { return s_.ReadEntry(line); }
  std::vector<uint32_t> MayHold(std::string_view value) const override;
  std::vector<uint32_t> LiveLines() const override { return MayHold({}); }
  std::optional<text::Time> OldestUnpinned() const override;

 private:
  const Snapshot& s_;
};

// What AddIfNew does beyond its duplicate test, as the user configured it.
struct AddOptions {
  // An entry anywhere in the history that holds exactly `value` is moved
  // to the top instead of a copy being added: the equal entries go and the
  // new one takes the ID of one of them. An equal newest entry still means
  // nothing is added.
  bool dedupeAll = false;
  // When > 0, the oldest entries beyond this many are removed. To keep a
  // copy O(1) amortised they go in batches: the history may grow by a tenth
  // of the limit before it is cut back to the limit. The batch never takes
  // the history past the 65,536 IDs: with a limit of 59,580 or more it is cut
  // back to 65,536 less a tenth of the limit (at most 6,553) once every ID
  // is taken, the oldest first, instead of refusing the new entry.
  size_t maxEntries = 0;
  // When > 0, entries older than this go, in batches: once the oldest is a
  // tenth of maxAge (at least a minute) past it, every entry older than
  // maxAge goes in the same edit (AgeTrimDue), so most copies append.
  std::chrono::seconds maxAge{0};
  // Pinned entries are never removed by maxEntries or maxAge, and do not
  // count towards maxEntries; a text equal to a pinned entry under
  // dedupeAll takes its pin along.
  // The new entry's sync identity (Entry::Sync), or "".
  std::string sync = {};
};

// The bounds AddOptions::maxEntries sets: more than `ceiling` entries are
// cut back to `keep`.
struct TrimBounds {
  size_t ceiling;
  size_t keep;
};
TrimBounds TrimBoundsFor(size_t maxEntries);

struct AddPlan {
  Edit edit;                   // empty when nothing is to be added
  std::optional<Entry> added;  // the entry the edit appends
};

// Adding `value` at `now`. `ifNew`: nothing when the newest entry holds
// exactly `value`. Fails when every ID is taken (and no limit lets the
// oldest go).
Result<AddPlan> PlanAdd(const History& h, std::string value, text::Time now, bool ifNew,
                        const AddOptions& options, IDDraw& ids);

// Adding `entries` (their IDs are drawn here; times, values, Pinned and
// Sync as given), in this order.
Result<Edit> PlanAddBatch(const History& h, std::vector<Entry> entries, IDDraw& ids);

// An entry of another machine, as an import offers it.
struct Imported {
  std::string sync;  // its identity (Entry::Sync)
  std::string value;
  text::Time time;
  bool pinned = false;  // pinned there, or by a pin record of any machine
};

// What one import brings, every identity as Entry::Sync spells it.
struct ImportRequest {
  std::vector<Imported> entries = {};  // in the order the logs hold them
  // Deleted by a person (`-d`, the list's `d`): the entry goes, pinned or not.
  std::vector<std::string> deleted = {};
  // Removed by a clear elsewhere: the entry goes unless it is pinned here.
  std::vector<std::string> cleared = {};
  // The last word of any machine on an entry's pin.
  std::vector<std::pair<std::string, bool>> pins = {};
};

struct ImportPlan {
  Edit edit;
  // Entries passed over as repeats of one the history holds under another
  // identity: {passed over, held as}.
  std::vector<std::pair<std::string, std::string>> aliases;
  std::vector<std::string> added;  // identities of the entries the edit appends
  std::vector<std::string> kept;   // cleared identities kept for their pin
  size_t dropped = 0;              // entries the local limits left out
};

// Taking in what other machines wrote, by the rules of a local copy, in one
// edit:
// - an entry whose identity the history holds is never added again; when
//   it holds the same text with a newer time (the other machine copied it
//   again and moved it up), the entry moves up to that time;
// - dedupe: with "newest", an entry whose text is the newest entry's (or the
//   one added just before it) is passed over; with "all", an entry whose
//   text any entry holds is passed over, and the holder moves up to the
//   newer of the two times, keeping its ID and identity; either way its
//   identity becomes an alias of the holder's;
// - deletions name identities; a cleared identity goes only unpinned;
// - pins and unpins set Pinned of the entries they name (added ones too);
// - maxAge: an entry older than it is not added, and the history's old
//   entries go as for a copy; maxEntries: the newest that fit stay, the new
//   and the old together, pinned ones apart; the ID space: when it is
//   full, the oldest of the new entries are left out.
// Never fails for the amount it is given: what does not fit is `dropped`.
Result<ImportPlan> PlanImport(const History& h, ImportRequest r, text::Time now, const AddOptions& options,
                              IDDraw& ids);
// Putting back `entries`, deleted a moment ago, as they were: each with its
// value, time, Pinned and Sync, under its own ID when no live entry holds
// it (else under a new one drawn here), appended in this order. With
// options.dedupeAll an entry whose value a live entry holds exactly is not
// added again: that entry takes its pin instead. No limit or age removes
// anything: the history gets back what it held. `restored[i]` is what
// entries[i] is held as afterwards (its ID, pin and Sync).
Result<Edit> PlanRestore(const History& h, const std::vector<Entry>& entries, const AddOptions& options,
                         IDDraw& ids, std::vector<Entry>& restored);

// Removing every entry whose ID is listed: found[i] tells whether ids[i]
// named one.
Result<Edit> PlanDelete(const History& h, const std::vector<std::string>& ids, std::vector<bool>& found);

// Removing the entry with shown.ID only when it holds shown's value and time
// (instant and offset). Nothing to remove when it does not.
Result<Edit> PlanDeleteExact(const History& h, const Entry& shown);

// Removing every entry but the pinned ones; lines that are no entries stay.
Result<Edit> PlanClear(const History& h);

// Removing every unpinned entry older than `maxAge` at `now` (nothing when
// maxAge is 0 or less).
Result<Edit> PlanExpire(const History& h, text::Time now, std::chrono::seconds maxAge);

// Setting Pinned of the listed entries (found[i] as for PlanDelete).
Result<Edit> PlanSetPinned(const History& h, const std::vector<std::string>& ids, bool pinned,
                           std::vector<bool>& found);

}  // namespace vup::database
