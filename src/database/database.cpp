#include "database/database.hpp"

#include <algorithm>
#include <unordered_map>

#include "database/historyfile.hpp"
#include "database/index.hpp"
#include "database/snapshot.hpp"
#include "os/clock.hpp"

namespace vup::database {

const Error ErrNotFound("entry not found");

namespace {

// Kept under this many bytes, a line reads back (see kMaxLineBytes).
Status fitsInALine(const Entry& e) {
  const size_t len = EncodeLine(e).size() - 1;
  if (len < kMaxLineBytes) return {};
  return Fail(Error("cannot add entry: its line in the history file would be " + std::to_string(len) +
                    " bytes, the most that can be read back is " + std::to_string(kMaxLineBytes - 1)));
}

}  // namespace

// The hashes of the values by ID, for dedupe "all": a copy compares its text
// with the few entries whose hash is its own, not with every value.
class ValueHashes {
 public:
  static uint64_t Of(std::string_view value) { return std::hash<std::string_view>{}(value); }
  bool Valid() const { return valid_; }
  void Invalidate() {
    valid_ = false;
    hex_.clear();
    other_.clear();
  }
  // Reads every value of `s` once.
  Status Build(const Snapshot& s) {
    Invalidate();
    hex_.assign(kIDSpace, 0);
    // In the file's order, so that the reads go through the file once.
    Snapshot::Reader reader(s);
    for (size_t i = 0; i < s.Lines(); ++i) {
      if (!s.At(i).IsEntry()) continue;
      auto e = reader.Entry(i);
      if (!e) return Fail(e.error());
      if (*e) Set((*e)->ID, Of((*e)->Value));
    }
    valid_ = true;
    return {};
  }
  void Set(const std::string& id, uint64_t h) {
    // 0 stands for no entry; a value hashing to 0 is stored as 1.
    h = h == 0 ? 1 : h;
    if (const int k = HexKey(id); k >= 0) {
      hex_[static_cast<size_t>(k)] = h;
    } else {
      other_[id] = h;
    }
  }
  void Erase(const std::string& id) {
    if (const int k = HexKey(id); k >= 0) {
      hex_[static_cast<size_t>(k)] = 0;
    } else {
      other_.erase(id);
    }
  }
  // The IDs whose value hashes as `value` does.
  std::vector<std::string> IDsOf(std::string_view value) const {
    uint64_t h = Of(value);
    h = h == 0 ? 1 : h;
    std::vector<std::string> out;
    for (size_t k = 0; k < hex_.size(); ++k) {
      if (hex_[k] == h) out.push_back(HexID(static_cast<uint16_t>(k)));
    }
    for (const auto& [id, v] : other_) {
      if (v == h) out.push_back(id);
    }
    return out;
  }

 private:
  bool valid_ = false;
  std::vector<uint64_t> hex_;
  std::unordered_map<std::string, uint64_t> other_;
};

// A snapshot whose equal values are found by their hashes.
class HashedHistory : public SnapshotHistory {
 public:
  HashedHistory(const Snapshot& s, const ValueHashes& h) : SnapshotHistory(s), s_(s), h_(h) {}
  std::vector<uint32_t> MayHold(std::string_view value) const override {
    std::vector<uint32_t> out;
    for (const std::string& id : h_.IDsOf(value)) {
      if (auto at = s_.Find(id)) out.push_back(static_cast<uint32_t>(*at));
    }
    return out;
  }

