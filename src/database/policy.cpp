#include "database/policy.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "database/keep.hpp"

namespace vup::database {

namespace {

struct Proved {
  uint32_t line;
  Entry entry;
};

// The newest entry by instant, pinned or not, when the scan's newest line
// `none` proved to be no entry: the first in the file of equal instants,
// as Snapshot::Newest picks. The candidates are read newest first, only
// until one proves to be an entry (`withValue` false: without decoding
// the value).
Result<std::optional<Proved>> newestBesides(const Snapshot& s, size_t none, bool withValue) {
  struct Key {
    int64_t sec;
    uint32_t nsec;
    uint32_t line;
  };
  // A heap whose top is the newest: `older(a, b)` when a comes after b.
  const auto older = [](const Key& a, const Key& b) {
    if (a.sec != b.sec) return a.sec < b.sec;
    if (a.nsec != b.nsec) return a.nsec < b.nsec;
    return a.line > b.line;
  };
  std::vector<Key> heap;
  heap.reserve(s.Count());
  for (size_t i = 0; i < s.Lines(); ++i) {
    const Line& l = s.At(i);
    if (l.IsEntry() && i != none) heap.push_back(Key{l.sec, l.nsec, static_cast<uint32_t>(i)});
  }
  std::make_heap(heap.begin(), heap.end(), older);
  Snapshot::Reader reader(s);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), older);
    const uint32_t line = heap.back().line;
    heap.pop_back();
    auto e = reader.Entry(line, nullptr, withValue);
    if (!e) return Fail(e.error());
    if (*e) return std::optional<Proved>(Proved{line, std::move(**e)});
  }
  return std::optional<Proved>();
}

}  // namespace

Result<std::optional<uint32_t>> SnapshotHistory::Newest() const {
  // The scan's newest line, unless it proves to be no entry.
  const auto n = s_.Newest();
  if (!n) return std::optional<uint32_t>();
  auto e = s_.ReadEntry(*n);
  if (!e) return Fail(e.error());
  if (*e) return std::optional<uint32_t>(static_cast<uint32_t>(*n));
  auto found = newestBesides(s_, *n, false);
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<uint32_t>();
  return std::optional<uint32_t>((*found)->line);
}

Result<std::optional<Entry>> SnapshotHistory::NewestEntry() const {
  const auto n = s_.Newest();
  if (!n) return std::optional<Entry>();
  auto e = s_.ReadEntry(*n);
  if (!e) return Fail(e.error());
  if (*e) return e;
  auto found = newestBesides(s_, *n, true);
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<Entry>();
  return std::optional<Entry>(std::move((*found)->entry));
}

std::optional<uint32_t> SnapshotHistory::Find(std::string_view id) const {
  auto at = s_.Find(id);
  if (!at) return std::nullopt;
  return static_cast<uint32_t>(*at);
}

std::optional<text::Time> SnapshotHistory::OldestUnpinned() const {
  const auto oldest = s_.OldestUnpinned();
  if (!oldest) return std::nullopt;
  return s_.At(*oldest).Time();
}

