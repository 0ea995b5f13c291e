// Folder: this device's side of the shared sync folder. It writes only its
// own log (DEVICE.jsonl) and reads every log in the folder from where it
// last stopped.
//
// Writers on this machine (the monitor, a command that deletes) serialise on
// a lock file kept outside the shared folder, so the sync engine never
// carries it. The own log is never reached through a symlink and must be a
// regular file with one link. Readers open nothing but regular files and
// never follow a symlink either.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "os/fs.hpp"
#include "sync/record.hpp"
#include "sync/state.hpp"
#include "text/time.hpp"

namespace vup::sync {

// Deletion records younger than this stay in a compacted log, so that a
// device that was away meanwhile still learns of them.
inline constexpr int64_t kKeepDeletionsSeconds = int64_t{30} * 24 * 3600;
// The most entry records a log keeps: what any machine can import.
inline constexpr size_t kMaxLogEntries = 65536;
// A log is compacted when it is more than twice what it holds, by at least
// this much.
inline constexpr uint64_t kCompactSlackBytes = 4096;

// How many bytes at a log's start and before its read position tell a
// replaced log that only grew from the one read (LogPosition::prefix).
inline constexpr uint64_t kPrefixCheckBytes = 4096;
// That hash, of the file behind `fd` up to `offset`.
Result<uint64_t> PrefixHash(int fd, const std::string& path, uint64_t offset);

class Folder {
 public:
  // `dir`: the shared folder; `device`: this machine's name in it (a valid
  // device name); `lockPath`: the lock file of this machine's writers.
  Folder(std::string dir, std::string device, std::string lockPath);

  // The installation every record appended from now on names as its
  // writer, made at `since` (Unix seconds): a record in the own log of
  // another writer made after that is another machine's.
  void SetWriter(const Identity& writer, int64_t since = 0) {
    writer_ = writer;
    writerSince_ = since;
  }
  const std::optional<Identity>& Writer() const { return writer_; }
  // Entries older than this (unpinned) leave the own log at its next
  // compaction; 0: never.
  void SetMaxAge(std::chrono::seconds maxAge) { maxAge_ = maxAge; }

  const std::string& Dir() const { return dir_; }
  const std::string& Device() const { return device_; }
  std::string OwnLogPath() const;
  // Whether the own log file of `stamp` is the one the last compaction on
  // this machine made (a mark beside the lock).
  bool CompactedHere(const os::FileStamp& stamp) const;

  // Appends `records` to the own log with one write and fsync, under the
  // lock; on failure nothing of them stays in the file. A last line another
  // program cut is ended first. A record whose line
  // would be too long fails the whole call before anything is written.
  Status Append(const std::vector<Record>& records) const;

  // What one pass over the folder found.
  struct Batch {
    std::vector<Record> entries;                   // entry records of other devices, in log order
    std::vector<Identity> deletions;               // deletion records by a person, the own log's included
    std::vector<Identity> clears;                  // deletion records of a clear, likewise
    std::vector<Record> pins;                      // pin and unpin records, likewise, in log order
    std::vector<Identity> ownEntries;              // the own log's entry records
    uint64_t foreignOwn = 0;                       // records in the own log another installation wrote
    std::map<std::string, LogPosition> positions;  // where each log was left
    uint64_t skippedNow = 0;                       // lines that did not read, in this pass
    bool more = false;                             // stopped at `budget`: call again
  };
  // Reads every log of the folder from `from` (a log not in it, one that
  // shrank, or one whose file was replaced by one that differs in the
  // bytes PrefixHash covers, is read from its start),
  // whole lines only: a last line without its line feed waits for the rest.
  // Stops once about `budget` bytes were read. Entries of this device's own
  // log are never handed out, its deletion records are. A log that cannot
  // be opened or read is left where it was and named in `problems`.
  Result<Batch> ReadNew(const std::map<std::string, LogPosition>& from, uint64_t budget,
                        std::vector<std::string>* problems = nullptr) const;

  // Rewrites the own log without the entries deleted in any log, those
  // beyond its newest kMaxLogEntries, those older than the maximum age
  // (unpinned), pin records of entries no log holds, and without
  // deletion records older than kKeepDeletionsSeconds before `now` whose
  // entry no log holds any more, by an atomic replace under the lock, when
  // it holds a deleted text (at once: a deleted text must leave the
  // folder) or that leaves at most half of it (less kCompactSlackBytes).
  // Lines that are not records are kept as they are. True when it
  // replaced the log.
  Result<bool> Compact(const text::Time& now) const;

  // Every identity an entry or deletion record of any log of the folder
  // names (and in `deletions`, when given, those a deletion record names).
  // Fails when a log cannot be read.
  Result<std::unordered_set<Identity, IdentityHash>> LoggedIdentities(
      std::unordered_set<Identity, IdentityHash>* deletions = nullptr) const;

 private:
  std::string CompactedMarkPath() const;
  std::string dir_;
  std::string device_;
  std::string lockPath_;
  std::optional<Identity> writer_;
  int64_t writerSince_ = 0;
  std::chrono::seconds maxAge_{0};
};

}  // namespace vup::sync