 private:
  const Snapshot& s_;
  const ValueHashes& h_;
};

// The entries' sync identities, for an import: which entry holds an
// identity is found without reading the file. 24 bytes an entry that has
// one, sorted; entries of IDs not in the store's own form aside.
class SyncIndex {
 public:
  struct Key {
    uint64_t hi = 0, lo = 0;
    auto operator<=>(const Key&) const = default;
  };
  static std::optional<Key> KeyOf(std::string_view sync) {
    if (sync.size() != 32) return std::nullopt;
    Key k;
    for (size_t i = 0; i < 32; ++i) {
      const char c = sync[i];
      uint64_t v;
      if (c >= '0' && c <= '9') {
        v = static_cast<uint64_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = static_cast<uint64_t>(c - 'a' + 10);
      } else {
        return std::nullopt;
      }
      uint64_t& half = i < 16 ? k.hi : k.lo;
      half = (half << 4) | v;
    }
    return k;
  }
  bool ValidFor(uint64_t generation) const { return valid_ && generation_ == generation; }
  void Invalidate() {
    valid_ = false;
    hex_.clear();
    hex_.shrink_to_fit();
    other_.clear();
  }
  Status Build(const Snapshot& s) {
    Invalidate();
    Snapshot::Reader reader(s);
    for (size_t i = 0; i < s.Lines(); ++i) {
      if (!s.At(i).IsEntry()) continue;
      auto e = reader.Entry(i, nullptr, false);
      if (!e) return Fail(e.error());
      if (*e) Set(**e);
    }
    std::sort(hex_.begin(), hex_.end());
    valid_ = true;
    return {};
  }
  void MarkValid(uint64_t generation) {
    valid_ = true;
    generation_ = generation;
  }
  // Before Build's sort, or one at a time after it.
  void Set(const Entry& e, bool sorted = false) {
    auto k = KeyOf(e.Sync);
    if (!k) return;
    if (const int h = HexKey(e.ID); h >= 0) {
      const Slot slot{*k, static_cast<uint16_t>(h)};
      if (!sorted) {
        hex_.push_back(slot);
      } else {
        hex_.insert(std::lower_bound(hex_.begin(), hex_.end(), slot), slot);
      }
    } else {
      other_.emplace_back(*k, e.ID);
    }
  }
  // Many after Build's sort: the new slots sorted on their own and merged
  // in once, not each moved into place.
  template <class Range, class KeyOfItem>
  void SetAll(const Range& items, KeyOfItem entryOf) {
    const auto was = static_cast<std::ptrdiff_t>(hex_.size());
    for (const auto& item : items) Set(entryOf(item));
    std::sort(hex_.begin() + was, hex_.end());
    std::inplace_merge(hex_.begin(), hex_.begin() + was, hex_.end());
  }
  // Many in one pass over the index.
  void EraseIDs(const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    std::vector<int> hex;
    std::vector<std::string_view> other;
    for (const std::string& id : ids) {
      if (const int h = HexKey(id); h >= 0) {
        hex.push_back(h);
      } else {
        other.push_back(id);
      }
    }
    std::sort(hex.begin(), hex.end());
    if (!hex.empty())
      std::erase_if(hex_,
                    [&](const Slot& s) { return std::binary_search(hex.begin(), hex.end(), int{s.id}); });
    if (!other.empty())
      std::erase_if(other_,
                    [&](const auto& kv) { return std::ranges::find(other, kv.second) != other.end(); });
  }
  void EraseID(const std::string& id) {
    if (const int h = HexKey(id); h >= 0) {
      std::erase_if(hex_, [&](const Slot& s) { return s.id == h; });
    } else {
      std::erase_if(other_, [&](const auto& kv) { return kv.second == id; });
    }
  }
  // The IDs of the entries that carry `sync` (the first in the file is the
  // caller's to pick).
  std::vector<std::string> IDsOf(std::string_view sync) const {
    std::vector<std::string> out;
    auto k = KeyOf(sync);
    if (!k) return out;
    for (auto it = std::lower_bound(hex_.begin(), hex_.end(), Slot{*k, 0}); it != hex_.end() && it->key == *k;
         ++it) {
      out.push_back(HexID(it->id));
    }
    for (const auto& [key, id] : other_) {
      if (key == *k) out.push_back(id);
    }
    return out;
  }