std::vector<uint32_t> SnapshotHistory::MayHold(std::string_view) const {
  std::vector<uint32_t> out;
  out.reserve(s_.Count());
  for (size_t i = 0; i < s_.Lines(); ++i) {
    if (s_.At(i).IsEntry()) out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

TrimBounds TrimBoundsFor(size_t maxEntries) {
  const size_t batch = std::max<size_t>(1, std::min(maxEntries, kIDSpace) / 10);
  if (maxEntries + maxEntries / 10 <= kIDSpace) return {maxEntries + maxEntries / 10, maxEntries};
  return {kIDSpace, kIDSpace - batch};
}

Result<AddPlan> PlanAdd(const History& h, std::string value, text::Time now, bool ifNew,
                        const AddOptions& options, IDDraw& ids) {
  AddPlan plan;
  if (ifNew) {
    auto newest = h.NewestEntry();
    if (!newest) return Fail(newest.error());
    if (*newest && (*newest)->Value == value) return plan;
  }
  std::unordered_set<uint32_t> gone;
  std::string freedID;
  bool pinned = false;  // a repeat of a pinned text takes the pin along
  // A synced repeat stays the same entry everywhere: it keeps the identity
  // of the first equal entry that has one.
  std::string keptSync;
  uint32_t keptSyncLine = 0;
  if (options.dedupeAll) {
    std::vector<uint32_t> equal;
    for (const uint32_t line : h.MayHold(value)) {
      auto e = h.EntryAt(line);
      if (!e) return Fail(e.error());
      if (!*e || (*e)->Value != value) continue;
      equal.push_back(line);
      if (!options.sync.empty() && !(*e)->Sync.empty() && (keptSync.empty() || line < keptSyncLine)) {
        keptSync = (*e)->Sync;
        keptSyncLine = line;
      }
    }
    // The ID of the first equal entry in the file that has one of the
    // store's own form goes to the new one.
    std::sort(equal.begin(), equal.end());
    for (const uint32_t line : equal) {
      const std::string id = h.IDOf(line);
      if (freedID.empty() && HexKey(id) >= 0) freedID = id;
      pinned |= h.PinnedOf(line);
      gone.insert(line);
    }
  }
  size_t hexInUse = h.HexInUse();
  for (const uint32_t line : gone) {
    if (HexKey(h.IDOf(line)) >= 0) --hexInUse;
  }
  const auto drop = [&](uint32_t line) {
    if (gone.insert(line).second && HexKey(h.IDOf(line)) >= 0) --hexInUse;
  };
  if (options.maxAge.count() > 0) {
    // The oldest unpinned entry decides whether the batch is due; that it
    // may be one dedupe removes changes nothing but the moment of a batch
    // that only ever removes entries older than maxAge.
    const std::optional<text::Time> oldest = h.OldestUnpinned();
    if (oldest && AgeTrimDue(*oldest, now, options.maxAge)) {
      auto expired = PlanExpire(h, now, options.maxAge);
      if (!expired) return Fail(expired.error());
      for (const uint32_t line : expired->remove) drop(line);
    }
  }
  if (options.maxEntries > 0) {
    const TrimBounds b = TrimBoundsFor(options.maxEntries);
    // Pinned entries do not count; they are counted only when the whole
    // history would pass the ceiling, so a copy stays O(1) without pins.
    size_t after = h.Count() - gone.size() + (pinned ? 0 : 1);
    if (after > b.ceiling) {
      for (const uint32_t line : h.LiveLines()) after -= !gone.count(line) && h.PinnedOf(line) ? 1 : 0;
    }
    const bool idsFull = freedID.empty() && hexInUse >= kIDSpace;
    if (after > b.ceiling || idsFull) {
      // The newest keep - 1 unpinned entries stay, with the new entry.
      size_t kept = pinned ? 0 : 1;
      for (const uint32_t line : h.NewestFirst()) {
        if (gone.count(line) || h.PinnedOf(line)) continue;
        // A line that proves to be no entry is no entry to count or remove.
        auto e = h.EntryAt(line);
        if (!e) return Fail(e.error());
        if (!*e) continue;
        if (kept < b.keep) {
          ++kept;
          continue;
        }
        gone.insert(line);
        if (HexKey(h.IDOf(line)) >= 0) --hexInUse;
      }
    }
  }
  Entry e;
  if (!freedID.empty()) {
    e.ID = freedID;
  } else {
    const auto taken = [&](uint16_t key) {
      if (!h.HexTaken(key)) return false;
      auto at = h.Find(HexID(key));
      return !at || !gone.count(*at);
    };
    auto id = ids.Free(taken, hexInUse);
    if (!id) return Fail(id.error());
    e.ID = std::move(*id);
  }
  e.Value = std::move(value);
  e.DateTime = now;
  e.Pinned = pinned;
  e.Sync = keptSync.empty() ? options.sync : keptSync;
  plan.edit.remove.assign(gone.begin(), gone.end());
  plan.edit.add.push_back(e);
  plan.added = std::move(e);
  return plan;
}

Result<std::optional<uint32_t>> History::FindSync(std::string_view sync) const {
  if (sync.empty()) return std::optional<uint32_t>();
  std::optional<uint32_t> first;
  for (const uint32_t line : LiveLines()) {
    if (first && *first < line) continue;
    auto e = EntryAt(line);
    if (!e) return Fail(e.error());
    if (*e && (*e)->Sync == sync) first = line;
  }
  return first;
}

Result<ImportPlan> PlanImport(const History& h, ImportRequest r, text::Time now, const AddOptions& options,
                              IDDraw& ids) {
  ImportPlan plan;
  std::unordered_set<uint32_t> gone;
  // Entries the edit writes anew in their place (a pin changed), by line.
  std::unordered_map<uint32_t, Entry> rewritten;
  const auto entryOf = [&](uint32_t line) -> Result<std::optional<Entry>> {
    if (auto it = rewritten.find(line); it != rewritten.end()) return std::optional<Entry>(it->second);
    return h.EntryAt(line);
  };
  const auto held = [&](const std::string& sync) -> Result<std::optional<uint32_t>> {
    auto at = h.FindSync(sync);
    if (!at) return Fail(at.error());
    if (*at && gone.count(**at)) return std::optional<uint32_t>();
    return at;
  };
  std::unordered_map<std::string, bool> pins(r.pins.begin(), r.pins.end());
  const std::unordered_set<std::string> deleted(r.deleted.begin(), r.deleted.end());
  const std::unordered_set<std::string> cleared(r.cleared.begin(), r.cleared.end());

  // Deletions by a person go, pinned or not.
  for (const std::string& sync : r.deleted) {
    auto at = held(sync);
    if (!at) return Fail(at.error());
    if (*at) gone.insert(**at);
  }
  // Pins on what the history holds.
  for (const auto& [sync, pinned] : pins) {
    auto at = held(sync);
    if (!at) return Fail(at.error());
    if (!*at || h.PinnedOf(**at) == pinned) continue;
    auto e = h.EntryAt(**at);
    if (!e) return Fail(e.error());
    if (!*e) continue;
    (*e)->Pinned = pinned;
    rewritten[**at] = std::move(**e);
  }
  const auto pinnedNow = [&](uint32_t line) {
    if (auto it = rewritten.find(line); it != rewritten.end()) return it->second.Pinned;
    return h.PinnedOf(line);
  };
  // A clear elsewhere spares what is pinned here.
  for (const std::string& sync : r.cleared) {
    auto at = held(sync);
    if (!at) return Fail(at.error());
    if (!*at) continue;
    if (pinnedNow(**at)) {
      plan.kept.push_back(sync);
    } else {
      gone.insert(**at);
    }
  }

  // The entries to append: new ones (ID drawn below) and held ones moved up
  // (their own ID).
  struct Pending {
    Entry e;
    bool hasID = false;
    bool dropped = false;
  };
  std::vector<Pending> pending;
  std::unordered_map<std::string, size_t> pendingBySync;
  std::unordered_multimap<std::string, size_t> pendingByValue;  // "all" only
  std::optional<Entry> last;                                    // "newest": what a copy compares with
  if (!options.dedupeAll) {
    auto newest = h.NewestEntry();
    if (!newest) return Fail(newest.error());
    if (*newest) {
      const auto at = h.Find((*newest)->ID);
      if (at && !gone.count(*at)) last = std::move(*newest);
    }
  }
  // Moves the held entry of `line` up to `t` (its pin kept, or set by `pin`).
  const auto moveUp = [&](uint32_t line, const text::Time& t, bool pin) -> Status {
    auto e = entryOf(line);
    if (!e) return Fail(e.error());
    if (!*e) return {};
    gone.insert(line);
    rewritten.erase(line);
    Pending p{std::move(**e), true};
    p.e.DateTime = t;
    p.e.Pinned = p.e.Pinned || pin;
    if (!p.e.Sync.empty()) pendingBySync[p.e.Sync] = pending.size();
    if (options.dedupeAll) pendingByValue.emplace(p.e.Value, pending.size());
    pending.push_back(std::move(p));
    return {};
  };
  for (Imported& in : r.entries) {
    if (in.sync.empty() || deleted.count(in.sync)) continue;
    bool pin = in.pinned;
    if (auto it = pins.find(in.sync); it != pins.end()) pin = it->second;
    if (cleared.count(in.sync) && !pin) continue;
    // An identity met before: the same entry, never a second one.
    if (auto it = pendingBySync.find(in.sync); it != pendingBySync.end()) {
      Pending& p = pending[it->second];
      if (p.e.Value == in.value && in.time.After(p.e.DateTime)) p.e.DateTime = in.time;
      continue;
    }
    auto at = held(in.sync);
    if (!at) return Fail(at.error());
    if (*at) {
      if (in.time.After(h.TimeOf(**at))) {
        auto e = entryOf(**at);
        if (!e) return Fail(e.error());
        if (*e && (*e)->Value == in.value) {
          if (auto st = moveUp(**at, in.time, false); !st) return Fail(st.error());
        }
      }
      continue;
    }
    // The dedupe rule.
    if (options.dedupeAll) {
      std::optional<std::string> holderSync;
      bool found = false;
      auto [lo, hi] = pendingByValue.equal_range(in.value);
      for (auto it = lo; it != hi; ++it) {
        Pending& p = pending[it->second];
        if (p.dropped) continue;
        found = true;
        holderSync = p.e.Sync;
        if (in.time.After(p.e.DateTime)) p.e.DateTime = in.time;
        p.e.Pinned = p.e.Pinned || pin;
        break;
      }
      if (!found) {
        std::vector<uint32_t> lines = h.MayHold(in.value);
        std::sort(lines.begin(), lines.end());
        for (const uint32_t line : lines) {
          if (gone.count(line)) continue;
          auto e = entryOf(line);
          if (!e) return Fail(e.error());
          if (!*e || (*e)->Value != in.value) continue;
          found = true;
          holderSync = (*e)->Sync;
          if (in.time.After((*e)->DateTime) || (pin && !(*e)->Pinned)) {
            const text::Time t = in.time.After((*e)->DateTime) ? in.time : (*e)->DateTime;
            if (auto st = moveUp(line, t, pin); !st) return Fail(st.error());
          }
          break;
        }
      }
      if (found) {
        if (holderSync && !holderSync->empty() && *holderSync != in.sync)
          plan.aliases.emplace_back(in.sync, *holderSync);
        continue;
      }
    } else if (last && last->Value == in.value) {
      if (!last->Sync.empty() && last->Sync != in.sync) plan.aliases.emplace_back(in.sync, last->Sync);
      continue;
    }
    if (!pin && OlderThan(in.time, now, options.maxAge)) {
      ++plan.dropped;
      continue;
    }
    Pending p;
    p.e.DateTime = in.time;
    p.e.Pinned = pin;
    p.e.Sync = in.sync;
    pendingBySync[in.sync] = pending.size();
    if (options.dedupeAll) pendingByValue.emplace(in.value, pending.size());
    p.e.Value = std::move(in.value);
    if (!options.dedupeAll) {
      last.emplace();
      last->Value = p.e.Value;
      last->Sync = p.e.Sync;
    }
    pending.push_back(std::move(p));
  }

  // maxAge: the history's old entries go as for a copy.
  if (options.maxAge.count() > 0) {
    const std::optional<text::Time> oldest = h.OldestUnpinned();
    if (oldest && AgeTrimDue(*oldest, now, options.maxAge)) {
      auto expired = PlanExpire(h, now, options.maxAge);
      if (!expired) return Fail(expired.error());
      for (const uint32_t line : expired->remove) {
        if (!pinnedNow(line)) gone.insert(line);
      }
    }
  }
  size_t hexInUse = h.HexInUse();
  for (const uint32_t line : gone) {
    if (HexKey(h.IDOf(line)) >= 0) --hexInUse;
  }
  size_t newIDs = 0;
  std::unordered_set<uint16_t> drawn;  // IDs the appended entries take
  for (const Pending& p : pending) {
    if (!p.hasID) {
      ++newIDs;
    } else if (const int k = HexKey(p.e.ID); k >= 0) {
      ++hexInUse;  // a moved entry keeps its ID
      drawn.insert(static_cast<uint16_t>(k));
    }
  }
  // maxEntries: the newest unpinned entries stay, old and new together.
  if (options.maxEntries > 0) {
    const TrimBounds b = TrimBoundsFor(options.maxEntries);
    struct Candidate {
      text::Time t;
      int64_t line;  // a history line, or -1 - the index of a pending entry
    };
    std::vector<Candidate> all;
    for (const uint32_t line : h.LiveLines()) {
      if (gone.count(line) || pinnedNow(line)) continue;
      all.push_back({h.TimeOf(line), line});
    }
    for (size_t i = 0; i < pending.size(); ++i) {
      if (!pending[i].e.Pinned) all.push_back({pending[i].e.DateTime, -1 - static_cast<int64_t>(i)});
    }
    if (all.size() > b.ceiling || hexInUse + newIDs > kIDSpace) {
      std::stable_sort(all.begin(), all.end(),
                       [](const Candidate& a, const Candidate& c) { return a.t.After(c.t); });
      for (size_t i = b.keep; i < all.size(); ++i) {
        if (all[i].line >= 0) {
          const auto line = static_cast<uint32_t>(all[i].line);
          auto e = h.EntryAt(line);
          if (!e) return Fail(e.error());
          if (!*e) continue;
          gone.insert(line);
          rewritten.erase(line);
          if (HexKey(h.IDOf(line)) >= 0) --hexInUse;
        } else {
          Pending& p = pending[static_cast<size_t>(-1 - all[i].line)];
          p.dropped = true;
          if (!p.hasID) {
            --newIDs;
            ++plan.dropped;
          } else if (const int k = HexKey(p.e.ID); k >= 0) {
            --hexInUse;
            drawn.erase(static_cast<uint16_t>(k));
          }
        }
      }
    }
  }
  // The ID space: the oldest new entries that find no ID are left out.
  if (hexInUse + newIDs > kIDSpace) {
    std::vector<size_t> order;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (!pending[i].hasID && !pending[i].dropped) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t c) { return pending[c].e.DateTime.After(pending[a].e.DateTime); });
    size_t over = hexInUse + newIDs - kIDSpace;
    for (size_t i = 0; i < order.size() && over > 0; ++i, --over) {
      pending[order[i]].dropped = true;
      --newIDs;
      ++plan.dropped;
    }
  }
  for (Pending& p : pending) {
    if (p.dropped) continue;
    if (!p.hasID) {
      const auto taken = [&](uint16_t key) {
        if (drawn.count(key)) return true;
        if (!h.HexTaken(key)) return false;
        auto at = h.Find(HexID(key));
        return !at || !gone.count(*at);
      };
      auto id = ids.Free(taken, hexInUse);
      if (!id) return Fail(id.error());
      drawn.insert(static_cast<uint16_t>(HexKey(*id)));
      ++hexInUse;
      p.e.ID = std::move(*id);
      plan.added.push_back(p.e.Sync);
    }
    plan.edit.add.push_back(std::move(p.e));
  }
  plan.edit.remove.assign(gone.begin(), gone.end());
  std::sort(plan.edit.remove.begin(), plan.edit.remove.end());
  for (auto& [line, e] : rewritten) {
    if (!gone.count(line)) plan.edit.replace.emplace_back(line, std::move(e));
  }
  std::sort(plan.edit.replace.begin(), plan.edit.replace.end(),
            [](const auto& a, const auto& c) { return a.first < c.first; });
  return plan;
}

