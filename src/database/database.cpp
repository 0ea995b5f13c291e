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

struct Database::Impl {
  Impl(const std::string& path, const LoadOptions& options) : file(path, SnapshotOptions{options.scan}) {}

  HistoryFile file;
  Snapshot snap;
  FileVersion seen;  // the version `snap` is of
  IDDraw ids;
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
    auto e = snap.ReadEntry(i);
    if (!e) return nullptr;
    auto ref = std::make_shared<Entry>(std::move(*e));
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
      if (at && snap.At(*at).Time().Equal(e->DateTime)) next.emplace(static_cast<uint32_t>(*at), weak);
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
    bool mustRead = file.ChangedSince(seen, *lock);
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
      auto outcome = file.Apply(*lock, current, version, *edit);
      if (!outcome) return Fail(outcome.error());
      if (*outcome == HistoryFile::Outcome::kFileChanged) {
        mustRead = true;
        continue;
      }
      if (fresh) snap = std::move(fresh->snapshot);
      seen = version;
      remap();
      return {};
    }
    return Fail(Error("write " + file.Path() + ": the file kept changing"));
  }
};

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() = default;

Result<std::unique_ptr<Database>> Database::Load(const std::string& path, const LoadOptions& options) {
  auto impl = std::make_unique<Impl>(path, options);
  auto r = impl->file.ReadNow();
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
  auto st = d.change([&](const Snapshot& s) -> Result<Edit> {
    auto plan = PlanAdd(SnapshotHistory(s), value, now, ifNew, options, d.ids);
    if (!plan) return Fail(plan.error());
    added = std::move(plan->added);
    return std::move(plan->edit);
  });
  if (!st) return Fail(st.error());
  if (!added) return EntryRef{};
  auto e = std::make_shared<Entry>(std::move(*added));
  if (auto at = d.snap.Find(e->ID)) d.remember(*at, e);
  return e;
}

Result<size_t> Database::AddBatch(std::vector<Entry> entries) {
  Impl& d = *impl_;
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

Result<std::vector<bool>> Database::SetPinned(const std::vector<std::string>& ids, bool pinned) {
  std::vector<bool> found;
  auto st =
      impl_->change([&](const Snapshot& s) { return PlanSetPinned(SnapshotHistory(s), ids, pinned, found); });
  if (!st) return Fail(st.error());
  return found;
}

std::vector<EntryRef> Database::List(int64_t limit) const {
  const Impl& d = *impl_;
  std::vector<EntryRef> out;
  const std::vector<uint32_t> order = d.snap.NewestFirst(limit);
  out.reserve(order.size());
  Snapshot::Reader reader(d.snap);
  for (const uint32_t i : order) {
    if (auto it = d.handed.find(i); it != d.handed.end()) {
      if (EntryRef e = it->second.lock()) {
        out.push_back(std::move(e));
        continue;
      }
    }
    auto e = reader.Entry(i);
    if (!e) continue;
    auto ref = std::make_shared<Entry>(std::move(*e));
    d.remember(i, ref);
    out.push_back(std::move(ref));
  }
  return out;
}

Status Database::ForEachNewest(int64_t limit, const std::function<bool(const Entry&)>& visit) const {
  const Impl& d = *impl_;
  Snapshot::Reader reader(d.snap);
  for (const uint32_t i : d.snap.NewestFirst(limit)) {
    auto e = reader.Entry(i);
    if (!e) return Fail(e.error());
    if (!visit(*e)) break;
  }
  return {};
}

Result<EntryRef> Database::Get(std::string_view id) const {
  auto at = impl_->snap.Find(id);
  if (!at) return Fail(ErrNotFound);
  EntryRef e = impl_->refOf(*at);
  if (!e) return Fail(ErrNotFound);
  return e;
}

EntryRef Database::MostRecent() const {
  auto at = impl_->snap.Newest();
  return at ? impl_->refOf(*at) : nullptr;
}

Status Database::Delete(std::string_view id) {
  auto found = DeleteIDs({std::string(id)});
  if (!found) return Fail(found.error());
  if (!(*found)[0]) return Fail(ErrNotFound);
  return {};
}

Result<std::vector<bool>> Database::DeleteIDs(const std::vector<std::string>& ids) {
  std::vector<bool> found;
  auto st = impl_->change(
      [&](const Snapshot& s) -> Result<Edit> { return PlanDelete(SnapshotHistory(s), ids, found); });
  if (!st) return Fail(st.error());
  return found;
}

Status Database::DeleteExact(const Entry& shown) {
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
  size_t removed = 0;
  auto st = impl_->change([&](const Snapshot& s) -> Result<Edit> {
    Edit edit = PlanClear(SnapshotHistory(s));
    removed = edit.remove.size();
    return edit;
  });
  if (!st) return Fail(st.error());
  return removed;
}

Status Database::Refresh() {
  Impl& d = *impl_;
  if (!d.file.ChangedSince(d.seen)) return {};
  auto r = d.file.ReadNow();
  if (!r) return Fail(r.error());
  d.snap = std::move(r->snapshot);
  d.seen = r->version;
  d.remap();
  return {};
}

size_t Database::Count() const { return impl_->snap.Count(); }

void Database::VisitNewestFirst(const std::function<bool(std::string_view value, size_t slot)>& visit) const {
  const Impl& d = *impl_;
  Snapshot::Reader reader(d.snap);
  for (const uint32_t i : d.snap.NewestFirst(0)) {
    auto e = reader.Entry(i);
    if (!e) continue;
    if (!visit(e->Value, i)) return;
  }
}

void Database::VisitTextNewestFirst(
    const std::function<bool(std::string_view text, bool json, size_t slot)>& visit) const {
  const Impl& d = *impl_;
  Snapshot::Reader reader(d.snap);
  ScannedLine sc;
  for (const uint32_t i : d.snap.NewestFirst(0)) {
    std::string_view line = reader.Line(i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!ScanLine(line, sc, d.snap.Options().scan)) continue;
    if (!visit(sc.value, sc.valueEscaped, i)) return;
  }
}

EntryRef Database::EntryAt(size_t slot) const {
  if (slot >= impl_->snap.Lines() || !impl_->snap.At(slot).IsEntry()) return nullptr;
  return impl_->refOf(slot);
}

const std::string& Database::Path() const { return impl_->file.Path(); }

const Snapshot& Database::Current() const { return impl_->snap; }

}  // namespace vup::database