 private:
  struct Slot {
    Key key;
    uint16_t id;
    auto operator<=>(const Slot&) const = default;
  };
  bool valid_ = false;
  uint64_t generation_ = 0;
  std::vector<Slot> hex_;
  std::vector<std::pair<Key, std::string>> other_;
};

// A snapshot seen by an import: identities by the index, equal values by
// their hashes when there are any.
class ImportHistory : public SnapshotHistory {
 public:
  ImportHistory(const Snapshot& s, const SyncIndex& index, const ValueHashes* hashes)
      : SnapshotHistory(s), s_(s), index_(index), hashes_(hashes) {}
  Result<std::optional<uint32_t>> FindSync(std::string_view sync) const override {
    std::optional<uint32_t> first;
    for (const std::string& id : index_.IDsOf(sync)) {
      auto at = s_.Find(id);
      if (at && (!first || *at < *first)) first = static_cast<uint32_t>(*at);
    }
    return first;
  }
  std::vector<uint32_t> MayHold(std::string_view value) const override {
    if (hashes_ == nullptr) return SnapshotHistory::MayHold(value);
    std::vector<uint32_t> out;
    for (const std::string& id : hashes_->IDsOf(value)) {
      if (auto at = s_.Find(id)) out.push_back(static_cast<uint32_t>(*at));
    }
    return out;
  }

 private:
  const Snapshot& s_;
  const SyncIndex& index_;
  const ValueHashes* hashes_;
};

struct Database::Impl {
  Impl(const std::string& path, const LoadOptions& options)
      : file(path, SnapshotOptions{options.scan}), index(options.indexDir, path) {}

  HistoryFile file;
  Index index;
  Snapshot snap;
  FileVersion seen;  // the version `snap` is of
  // `snap` holds lines the index gave, each checked as it is read: one that
  // does not read as the index said makes the store read the file whole.
  bool fromIndex = false;
  IDDraw ids;
  // Kept from the first copy with dedupe "all" on, for `snap` as it is;
  // a reading of the file that another process changed drops them.
  ValueHashes hashes;
  // Kept from the first import, for `snap` as of `generation`, which every
  // change and every fresh reading moves on.
  SyncIndex syncs;
  uint64_t generation = 0;
  bool readFresh = false;  // the last change read the file anew first
  // The records handed out, by line: while anyone holds one, whoever asks
  // for that entry gets the very same record (a memo of identities only,
  // so reading methods stay const: it changes nothing any method returns
  // but which copy it is).
  mutable std::unordered_map<uint32_t, std::weak_ptr<Entry>> handed;
  mutable size_t sweepAt = 64;

  void remember(size_t i, const EntryRef& e) const {
    handed[static_cast<uint32_t>(i)] = e;
    if (handed.size() < sweepAt) return;
    std::erase_if(handed, [](const auto& kv) { return kv.second.expired(); });
    sweepAt = 2 * handed.size() + 64;
  }

  // Whether line `i`, as the index gave it, still stands where it said.
  bool inPlace(size_t i) const { return !fromIndex || Index::LineInPlace(snap, i); }

  // After a line the index gave proved wrong: the file read whole, the index
  // made anew. False when `snap` did not come from the index (or the reading
  // fails): nothing to mend then.
  bool readWhole() {
    if (!fromIndex) return false;
    fromIndex = false;
    auto r = file.ReadNow();
    if (!r) return false;
    snap = std::move(r->snapshot);
    seen = r->version;
    hashes.Invalidate();
    handed.clear();
    index.Save(snap, seen.stamp, &r->detail);
    return true;
  }

  // Set while `snap` is the reading for one ID (LoadOptions::only).
  std::optional<std::string> only;

  // `snap` as a whole reading has it, for every use but the one ID's Get.
  void whole() {
    if (!snap.Partial()) return;
    auto r = file.ReadNow(&index);
    handed.clear();
    hashes.Invalidate();
    if (!r) {
      snap = Snapshot();  // never the partial one for a whole reading
      return;
    }
    take(std::move(*r));
    ++generation;
  }

  // Takes in a reading of the file.
  void take(HistoryFile::Read r) {
    snap = std::move(r.snapshot);
    seen = r.version;
    fromIndex = r.use != IndexUse::kNone;
    // A few lines another program appended are read again by the next
    // reading (as cheaply); more are worth the index written whole.
    constexpr uint64_t kWorthSaving = 64 << 10;
    if (r.use == IndexUse::kNone || (r.use == IndexUse::kExtended && index.ExtendedBy() >= kWorthSaving)) {
      index.Save(snap, seen.stamp, &r.detail);
    }
  }