Result<Edit> PlanAddBatch(const History& h, std::vector<Entry> entries, IDDraw& ids) {
  Edit edit;
  std::unordered_set<uint16_t> drawn;
  size_t inUse = h.HexInUse();
  for (Entry& e : entries) {
    const auto taken = [&](uint16_t key) { return h.HexTaken(key) || drawn.count(key) > 0; };
    auto id = ids.Free(taken, inUse);
    if (!id) return Fail(id.error());
    drawn.insert(static_cast<uint16_t>(HexKey(*id)));
    ++inUse;
    e.ID = std::move(*id);
    edit.add.push_back(std::move(e));
  }
  return edit;
}

Result<Edit> PlanRestore(const History& h, const std::vector<Entry>& entries, const AddOptions& options,
                         IDDraw& ids, std::vector<Entry>& restored) {
  Edit edit;
  restored.clear();
  std::unordered_set<std::string> drawn;  // IDs this edit gives out
  std::unordered_set<uint32_t> pinning;   // lines this edit pins
  size_t inUse = h.HexInUse();
  for (const Entry& given : entries) {
    if (options.dedupeAll) {
      std::optional<uint32_t> equal;
      for (const uint32_t line : h.MayHold(given.Value)) {
        auto e = h.EntryAt(line);
        if (!e) return Fail(e.error());
        if (*e && (*e)->Value == given.Value) {
          equal = line;
          break;
        }
      }
      if (equal) {
        auto e = h.EntryAt(*equal);
        if (!e) return Fail(e.error());
        Entry held = std::move(**e);
        if (given.Pinned && !held.Pinned) {
          held.Pinned = true;
          if (pinning.insert(*equal).second) edit.replace.emplace_back(*equal, held);
        }
        restored.push_back(std::move(held));
        continue;
      }
    }
    Entry e = given;
    const bool free = !e.ID.empty() && !h.Find(e.ID) && !drawn.count(e.ID);
    if (!free) {
      const auto taken = [&](uint16_t key) { return h.HexTaken(key) || drawn.count(HexID(key)) > 0; };
      auto id = ids.Free(taken, inUse);
      if (!id) return Fail(id.error());
      e.ID = std::move(*id);
    }
    drawn.insert(e.ID);
    if (HexKey(e.ID) >= 0) ++inUse;
    restored.push_back(e);
    edit.add.push_back(std::move(e));
  }
  return edit;
}

