// Outbox: what a command on this machine tells the other machines of a
// synced history. A person's deletions (`vup -d`, the list's `d`,
// `--clear`) become deletion records in this device's log; trims, limits
// and expiry never come here.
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

 private:
  Folder folder_;
};

}  // namespace vup::sync