  // The record of line `i`, or nullptr when the file no longer holds it;
  // `broken` is set when the line proved not to be what the index said.
  EntryRef refOf(size_t i, bool* broken = nullptr) const {
    if (auto it = handed.find(static_cast<uint32_t>(i)); it != handed.end()) {
      if (EntryRef e = it->second.lock()) return e;
    }
    auto e = snap.ReadEntry(i);
    if (fromIndex && (!e || !inPlace(i))) {
      if (broken) *broken = true;
      return nullptr;
    }
    if (!e || !*e) return nullptr;
    auto ref = std::make_shared<Entry>(std::move(**e));
    remember(i, ref);
    return ref;
  }

  // After `snap` changed: the records handed out by Add follow their lines.
  void remap() {
    std::unordered_map<uint32_t, std::weak_ptr<Entry>> next;
    for (auto& [line, weak] : handed) {
      EntryRef e = weak.lock();
      if (!e) continue;
      auto at = snap.Find(e->ID);
      if (at && snap.At(*at).Time().Equal(e->DateTime) && snap.At(*at).Time().offset == e->DateTime.offset) {
        next.emplace(static_cast<uint32_t>(*at), weak);
      }
    }
    handed = std::move(next);
    sweepAt = 2 * handed.size() + 64;
  }

  // The one way to change the history: under the lock, on the file's current
  // snapshot, `plan` decides the edit and the history file applies it. On
  // success `snap` and `seen` are the file's new version; on failure
  // nothing here has changed.
  Status change(const std::function<Result<Edit>(const Snapshot&)>& plan) {
    whole();
    auto lock = file.Lock();
    if (!lock) return Fail(lock.error());
    bool mustRead = file.ChangedSince(seen, *lock);
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      std::optional<HistoryFile::Read> fresh;
      if (mustRead) {
        auto r = file.ReadNow();
        if (!r) return Fail(r.error());
        fresh.emplace(std::move(*r));
        index.Describes(fresh->detail);
      }
      Snapshot& current = fresh ? fresh->snapshot : snap;
      FileVersion version = fresh ? fresh->version : seen;
      auto edit = plan(current);
      if (!edit) {
        // A line the index gave that does not read as it said.
        if (!fresh && fromIndex) {
          fromIndex = false;
          mustRead = true;
          continue;
        }
        return Fail(edit.error());
      }
      // A rewrite copies lines by the places the snapshot holds: only from
      // a reading of the whole file, never from the index.
      if (!fresh && fromIndex && !file.Appends(current, version, *edit)) {
        fromIndex = false;
        mustRead = true;
        continue;
      }
      const bool appends = file.Appends(current, version, *edit);
      const size_t linesBefore = current.Lines();
      const uint64_t sizeBefore = current.Size();
      // The file just before an append, for the index's record of it.
      std::optional<os::FileDetail> before;
      if (appends && current.Fd() >= 0) {
        if (auto d = os::DetailOf(current.Fd(), file.Path())) before = *d;
      }
      auto outcome = file.Apply(*lock, current, version, *edit);
      if (!outcome) return Fail(outcome.error());
      if (*outcome == HistoryFile::Outcome::kFileChanged) {
        mustRead = true;
        continue;
      }
      if (fresh) {
        snap = std::move(fresh->snapshot);
        hashes.Invalidate();
        fromIndex = false;
      }
      readFresh = fresh.has_value();
      seen = version;
      ++generation;
      remap();
      if (edit->Empty()) {
        // Nothing written: the index stays as it was.
      } else if (appends) {
        index.Appended(snap, linesBefore, sizeBefore, seen.stamp, before);
      } else {
        index.Save(snap, seen.stamp);
      }
      return {};
    }
    return Fail(Error("write " + file.Path() + ": the file kept changing"));
  }
};

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() = default;

