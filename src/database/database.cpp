#include "database/database.hpp"

#include <unordered_map>

#include "database/historyfile.hpp"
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

struct Database::Impl {
  Impl(const std::string& path, const LoadOptions& options)
      : file(path, SnapshotOptions{options.scan}), oneShot(options.oneShot) {}

  HistoryFile file;
  const bool oneShot;
  // `snap` is empty for a file rewritten without its snapshot (oneShot): the
  // next reader reads the file first. Only what reads the store changes
  // these two, and only to what a reading of the file gives.
  mutable Snapshot snap;
  mutable bool stale = false;
  mutable FileVersion seen;  // the version `snap` is of

  // The snapshot to read from.
  // Set while `snap` is one ID's reading (LoadOptions::only).
  std::optional<std::string> only;

  const Snapshot& reading() const {
    if (stale || snap.Partial()) {
      auto r = file.ReadNow();
      if (r) {
        snap = std::move(r->snapshot);
        seen = r->version;
      } else {
        snap = Snapshot();  // never the partial one for a whole reading
      }
      stale = false;
    }
    return snap;
  }
  IDDraw ids;
  // Kept from the first copy with dedupe "all" on, for `snap` as it is;
  // a reading of the file that another process changed drops them.
  ValueHashes hashes;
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

  // The record of line `i`, or nullptr when the file no longer holds it.
  EntryRef refOf(size_t i) const {
    if (auto it = handed.find(static_cast<uint32_t>(i)); it != handed.end()) {
      if (EntryRef e = it->second.lock()) return e;
    }
    auto e = reading().ReadEntry(i);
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
    auto lock = file.Lock();
    if (!lock) return Fail(lock.error());
    bool mustRead = stale || snap.Partial() || file.ChangedSince(seen, *lock);
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      std::optional<HistoryFile::Read> fresh;
      if (mustRead) {
        auto r = file.ReadNow();
        if (!r) return Fail(r.error());
        fresh.emplace(std::move(*r));
      }
      Snapshot& current = fresh ? fresh->snapshot : snap;
      FileVersion version = fresh ? fresh->version : seen;
      auto edit = plan(current);
      if (!edit) return Fail(edit.error());
      auto outcome = file.Apply(*lock, current, version, *edit, !oneShot);
      if (!outcome) return Fail(outcome.error());
      if (*outcome == HistoryFile::Outcome::kFileChanged) {
        mustRead = true;
        continue;
      }
      if (fresh) {
        snap = std::move(fresh->snapshot);
        hashes.Invalidate();
      }
      seen = version;
      stale = *outcome == HistoryFile::Outcome::kRewritten;
      if (stale) {
        hashes.Invalidate();
        handed.clear();
      } else {
        remap();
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
  auto r = impl->file.ReadNow(options.visitor, options.only ? &*options.only : nullptr);
  impl->only = options.only;
  if (!r) return Fail(r.error());
  impl->snap = std::move(r->snapshot);
  impl->seen = r->version;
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
  if (!added) return EntryRef{};
  auto e = std::make_shared<Entry>(std::move(*added));
  if (auto at = d.reading().Find(e->ID)) d.remember(*at, e);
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
  const Impl& d = *impl_;
  std::vector<EntryRef> out;
  (void)d.reading().VisitNewest(limit, [&](size_t i, Entry& e) {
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
  });
  return out;
}

Result<size_t> Database::ForEachNewest(int64_t limit, const std::function<bool(const Entry&)>& visit) const {
  size_t n = 0;
  auto st = impl_->reading().VisitNewest(limit, [&](size_t, Entry& e) {
    ++n;
    return visit(e);
  });
  if (!st) return Fail(st.error());
  return n;
}

Result<EntryRef> Database::Get(std::string_view id) const {
  if (impl_->snap.Partial() && impl_->only == id) {
    // The reading made for this ID.
    auto at = impl_->snap.Find(id);
    if (!at) return Fail(ErrNotFound);
    auto e = impl_->snap.ReadEntry(*at);
    if (!e || !*e) return Fail(ErrNotFound);
    return EntryRef(std::make_shared<Entry>(std::move(**e)));
  }
  auto at = impl_->reading().Find(id);
  if (!at) return Fail(ErrNotFound);
  EntryRef e = impl_->refOf(*at);
  if (!e) return Fail(ErrNotFound);
  return e;
}

EntryRef Database::MostRecent() const {
  auto at = SnapshotHistory(impl_->reading()).Newest();
  return at && *at ? impl_->refOf(**at) : nullptr;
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
  const Snapshot& s = impl_->reading();
  size_t n = 0;
  for (size_t i = 0; i < s.Lines(); ++i) n += s.At(i).IsEntry() && s.At(i).pinned ? 1 : 0;
  return n;
}

Status Database::Refresh() {
  Impl& d = *impl_;
  if (!d.stale && !d.snap.Partial() && !d.file.ChangedSince(d.seen)) return {};
  auto r = d.file.ReadNow();
  if (!r) return Fail(r.error());
  d.snap = std::move(r->snapshot);
  d.seen = r->version;
  d.stale = false;
  d.hashes.Invalidate();
  d.remap();
  return {};
}

size_t Database::Count() const {
  // Lines read from their ends count once read whole and proved entries.
  const Snapshot& s = impl_->reading();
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
  (void)impl_->reading().VisitNewest(0, [&](size_t i, Entry& e) { return visit(e.Value, i); });
}

void Database::VisitTextNewestFirst(
    const std::function<bool(std::string_view text, bool json, size_t slot)>& visit) const {
  const Snapshot& s = impl_->reading();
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
  if (slot >= impl_->reading().Lines() || !impl_->reading().At(slot).IsEntry()) return nullptr;
  return impl_->refOf(slot);
}

const std::string& Database::Path() const { return impl_->file.Path(); }

const Snapshot& Database::Current() const { return impl_->reading(); }

}  // namespace vup::database
