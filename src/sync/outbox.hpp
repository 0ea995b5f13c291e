// Outbox: what a command on this machine tells the other machines of a
// synced history. A person's deletions (`vup -d`, the list's `d`) and a
// clear's become deletion records in this device's log, pins and unpins
// pin records; trims, limits and expiry never come here. A deleted text
// leaves the own log at once (it is rewritten without it). A text a command
// records itself (`--copy -`) goes into the same log as the monitor's do. A
// deletion undone (the list's `u`) goes back to the other machines as a new
// entry of this device under a fresh identity: the old one stays deleted
// everywhere.
//
// Records that cannot be written to the folder now (it is missing, full, or
// the log is not a file vup may append to) are kept in the configuration
// directory (vup-sync.outbox) and written by the next command or the
// monitor once the folder takes them.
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

// Where the outbox keeps what it could not write yet.
std::string OutboxPath(const std::string& configDir);

class Outbox {
 public:
  // `cfg` has SyncDir and Device set; `configDir` is where the own log's
  // lock and the outbox live (config::ConfigDir()).
  Outbox(const config::Config& cfg, const std::string& configDir);

  // What became of some records.
  enum class Told {
    kWritten,  // in the own log
    kKept,     // kept in the outbox, written later; `why` says what failed
  };
  // Deletion records for each of `entries` that carries an identity (a
  // clear's when `cleared`), then the own log rewritten without their
  // texts. An error: the records could not even be kept.
  Result<Told> Deleted(const std::vector<database::Entry>& entries, bool cleared, Error* why = nullptr);
  // Pin (or unpin) records for each of `entries` that carries an identity.
  Result<Told> Pinned(const std::vector<database::Entry>& entries, bool pinned, Error* why = nullptr);

  // Writes what the outbox kept, if anything; true when it is empty now.
  Result<bool> Flush();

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
  Result<Told> tell(std::vector<Record> records, Error* why);
  Folder folder_;
  std::string outboxPath_;
  std::string outboxLock_;
};

// Writes what the outbox of `configDir` kept to `folder`'s own log;
// true when it is empty now. For the monitor, which writes through a
// Folder of its own.
Result<bool> FlushOutbox(const std::string& configDir, const Folder& folder);

}  // namespace vup::sync
