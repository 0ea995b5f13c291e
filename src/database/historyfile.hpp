// HistoryFile: the history file on disk, its lock and its change stamp,
// reading it into a Snapshot, and applying an Edit to it.
//
// Every change takes the lock file beside the history (O_NOFOLLOW, a regular
// file with one link, waited for at most os::kLockWaitMillis). The lock file
// also holds a counter every writer bumps, so a process tells at once whether
// the file changed since it last read or wrote it. An edit that only adds
// entries to a file ending in a line feed is one appended write (O_APPEND,
// fsync, cut back on failure); any other is a rewrite: a temporary file in
// the same directory, fsync, rename, with every unchanged range of the old
// file copied inside the kernel and only changed lines encoded: a line read
// from its ends is copied as it stands (it reads the same in the new file),
// unless the edit asks for the whole file written anew (Save). Files the
// store creates get mode 0600.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "database/entry.hpp"
#include "database/index.hpp"
#include "database/snapshot.hpp"
#include "os/fs.hpp"

namespace vup::database {

// The version of the file a process last read or wrote.
struct FileVersion {
  os::FileStamp stamp;
  uint64_t counter = 0;  // the lock file's counter then
};

// What a change does to the history, in terms of one snapshot's lines.
struct Edit {
  std::vector<uint32_t> remove;                     // entry lines to drop
  std::vector<std::pair<uint32_t, Entry>> replace;  // entry lines written anew in their place
  std::vector<Entry> add;                           // entries appended at the end, in order
  bool rewrite = false;                             // rewrite even when nothing else changes (Save)
  bool Empty() const { return remove.empty() && replace.empty() && add.empty() && !rewrite; }
};

class HistoryFile {
 public:
  HistoryFile(std::string path, SnapshotOptions options);

  const std::string& Path() const { return path_; }

  // The file as it is now. A missing file is an empty snapshot. A file that
  // other programs keep rewriting during the read fails.
  // With `index`, the reading comes from it where it proves valid (see
  // index.hpp); `use` tells how.
  struct Read {
    Snapshot snapshot;
    FileVersion version;
    IndexUse use = IndexUse::kNone;
    // The file as it was found before the reading, change time included.
    os::FileDetail detail;
  };
  // `visitor` and `only` as Snapshot::Scan has them; a reading a visitor
  // sees scans the file and leaves the index aside, one for `only` takes
  // the index when it describes the file.
  Result<Read> ReadNow(Index* index = nullptr, LineVisitor* visitor = nullptr,
                       const std::string* only = nullptr) const;

  // Holding the lock: changes may be applied.
  class Locked {
   public:
    int fd() const { return lock_.fd(); }

   private:
    friend class HistoryFile;
    explicit Locked(os::FileLock lock) : lock_(std::move(lock)) {}
    os::FileLock lock_;
  };
  Result<Locked> Lock() const;

  // Whether the file is another version than `seen`: under the lock, by its
  // counter and stamp; without it, by a look at both.
  bool ChangedSince(const FileVersion& seen, const Locked& lock) const;
  bool ChangedSince(const FileVersion& seen) const;

  // Applies `edit` to the file that `snapshot` read at `version` (the
  // current one, checked under `lock`). kApplied: `snapshot` and `version`
  // are now the file's new ones. kFileChanged: the file proved to be
  // another version; nothing was written. On an error, or kFileChanged,
  // file, snapshot and version are as they were. With `keepSnapshot` false a
  // rewrite does not make the new file's snapshot: `snapshot` is then empty
  // and kRewritten tells the caller to read the file again before using it.
  enum class Outcome { kApplied, kRewritten, kFileChanged };
  // Whether Apply writes `edit` as one append to the end (else it rewrites).
  bool Appends(const Snapshot& snapshot, const FileVersion& version, const Edit& edit) const;
  Result<Outcome> Apply(const Locked& lock, Snapshot& snapshot, FileVersion& version, const Edit& edit,
                        bool keepSnapshot = true) const;

 private:
  Result<Outcome> append(const Locked& lock, Snapshot& snapshot, FileVersion& version,
                         const std::vector<Entry>& add) const;
  Result<Outcome> rewrite(const Locked& lock, Snapshot& snapshot, FileVersion& version, const Edit& edit,
                          bool keepSnapshot) const;

  std::string path_;
  std::string lockPath_;
  SnapshotOptions options_;
};

}  // namespace vup::database
