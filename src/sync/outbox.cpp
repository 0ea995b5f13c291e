#include "sync/outbox.hpp"

#include "os/clock.hpp"
#include "sync/syncer.hpp"

namespace vup::sync {

Outbox::Outbox(const config::Config& cfg, const std::string& configDir)
    : folder_(cfg.SyncDir, cfg.Device, LockPath(configDir)) {}

Status Outbox::Deleted(const std::vector<database::Entry>& entries) {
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
  if (records.empty()) return {};
  return folder_.Append(records);
}

std::string Outbox::NewIdentity() { return Identity::Random().Hex(); }

Status Outbox::Recorded(const database::Entry& e) { return Restored({e}); }

std::string Outbox::RestoredIdentity(const database::Entry& deleted) const {
  if (!Identity::Parse(deleted.Sync)) return {};
  return Identity::Random().Hex();
}

Status Outbox::Restored(const std::vector<database::Entry>& restored) {
  std::vector<Record> records;
  for (const database::Entry& e : restored) {
    auto id = Identity::Parse(e.Sync);
    if (!id) continue;
    Record r;
    r.id = *id;
    r.value = e.Value;
    r.time = e.DateTime;
    r.device = folder_.Device();
    records.push_back(std::move(r));
  }
  if (records.empty()) return {};
  return folder_.Append(records);
}

}  // namespace vup::sync
