/*
 * Applies one import batch to the history: it refreshes the database view, walks the entries when
 * it has to, removes the deleted ones and appends the additions that are not duplicates. The walk
 * supplies the later steps with the IDs to delete, the identities held and the texts to compare
 * with. Deleted entries are left out of that comparison, so a text removed in this call does not
 * keep an addition out.
 */
#include "sync/store_history.hpp"

#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace vup::sync {

Result<std::vector<Alias>> StoreHistory::Apply(std::vector<ImportedEntry> adds,
                                               const std::vector<Identity>& deleted, bool checkHeld) {
  if (auto ok = db_.Refresh(); !ok) return Fail(ok.error());
  const bool walk = checkHeld || !deleted.empty() || dedupeAll_;
  const std::unordered_set<Identity, IdentityHash> gone(deleted.begin(), deleted.end());
  std::unordered_set<Identity, IdentityHash> held;
  std::vector<std::string> deleteIDs;
  // An entry as the dedupe rule compares with it: its ID ("" for one added
  // in this batch), and its identity when it has one.
  struct Holder {
    std::string id;
    std::optional<Identity> sync;
  };
  // The values' hashes, each with an entry that holds such a value, so that
  // a match is confirmed on the text itself.
  std::unordered_multimap<size_t, Holder> valueHashes;
  std::optional<std::string> newest;
  Holder newestHolder;
  const std::hash<std::string_view> hash;
  // Without a walk `held` starts empty, so an identity already in the history goes unnoticed here;
  // a caller unsure of that sets `checkHeld`.
  if (!walk) {
    if (auto e = db_.MostRecent()) {
      newest = e->Value;
      newestHolder = Holder{e->ID, Identity::Parse(e->Sync)};
    }
  }
  auto walked = !walk ? Result<size_t>(size_t{0}) : db_.ForEachNewest(0, [&](const database::Entry& e) {
    const std::optional<Identity> id = Identity::Parse(e.Sync);
    if (id) {
      // A deleted entry counts neither as held nor as newest. If the newest, "x", is deleted and
      // "y" comes next, an added "y" is passed over.
      if (gone.contains(*id)) {
        deleteIDs.push_back(e.ID);
        return true;
      }
      held.insert(*id);
    }
    if (!newest) {
      newest = e.Value;
      newestHolder = Holder{e.ID, id};
    }
    if (dedupeAll_) valueHashes.emplace(hash(e.Value), Holder{e.ID, id});
    return true;
  });
  if (!walked) return Fail(walked.error());
  if (!deleteIDs.empty()) {
    auto removed = db_.DeleteIDs(deleteIDs);
    if (!removed) return Fail(removed.error());
  }

  // The entry that already holds `value`, if any.
  const auto holderOf = [&](const std::string& value) -> std::optional<Holder> {
    auto [lo, hi] = valueHashes.equal_range(hash(value));
    for (auto it = lo; it != hi; ++it) {
      if (it->second.id.empty()) return it->second;  // one added in this batch
      // Fetched again to compare, because the map keeps hashes and IDs, not the texts.
      auto e = db_.Get(it->second.id);
      if (e && (*e)->Value == value) return it->second;
    }
    return std::nullopt;
  };
  std::vector<database::Entry> batch;
  std::vector<Alias> aliases;
  std::optional<std::string> last = newest;
  Holder lastHolder = newestHolder;
  batch.reserve(adds.size());
  for (ImportedEntry& a : adds) {
    if (held.contains(a.id)) continue;
    std::optional<Holder> dup;
    if (dedupeAll_) {
      dup = holderOf(a.value);
    } else if (last && *last == a.value) {
      dup = lastHolder;
    }
    if (dup) {
      // A holder without an identity cannot be an alias's target, so the addition is then passed
      // over without one.
      if (dup->sync && *dup->sync != a.id) aliases.push_back(Alias{a.id, *dup->sync});
      continue;
    }
    database::Entry e;
    e.Value = std::move(a.value);
    e.DateTime = a.time;
    e.Sync = a.id.Hex();
    if (dedupeAll_) {
      valueHashes.emplace(hash(e.Value), Holder{std::string(), a.id});
    } else {
      // The next addition is compared with this one alone: with "b" newest, the additions "a",
      // "a", "b", "a" leave "a", "b", "a" to append.
      last = e.Value;
      lastHolder = Holder{std::string(), a.id};
    }
    // Keeps out a second addition with the same identity in this batch.
    held.insert(a.id);
    batch.push_back(std::move(e));
  }
  if (!batch.empty()) {
    auto added = db_.AddBatch(std::move(batch));
    if (!added) return Fail(added.error());
  }
  return aliases;
}

Status StoreHistory::ForEachSynced(const std::function<void(const ImportedEntry&)>& visit) {
  if (auto ok = db_.Refresh(); !ok) return Fail(ok.error());
  // One object is reused for every visit, so the visitor must copy what it wants to keep.
  ImportedEntry out;
  auto walked = db_.ForEachNewest(0, [&](const database::Entry& e) {
    if (auto id = Identity::Parse(e.Sync)) {
      out.id = *id;
      out.value = e.Value;
      out.time = e.DateTime;
      visit(out);
    }
    return true;
  });
  if (!walked) return Fail(walked.error());
  return {};
}

}  // namespace vup::sync