Result<std::unique_ptr<Database>> Database::Load(const std::string& path, const LoadOptions& options) {
  auto impl = std::make_unique<Impl>(path, options);
  auto r = impl->file.ReadNow(&impl->index, options.visitor, options.only ? &*options.only : nullptr);
  if (!r) return Fail(r.error());
  if (r->snapshot.Partial()) {
    // One ID's reading: kept out of the index, read whole for any other use.
    impl->snap = std::move(r->snapshot);
    impl->seen = r->version;
    impl->only = options.only;
  } else {
    impl->take(std::move(*r));
  }
  return std::unique_ptr<Database>(new Database(std::move(impl)));
}

Status Database::Save() {
  return impl_->change([](const Snapshot&) -> Result<Edit> {
    Edit e;
    e.rewrite = true;
    return e;
  });
}

Result<EntryRef> Database::Add(std::string value) { return addImpl(std::move(value), false, AddOptions{}); }

Result<EntryRef> Database::AddIfNew(std::string value) {
  return addImpl(std::move(value), true, AddOptions{});
}

Result<EntryRef> Database::AddIfNew(std::string value, const AddOptions& options) {
  return addImpl(std::move(value), true, options);
}

Result<EntryRef> Database::addImpl(std::string value, bool ifNew, const AddOptions& options) {
  Impl& d = *impl_;
  const text::Time now = os::Now();
  {
    Entry probe;
    probe.ID = "0000";
    probe.Value = value;
    probe.DateTime = now;
    if (auto st = fitsInALine(probe); !st) return Fail(st.error());
  }
  std::optional<Entry> added;
  std::vector<std::string> removedIDs;
  // Hashes made for a fresh reading of the file, taken once it is the store's.
  std::optional<ValueHashes> fresh;
  const bool indexed = d.syncs.ValidFor(d.generation);
  auto st = d.change([&](const Snapshot& s) -> Result<Edit> {
    Result<AddPlan> plan = Fail(Error("no plan"));
    if (options.dedupeAll) {
      const bool own = &s == &d.snap;
      if (!own || !d.hashes.Valid()) {
        fresh.emplace();
        if (auto built = fresh->Build(s); !built) return Fail(built.error());
      }
      plan = PlanAdd(HashedHistory(s, fresh ? *fresh : d.hashes), value, now, ifNew, options, d.ids);
    } else {
      plan = PlanAdd(SnapshotHistory(s), value, now, ifNew, options, d.ids);
    }
    if (!plan) return Fail(plan.error());
    added = std::move(plan->added);
    removedIDs.clear();
    for (const uint32_t line : plan->edit.remove) removedIDs.push_back(s.IDOf(line));
    return std::move(plan->edit);
  });
  if (!st) return Fail(st.error());
  if (fresh) d.hashes = std::move(*fresh);
  if (d.hashes.Valid()) {
    for (const std::string& id : removedIDs) d.hashes.Erase(id);
    if (added) d.hashes.Set(added->ID, ValueHashes::Of(added->Value));
  }
  // The identity index follows this process's own copies (the monitor's,
  // whose store the import shares), so an import after a copy reads no
  // line again.
  if (indexed && !d.readFresh) {
    for (const std::string& id : removedIDs) d.syncs.EraseID(id);
    if (added) d.syncs.Set(*added, true);
    d.syncs.MarkValid(d.generation);
  }
  if (!added) return EntryRef{};
  auto e = std::make_shared<Entry>(std::move(*added));
  if (auto at = d.snap.Find(e->ID)) d.remember(*at, e);
  return e;
}

Result<size_t> Database::AddBatch(std::vector<Entry> entries) {
  Impl& d = *impl_;
  d.hashes.Invalidate();
  for (const Entry& e : entries) {
    Entry probe = e;
    probe.ID = "0000";
    if (auto st = fitsInALine(probe); !st) return Fail(st.error());
  }
  const size_t n = entries.size();
  if (n == 0) return size_t{0};
  auto st = d.change([&](const Snapshot& s) { return PlanAddBatch(SnapshotHistory(s), entries, d.ids); });
  if (!st) return Fail(st.error());
  return n;
}

