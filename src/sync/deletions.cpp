/*
 * Turns local deletions, and deletions undone, into records appended to this device's own log. The
 * functions share one process-wide folder; while it is empty, they write nothing and report no
 * error.
 */
#include "sync/deletions.hpp"

#include <optional>

#include "os/clock.hpp"
#include "sync/syncer.hpp"

namespace vup::sync {
namespace {

std::optional<Folder>& folder() {
  static std::optional<Folder> f;
  return f;
}

}  // namespace

void SetDeletionConfig(const config::Config& cfg, const std::string& configDir) {
  if (cfg.SyncDir.empty()) {
    folder().reset();
    return;
  }
  folder().emplace(cfg.SyncDir, cfg.Device, LockPath(configDir));
}

Status NoteDeleted(const std::vector<database::Entry>& entries) {
  if (!folder()) return {};
  std::vector<Record> records;
  const text::Time now = os::Now();
  for (const database::Entry& e : entries) {
    auto id = Identity::Parse(e.Sync);
    if (!id) continue;
    Record r;
    r.kind = RecordKind::kDeletion;
    r.id = *id;
    r.time = now;
    records.push_back(r);
  }
  // When no entry had an identity, Append returns success before taking the lock or opening the
  // log.
  return folder()->Append(records);
}

std::string RestoredIdentity(const database::Entry& deleted) {
  if (!folder() || !Identity::Parse(deleted.Sync)) return {};
  // The old identity would not do: Folder::Compact drops an entry record whose identity a deletion
  // record in any log names.
  return Identity::Random().Hex();
}

Status NoteRestored(const std::vector<database::Entry>& restored) {
  if (!folder()) return {};
  std::vector<Record> records;
  for (const database::Entry& e : restored) {
    auto id = Identity::Parse(e.Sync);
    if (!id) continue;
    Record r;
    r.id = *id;
    r.value = e.Value;
    // The entry's own time, not the moment of the undo.
    r.time = e.DateTime;
    r.device = folder()->Device();
    records.push_back(std::move(r));
  }
  if (records.empty()) return {};
  return folder()->Append(records);
}

}  // namespace vup::sync
