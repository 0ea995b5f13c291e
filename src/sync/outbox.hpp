// Outbox: what a command on this machine tells the other machines of a
// synced history. A person's deletions (`vup -d`, the list's `d`,
// `--clear`) become deletion records in this device's log; trims, limits
// and expiry never come here. A text a command records itself (`--copy -`)
// goes into the same log as the monitor's do. A deletion undone (the list's
// `u`) goes back to the other machines as a new entry of this device under a
// fresh identity: the old one stays deleted everywhere.
//
// The command layer makes one for an invocation when "syncDir" is set and
// hands it down; nothing here is process-wide.
#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"
#include "database/entry.hpp"
#include "sync/folder.hpp"

namespace vup::sync {

class Outbox {
 public:
  // `cfg` has SyncDir and Device set; `configDir` is where the own log's
  // lock lives (config::ConfigDir()).
  Outbox(const config::Config& cfg, const std::string& configDir);

  // Appends one deletion record for each of `entries` that carries an
  // identity, in one write. An error leaves the local deletion as it is;
  // the caller reports it.
  Status Deleted(const std::vector<database::Entry>& entries);

  // The sync identity for a text a command is about to record: fresh and
  // random.
  static std::string NewIdentity();
  // Appends `e`, just recorded by a command under an identity NewIdentity
  // gave, to this device's log; nothing when it has none.
  Status Recorded(const database::Entry& e);

  // The identity an entry deleted a moment ago carries when it is put back:
  // a fresh one when `deleted` carried one (its deletion went to the other
  // devices), else none ("").
  std::string RestoredIdentity(const database::Entry& deleted) const;

  // Appends an entry record, as the monitor writes for a copy, for each of
  // `restored` (put back, their Sync from RestoredIdentity) that carries an
  // identity, in one write. An error leaves the local history as it is;
  // the caller reports it.
  Status Restored(const std::vector<database::Entry>& restored);

 private:
  Folder folder_;
};

}  // namespace vup::sync