Result<ImportOutcome> Database::Import(ImportRequest request, const AddOptions& options) {
  Impl& d = *impl_;
  const text::Time now = os::Now();
  ImportOutcome out;
  std::optional<SyncIndex> freshIndex;
  std::optional<ValueHashes> freshHashes;
  std::vector<std::string> removedIDs;
  // What the index and the hashes learn of the appended entries.
  struct Appended {
    Entry key;  // ID and Sync only
    uint64_t hash;
  };
  std::vector<Appended> appended;
  auto st = d.change([&](const Snapshot& s) -> Result<Edit> {
    const bool own = &s == &d.snap;
    freshIndex.reset();
    freshHashes.reset();
    if (!own || !d.syncs.ValidFor(d.generation)) {
      freshIndex.emplace();
      if (auto built = freshIndex->Build(s); !built) return Fail(built.error());
    }
    if (options.dedupeAll && (!own || !d.hashes.Valid())) {
      freshHashes.emplace();
      if (auto built = freshHashes->Build(s); !built) return Fail(built.error());
    }
    const ValueHashes* hashes = nullptr;
    if (options.dedupeAll) hashes = freshHashes ? &*freshHashes : &d.hashes;
    // A second attempt (the file changed under the first) plans on the same request.
    auto plan = PlanImport(ImportHistory(s, freshIndex ? *freshIndex : d.syncs, hashes), request, now,
                           options, d.ids);
    if (!plan) return Fail(plan.error());
    for (const Entry& e : plan->edit.add) {
      Entry probe = e;
      probe.ID = "0000";
      if (auto fits = fitsInALine(probe); !fits) return Fail(fits.error());
    }
    removedIDs.clear();
    for (const uint32_t line : plan->edit.remove) removedIDs.push_back(s.IDOf(line));
    appended.clear();
    for (const Entry& e : plan->edit.add) {
      Appended a;
      a.key.ID = e.ID;
      a.key.Sync = e.Sync;
      a.hash = options.dedupeAll ? ValueHashes::Of(e.Value) : 0;
      appended.push_back(std::move(a));
    }
    out.aliases = std::move(plan->aliases);
    out.added = std::move(plan->added);
    out.kept = std::move(plan->kept);
    out.dropped = plan->dropped;
    out.removed = plan->edit.remove.size();
    out.changed = !plan->edit.Empty();
    return std::move(plan->edit);
  });
  if (!st) return Fail(st.error());
  if (freshIndex) d.syncs = std::move(*freshIndex);
  if (freshHashes) d.hashes = std::move(*freshHashes);
  d.syncs.EraseIDs(removedIDs);
  if (d.hashes.Valid()) {
    for (const std::string& id : removedIDs) d.hashes.Erase(id);
  }
  if (!options.dedupeAll) d.hashes.Invalidate();
  d.syncs.SetAll(appended, [](const Appended& a) -> const Entry& { return a.key; });
  if (d.hashes.Valid()) {
    for (const Appended& a : appended) d.hashes.Set(a.key.ID, a.hash);
  }
  d.syncs.MarkValid(d.generation);
  return out;
}

Result<std::vector<EntryRef>> Database::Restore(const std::vector<Entry>& entries,
                                                const AddOptions& options) {
  Impl& d = *impl_;
  for (const Entry& e : entries) {
    if (auto st = fitsInALine(e); !st) return Fail(st.error());
  }
  d.hashes.Invalidate();
  std::vector<Entry> restored;
  auto st = d.change(
      [&](const Snapshot& s) { return PlanRestore(SnapshotHistory(s), entries, options, d.ids, restored); });
  if (!st) return Fail(st.error());
  std::vector<EntryRef> out;
  for (const Entry& e : restored) {
    auto at = d.snap.Find(e.ID);
    EntryRef ref = at ? d.refOf(*at) : nullptr;
    if (!ref) return Fail(ErrNotFound);
    out.push_back(std::move(ref));
  }
  return out;
}