namespace {

// The entries the listed IDs name, each line once: `use` gets its line and
// entry; found[i] tells whether ids[i] named an entry.
Status forEachNamed(const History& h, const std::vector<std::string>& ids, std::vector<bool>& found,
                    const std::function<void(uint32_t, Entry&)>& use) {
  found.assign(ids.size(), false);
  std::unordered_set<uint32_t> seen;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto at = h.Find(ids[i]);
    if (!at) continue;
    auto e = h.EntryAt(*at);
    if (!e) return Fail(e.error());
    if (!*e) continue;
    found[i] = true;
    if (seen.insert(*at).second) use(*at, **e);
  }
  return {};
}

}  // namespace

Result<Edit> PlanDelete(const History& h, const std::vector<std::string>& ids, std::vector<bool>& found) {
  Edit edit;
  auto st = forEachNamed(h, ids, found, [&](uint32_t line, Entry&) { edit.remove.push_back(line); });
  if (!st) return Fail(st.error());
  return edit;
}

Result<Edit> PlanDeleteExact(const History& h, const Entry& shown) {
  Edit edit;
  auto at = h.Find(shown.ID);
  if (!at) return edit;
  const text::Time t = h.TimeOf(*at);
  if (!t.Equal(shown.DateTime) || t.offset != shown.DateTime.offset) return edit;
  auto e = h.EntryAt(*at);
  if (!e) return Fail(e.error());
  if (!*e || (*e)->Value != shown.Value) return edit;
  edit.remove.push_back(*at);
  return edit;
}

