// Index: the snapshot of the history kept in a file of the user's cache
// directory, so that a command reads the few lines it shows instead of the
// whole history.
//
// The index is a cache, never the truth. It records which version of the
// history it describes: device, inode, size, modification and change times
// in nanoseconds, and a hash of the bytes it covers (blocks sampled across
// the file and its last part whole). A history with all of these unchanged
// is read from the index; one that is the same file, only longer, with the
// covered bytes unchanged, is read from the index and scanned over the
// appended bytes; anything else (shorter, another inode, a sample that
// differs, a modification time put back, a file system with whole-second
// times changed within the second the index was made) is scanned whole. A
// missing, cut, foreign, unreadable or malformed index is passed over: every
// field is checked before it is used, and the snapshot checks the table
// itself (Snapshot::Restore). Every line a command reads from a snapshot the
// index gave is checked against the file as it is read (its place, ID,
// time and shape; Database falls back to a whole reading on a mismatch).
//
// Format (version 1, host byte order, for this machine's cache only): a
// header of fixed size with the history's path, then 24 bytes per live
// entry of the snapshot (kept lines and superseded entries matter only to a
// rewrite, which reads the file whole), the IDs of other shapes, and a
// checksum of all before it.
// Then, appended one by one, records of entries vup appended to the
// history: the bytes they cover (hashed whole), the history's stamp after
// them, their lines and a checksum each; a record that does not follow on
// from the state before it, or does not pass its checks, ends the reading
// there. So an append costs the appender a small write, not the whole
// index; after a few hundred records, or a rewrite, the index is written
// whole (a new file renamed into place). Writing it never fails a change:
// a failure leaves an older index, which the next reading proves stale.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "database/snapshot.hpp"
#include "os/cachedir.hpp"
#include "os/fs.hpp"

namespace vup::database {

// What Index::Load made of the index.
enum class IndexUse {
  kNone,      // no usable index: the caller scans the whole file
  kCurrent,   // the index described the file as it is
  kExtended,  // the index described the start of the file; the rest was scanned
};

class Index {
 public:
  // The index of the history at `historyPath` in `cacheDir` (the directory
  // is made when first written). A relative history path gets no index.
  Index(std::string cacheDir, std::string historyPath);

  // The file name of the index of `historyPath` (a hash of the path).
  static std::string FileName(const std::string& historyPath);

  // The snapshot of the open history `fd` (whose stamp is `stamp`) that the
  // index gives, or nullopt (kNone) when it gives none: then scan whole.
  // Fails only as the scan over appended bytes fails.
  Result<std::optional<Snapshot>> Load(const std::shared_ptr<os::UniqueFd>& fd, const os::FileStamp& stamp,
                                       const SnapshotOptions& options, IndexUse& use);

  // Writes the index of `s`, the reading of the file version `stamp`, when
  // the file behind its descriptor still is that version: when `before` is
  // given (the file as found before it was read), with that change time
  // too; without, the file's change time now is taken, for a file this
  // process has just written under the lock. Errors are swallowed: the
  // index is only a cache.
  void Save(const Snapshot& s, const os::FileStamp& stamp, const os::FileDetail* before = nullptr);

  // After entries were appended to the history, which `s` read up to
  // `sizeBefore` bytes and `linesBefore` lines and which was `before` just
  // before the append: a record of them added to the index when it is the
  // one this object last read or wrote for exactly that version, else the
  // index written whole as Save does. When the history was not that version
  // just before the append (another program changed it in a way the store's
  // stamp does not show), the index is removed: the next reading is whole.
  void Appended(const Snapshot& s, size_t linesBefore, uint64_t sizeBefore, const os::FileStamp& stamp,
                const std::optional<os::FileDetail>& before);

  // The caller's snapshot is now a whole reading of the history as it was
  // `before` the reading (which the index file does not describe).
  void Describes(const os::FileDetail& before) {
    described_ = before;
    known_.reset();
  }

  // After Load gave kExtended: how many bytes the scan read past the index.
  uint64_t ExtendedBy() const { return extendedBy_; }

  // Removes the index file, so that the next reading scans whole.
  void Drop() const;

  // Whether line `i` of `s` starts a line of the file and ends at a line
  // feed (or at an unterminated end), as the index said.
  static bool LineInPlace(const Snapshot& s, size_t i);

 private:
  std::string dir_;
  std::string history_;
  std::string name_;
  // The index file as this object last read or wrote it, and the size of
  // the history it then described: what a record may follow on from.
  struct Known {
    os::FileStamp file;
    uint64_t historySize = 0;
    uint32_t records = 0;
    uint64_t recordBytes = 0;
    uint64_t indexLines = 0;  // the lines the index holds
  };
  std::optional<Known> known_;
  // The history as it was when the caller's snapshot was last known to
  // describe it (read through the index, saved, or appended to).
  std::optional<os::FileDetail> described_;
  uint64_t extendedBy_ = 0;
};

}  // namespace vup::database