Result<std::vector<bool>> Database::SetPinned(const std::vector<std::string>& ids, bool pinned) {
  impl_->hashes.Invalidate();
  std::vector<bool> found;
  auto st =
      impl_->change([&](const Snapshot& s) { return PlanSetPinned(SnapshotHistory(s), ids, pinned, found); });
  if (!st) return Fail(st.error());
  return found;
}

std::vector<EntryRef> Database::List(int64_t limit) const {
  impl_->whole();
  Impl& d = *impl_;
  std::vector<EntryRef> out;
  bool broken = false;
  const auto visit = [&](size_t i, Entry& e) {
    if (!d.inPlace(i)) {
      broken = true;
      return false;
    }
    if (auto it = d.handed.find(static_cast<uint32_t>(i)); it != d.handed.end()) {
      if (EntryRef held = it->second.lock()) {
        out.push_back(std::move(held));
        return true;
      }
    }
    auto ref = std::make_shared<Entry>(std::move(e));
    d.remember(i, ref);
    out.push_back(std::move(ref));
    return true;
  };
  auto st = d.snap.VisitNewest(limit, visit);
  if ((broken || !st) && d.readWhole()) {
    out.clear();
    (void)d.snap.VisitNewest(limit, visit);
  }
  return out;
}

Result<size_t> Database::ForEachNewest(int64_t limit, const std::function<bool(const Entry&)>& visit) const {
  impl_->whole();
  Impl& d = *impl_;
  size_t n = 0;
  // The entries are handed on as they are read: those the index gives are
  // all checked first, so that a mismatch is found before any is handed.
  if (d.fromIndex) {
    bool broken = false;
    auto st = d.snap.VisitNewest(limit, [&](size_t i, Entry&) {
      broken = !d.inPlace(i);
      return !broken;
    });
    if (broken || !st) d.readWhole();
  }
  auto st = d.snap.VisitNewest(limit, [&](size_t, Entry& e) {
    ++n;
    return visit(e);
  });
  if (!st) return Fail(st.error());
  return n;
}

Result<EntryRef> Database::Get(std::string_view id) const {
  Impl& d = *impl_;
  if (d.snap.Partial() && d.only == id) {
    // The reading made for this ID.
    auto at = d.snap.Find(id);
    if (!at) return Fail(ErrNotFound);
    auto e = d.snap.ReadEntry(*at);
    if (!e || !*e) return Fail(ErrNotFound);
    return EntryRef(std::make_shared<Entry>(std::move(**e)));
  }
  d.whole();
  for (;;) {
    auto at = d.snap.Find(id);
    if (!at) return Fail(ErrNotFound);
    bool broken = false;
    EntryRef e = d.refOf(*at, &broken);
    if (broken && d.readWhole()) continue;
    if (!e) return Fail(ErrNotFound);
    return e;
  }
}

EntryRef Database::MostRecent() const {
  impl_->whole();
  Impl& d = *impl_;
  for (;;) {
    auto at = SnapshotHistory(d.snap).Newest();
    if (!at || !*at) return nullptr;
    bool broken = false;
    EntryRef e = d.refOf(**at, &broken);
    if (broken && d.readWhole()) continue;
    return e;
  }
}

Status Database::Delete(std::string_view id) {
  auto found = DeleteIDs({std::string(id)});
  if (!found) return Fail(found.error());
  if (!(*found)[0]) return Fail(ErrNotFound);
  return {};
}

Result<std::vector<bool>> Database::DeleteIDs(const std::vector<std::string>& ids) {
  impl_->hashes.Invalidate();
  std::vector<bool> found;
  auto st = impl_->change(
      [&](const Snapshot& s) -> Result<Edit> { return PlanDelete(SnapshotHistory(s), ids, found); });
  if (!st) return Fail(st.error());
  return found;
}

Status Database::DeleteExact(const Entry& shown) {
  impl_->hashes.Invalidate();
  bool removed = false;
  auto st = impl_->change([&](const Snapshot& s) -> Result<Edit> {
    auto edit = PlanDeleteExact(SnapshotHistory(s), shown);
    if (edit) removed = !edit->remove.empty();
    return edit;
  });
  if (!st) return st;
  if (!removed) return Fail(ErrNotFound);
  return {};
}

