#include "sync/store_history.hpp"

#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace vup::sync {

Status StoreHistory::Apply(std::vector<ImportedEntry> adds, const std::vector<Identity>& deleted,
                           bool checkHeld) {
  if (auto ok = db_.Refresh(); !ok) return Fail(ok.error());
  const bool walk = checkHeld || !deleted.empty() || dedupeAll_;
  const std::unordered_set<Identity, IdentityHash> gone(deleted.begin(), deleted.end());
  std::unordered_set<Identity, IdentityHash> held;
  std::vector<std::string> deleteIDs;
  // The values' hashes, each with an ID that holds such a value, so that a
  // match is confirmed on the text itself.
  std::unordered_multimap<size_t, std::string> valueHashes;
  std::optional<std::string> newest;
  const std::hash<std::string_view> hash;
  if (!walk) {
    if (auto e = db_.MostRecent()) newest = e->Value;
  }
  auto walked = !walk ? Status{} : db_.ForEachNewest(0, [&](const database::Entry& e) {
    if (!e.Sync.empty()) {
      if (auto id = Identity::Parse(e.Sync)) {
        if (gone.contains(*id)) {
          deleteIDs.push_back(e.ID);
          return true;
        }
        held.insert(*id);
      }
    }
    if (!newest) newest = e.Value;
    if (dedupeAll_) valueHashes.emplace(hash(e.Value), e.ID);
    return true;
  });
  if (!walked) return Fail(walked.error());
  if (!deleteIDs.empty()) {
    auto removed = db_.DeleteIDs(deleteIDs);
    if (!removed) return Fail(removed.error());
  }

  const auto heldAnywhere = [&](const std::string& value) {
    auto [lo, hi] = valueHashes.equal_range(hash(value));
    for (auto it = lo; it != hi; ++it) {
      if (it->second.empty()) return true;  // a value added in this batch
      auto e = db_.Get(it->second);
      if (e && (*e)->Value == value) return true;
    }
    return false;
  };
  std::vector<database::Entry> batch;
  std::optional<std::string> last = newest;
  batch.reserve(adds.size());
  for (ImportedEntry& a : adds) {
    if (held.contains(a.id)) continue;
    if (dedupeAll_ ? heldAnywhere(a.value) : (last && *last == a.value)) continue;
    database::Entry e;
    e.Value = std::move(a.value);
    e.DateTime = a.time;
    e.Sync = a.id.Hex();
    if (dedupeAll_) valueHashes.emplace(hash(e.Value), std::string());
    if (!dedupeAll_) last = e.Value;
    held.insert(a.id);
    batch.push_back(std::move(e));
  }
  if (batch.empty()) return {};
  auto added = db_.AddBatch(std::move(batch));
  if (!added) return Fail(added.error());
  return {};
}

Status StoreHistory::ForEachSynced(const std::function<void(const ImportedEntry&)>& visit) {
  if (auto ok = db_.Refresh(); !ok) return Fail(ok.error());
  ImportedEntry out;
  return db_.ForEachNewest(0, [&](const database::Entry& e) {
    if (auto id = Identity::Parse(e.Sync)) {
      out.id = *id;
      out.value = e.Value;
      out.time = e.DateTime;
      visit(out);
    }
    return true;
  });
}

}  // namespace vup::sync