Result<Edit> PlanClear(const History& h) {
  Edit edit;
  for (const uint32_t line : h.LiveLines()) {
    if (h.PinnedOf(line)) continue;
    auto e = h.EntryAt(line);
    if (!e) return Fail(e.error());
    if (*e) edit.remove.push_back(line);
  }
  return edit;
}

Result<Edit> PlanExpire(const History& h, text::Time now, std::chrono::seconds maxAge) {
  Edit edit;
  for (const uint32_t line : h.LiveLines()) {
    if (h.PinnedOf(line) || !OlderThan(h.TimeOf(line), now, maxAge)) continue;
    // A line that proves to be no entry is no entry to remove.
    auto e = h.EntryAt(line);
    if (!e) return Fail(e.error());
    if (*e) edit.remove.push_back(line);
  }
  return edit;
}

Result<Edit> PlanSetPinned(const History& h, const std::vector<std::string>& ids, bool pinned,
                           std::vector<bool>& found) {
  Edit edit;
  auto st = forEachNamed(h, ids, found, [&](uint32_t line, Entry& e) {
    if (e.Pinned == pinned) return;
    e.Pinned = pinned;
    edit.replace.emplace_back(line, std::move(e));
  });
  if (!st) return Fail(st.error());
  return edit;
}

}  // namespace vup::database