Result<size_t> Database::Clear() {
  impl_->hashes.Invalidate();
  size_t removed = 0;
  auto st = impl_->change([&](const Snapshot& s) -> Result<Edit> {
    auto edit = PlanClear(SnapshotHistory(s));
    if (edit) removed = edit->remove.size();
    return edit;
  });
  if (!st) return Fail(st.error());
  return removed;
}

Result<size_t> Database::Expire(std::chrono::seconds maxAge) {
  if (maxAge.count() <= 0) return size_t{0};
  const text::Time now = os::Now();
  size_t removed = 0;
  auto st = impl_->change([&](const Snapshot& s) -> Result<Edit> {
    auto edit = PlanExpire(SnapshotHistory(s), now, maxAge);
    if (edit) removed = edit->remove.size();
    return edit;
  });
  if (!st) return Fail(st.error());
  return removed;
}

size_t Database::PinnedCount() const {
  impl_->whole();
  const Snapshot& s = impl_->snap;
  size_t n = 0;
  for (size_t i = 0; i < s.Lines(); ++i) n += s.At(i).IsEntry() && s.At(i).pinned ? 1 : 0;
  return n;
}

Status Database::Refresh() {
  Impl& d = *impl_;
  if (d.snap.Partial()) {
    d.whole();
    return {};
  }
  if (!d.file.ChangedSince(d.seen)) return {};
  auto r = d.file.ReadNow(&d.index);
  if (!r) return Fail(r.error());
  d.take(std::move(*r));
  ++d.generation;
  d.hashes.Invalidate();
  d.remap();
  return {};
}

size_t Database::Count() const {
  impl_->whole();
  // Lines read from their ends count once read whole and proved entries.
  const Snapshot& s = impl_->snap;
  size_t n = 0;
  Snapshot::Reader reader(s);
  for (size_t i = 0; i < s.Lines(); ++i) {
    const Line& l = s.At(i);
    if (l.Kind() == LineKind::kEntryRead) {
      ++n;
    } else if (l.Kind() == LineKind::kEntryFromEnds) {
      auto e = reader.Entry(i);
      n += !e || *e;
    }
  }
  return n;
}

void Database::VisitNewestFirst(const std::function<bool(std::string_view value, size_t slot)>& visit) const {
  impl_->whole();
  (void)impl_->snap.VisitNewest(0, [&](size_t i, Entry& e) { return visit(e.Value, i); });
}

void Database::VisitTextNewestFirst(
    const std::function<bool(std::string_view text, bool json, size_t slot)>& visit) const {
  impl_->whole();
  const Snapshot& s = impl_->snap;
  Snapshot::Reader reader(s);
  ScannedLine sc;
  for (const uint32_t i : s.NewestFirst(0)) {
    std::string_view line = reader.Line(i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line read from its ends is handed out before its value is read:
    // EntryAt tells whether it is an entry.
    if (s.At(i).Kind() == LineKind::kEntryFromEnds) {
      // The scan read this line's ends: the value lies between them.
      std::string_view value;
      if (!ValueBetweenEnds(line, value)) continue;
      if (!visit(value, true, i)) return;
      continue;
    }
    if (!ScanLine(line, sc, s.Options().scan)) continue;
    if (!visit(sc.value, sc.valueEscaped, i)) return;
  }
}

EntryRef Database::EntryAt(size_t slot) const {
  impl_->whole();
  if (slot >= impl_->snap.Lines() || !impl_->snap.At(slot).IsEntry()) return nullptr;
  // A slot stays valid until the store changes: a line the index gave that
  // proves wrong here is no entry (the next reading of the file is whole).
  bool broken = false;
  EntryRef e = impl_->refOf(slot, &broken);
  if (broken) {
    impl_->seen = FileVersion{};
    impl_->index.Drop();
  }
  return e;
}

const std::string& Database::Path() const { return impl_->file.Path(); }

const Snapshot& Database::Current() const {
  impl_->whole();
  return impl_->snap;
}

}  // namespace vup::database
