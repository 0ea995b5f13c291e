// Syncer: one history across a user's machines, through the shared folder
// a file sync engine carries.
//
// Out: after the monitor records a text, Recorded appends it to this
// device's log under the identity the history line carries. A person's
// deletion of an entry that has an identity becomes a deletion record
// (Deleted), a pin a pin record (outbox.hpp for the commands). In: Import
// reads every log from where it last stopped and hands the store, one
// batch at a time, the entries, deletions, clears and pins it has not met
// (database::Database::Import: the store alone decides what enters, by the
// local dedupe rule, pins, limits and the ID space, in one change under
// the history's lock); the reader's state is saved after each batch is in
// the history, so a process killed between the two reads that batch again,
// and the store, which holds its identities by then, adds nothing twice.
// An identity once imported, passed over or deleted is never imported
// again: trims and limits stay local.
//
// Thread contract: Recorded and Deleted may be called from one thread while
// Run (or Import) runs on another; the own log's writers serialise on its
// lock. Import and Run must not run at the same time in one process; across
// processes (two monitors of one history) imports take turns on a lock of
// their own and each reads the state the other saved.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"
#include "database/database.hpp"
#include "os/fs.hpp"
#include "sync/folder.hpp"
#include "sync/record.hpp"
#include "sync/state.hpp"

namespace vup::sync {

// What one Import did.
struct ImportResult {
  size_t offered = 0;                 // new entries handed to the history
  size_t added = 0;                   // of them, those it took in as new entries
  size_t deletions = 0;               // deletion records this device had not met before
  uint64_t skipped = 0;               // lines that did not read
  uint64_t foreignOwn = 0;            // records in the own log another installation wrote
  std::vector<std::string> problems;  // logs that could not be read
};

// The files of this machine beside the monitor's log: the reader's state
// and the lock of the own log's writers.
std::string StatePath(const std::string& configDir);
std::string LockPath(const std::string& configDir);
// The lock that lets one import at a time run on this history.
std::string ImportLockPath(const std::string& configDir);
// A mark that a batch is being imported, there only while it is.
std::string PendingPath(const std::string& configDir);

class Syncer {
 public:
  // `cfg` has SyncDir and Device set (its dedupe, maxEntries and maxAge are
  // the import's rules); `db` is borrowed, must outlive the syncer and is
  // used from the thread that imports only (or under `storeLock`). A state file that does not read is
  // reported once through `log` and replaced by a fresh state (every log is read again; what the history
  // holds is not added twice). `batchBytes` bounds the log bytes read into one batch (the batch's values are
  // held at once). `storeLock` (may be null; must outlive the syncer) is held around every use of `db`, for a
  // store shared with the monitor's thread.
  Syncer(const config::Config& cfg, const std::string& configDir, database::Database& db,
         std::function<void(const std::string&)> log, uint64_t batchBytes = kBatchBytes,
         std::mutex* storeLock = nullptr);
  static constexpr uint64_t kBatchBytes = uint64_t{16} << 20;

  // Appends this device's new entry to its log. Refused while another
  // installation writes there too (one writer a log); a text that misses
  // the log is written by the next import that finds the folder writable.
  Status Recorded(const Identity& id, const std::string& value, const text::Time& time);
  // Appends deletion records for these identities.
  Status Deleted(const std::vector<Identity>& ids, const text::Time& time);

  // Imports whatever the folder holds that was not read yet.
  Result<ImportResult> Import();
  // Compacts this device's own log when that is due, then Prune.
  Status Compact();
  // Forgets the identities no log of the folder names any more (no log can
  // bring them back), so the state holds what the folder still needs; the
  // deletions applied stay.
  Status Prune();
  // The most deletions the state keeps (those of identities never met here
  // count towards it and stop at it).
  static constexpr size_t kMaxDeletionsKept = size_t{1} << 20;
  // Appends to the own log the entries the history holds under an identity
  // that no log names and that did not come from elsewhere: texts whose
  // append was cut off by the end of the process that recorded them (or
  // lost from the log by another program). With `lost` (the own log was
  // removed or replaced), also a deletion record for each identity deleted
  // here that no log names any more, and a pin record for each pinned
  // entry. Returns how many records it wrote.
  Result<size_t> Republish(bool lost = false);
  // Whether the own log is missing, or is not the file (or is shorter than
  // where) the last import read it: removed or replaced by another program
  // or the sync engine.
  bool OwnLogLost() const;

  // Imports, compacts, then waits on the folder (inotify; no timer) and
  // imports again after every change, until `stop` is requested. Errors go
  // to `log` and never end the loop.
  void Run(std::stop_token stop);

  const Folder& folder() const { return folder_; }

 private:
  void loadState();
  Status republishKept(const std::unordered_set<std::string>& kept);
  std::string configDir_;
  Folder folder_;
  // Set from the import thread, read from the recording one.
  std::atomic<bool> foreignWriter_{false};  // another installation writes the own log
  std::atomic<bool> republishDue_{false};   // a recorded text missed the own log
  std::string statePath_;
  std::string importLockPath_;
  std::string pendingPath_;
  // The history may hold entries of the next batches: the state was lost,
  // or a batch's import was cut off before its state was saved.
  bool checkHeld_ = true;
  std::optional<os::FileStamp> stateStamp_;
  uint64_t stateFullBytes_ = 0;  // the state file's size when last written whole
  uint64_t batchBytes_;
  database::AddOptions rules_;
  database::Database& db_;
  std::mutex* storeLock_;
  std::unique_lock<std::mutex> holdStore() const {
    return storeLock_ != nullptr ? std::unique_lock(*storeLock_) : std::unique_lock<std::mutex>();
  }
  std::function<void(const std::string&)> log_;
  SyncState state_;
};

// The sync folder as `vup doctor` shows it.
struct FolderReport {
  struct Device {
    std::string name;
    uint64_t bytes = 0;
    text::Time lastWrite;  // the log's modification time
    uint64_t skipped = 0;  // lines this machine could not read, as of its last import
    bool own = false;
  };
  std::string dir;
  std::string device;
  std::vector<Device> devices;
  // Lines in this device's own log that it did not write: not records, or
  // entries of another device. Only this machine writes there.
  uint64_t foreignLines = 0;
  // This device's own log is shorter than where its last import read it up
  // to, in the same file: cut by another program (vup only ever appends
  // to it, and compacts it into a new file).
  bool ownLogCut = false;
  // This device wrote its own log before (its reader state says so) and
  // it is not there: removed by hand or by the sync engine.
  bool ownLogMissing = false;
  // Records in the own log that another installation wrote since this one
  // was made: two machines use this device name.
  uint64_t otherWriters = 0;
  // The copies the sync engine made of a log it could not merge
  // ("*.sync-conflict-*"): how many, the texts they hold, and of those the
  // ones that no log holds any more or that were deleted.
  struct Conflicts {
    std::vector<std::string> files;
    uint64_t texts = 0;
    uint64_t orphaned = 0;  // held by no log
    uint64_t deleted = 0;   // deleted in some log, or here
  } conflicts;
  bool missing = false;  // the folder does not exist (yet)
  std::vector<std::string> problems;
};
// Reads the folder and this machine's reader state. Fails only when the
// folder cannot be listed; one that does not exist is `missing`.
Result<FolderReport> ReportFolder(const config::Config& cfg, const std::string& configDir);

}  // namespace vup::sync
