// The reader's state: for each log of the shared folder, which version of
// the file was read (device and inode) and how far, and how many of its
// lines did not read; and every identity this device has dealt with (an
// entry imported, one passed over as a duplicate, one deleted), so that an
// entry trimmed or deleted here is never imported again. Kept in a small
// text file beside the monitor's log, replaced atomically:
//
//   vup-sync-state 1
//   log DEVICE DEV INO OFFSET SKIPPED [PREFIX]
//   seen <32 hex>
//   deleted <32 hex>
//   cleared <32 hex>
//   alias <32 hex> <32 hex>
//   pin <32 hex> UNIX NSEC 0|1
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/error.hpp"
#include "sync/record.hpp"

namespace vup::sync {

struct LogPosition {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t offset = 0;   // where the next unread line starts
  uint64_t skipped = 0;  // lines before `offset` that are not records
  // A hash of the bytes at the start of the file and of those just before
  // `offset` (kPrefixCheckBytes of each): a file that replaced it (a sync
  // engine writes each received version as a new file) whose bytes there
  // are the same is continued from `offset`, not read again. 0: none.
  uint64_t prefix = 0;
  bool operator==(const LogPosition&) const = default;
};

struct SyncState {
  std::map<std::string, LogPosition> logs;  // by device name
  std::unordered_set<Identity, IdentityHash> seen;
  // The identities whose deletion was applied to the local history.
  std::unordered_set<Identity, IdentityHash> deleted;
  // Of them, those a clear removed: a pinned entry record of one, which a
  // machine that kept it pinned writes, brings it back.
  std::unordered_set<Identity, IdentityHash> cleared;
  // Entries passed over as duplicates -> the identity the text is held as.
  std::unordered_map<Identity, Identity, IdentityHash> aliases;
  // The newest pin or unpin record applied for an identity: an older one
  // read again changes nothing.
  struct Pin {
    int64_t unix = 0;
    int32_t nsec = 0;
    bool pinned = false;
    bool operator==(const Pin&) const = default;
  };
  std::unordered_map<Identity, Pin, IdentityHash> pins;
  bool operator==(const SyncState&) const = default;
};

// The most a state file may hold: 38 bytes per identity, room for some
// millions. What is saved never goes past it, so that it always reads back.
inline constexpr size_t kMaxStateBytes = size_t{256} << 20;

// The state in `path`. A missing file is the empty state. A file that is not
// a regular file, is larger than `maxBytes`, or does not read as a state, is
// an error naming it; the caller may start again from the empty state.
Result<SyncState> LoadState(const std::string& path, size_t maxBytes = kMaxStateBytes);

// Replaces `path` with `state`, atomically (mode 0600). A state larger than
// `maxBytes` is an error (EFBIG) and leaves the file as it was.
Status SaveState(const std::string& path, const SyncState& state, size_t maxBytes = kMaxStateBytes);

// Appends to the state at `path` what `delta` holds, whole or not at all:
// a later "log" line of a device stands for it, the sets grow. What an
// import adds costs what it adds, not the whole state. The caller rewrites
// the state with SaveState now and then, and whenever something leaves it.
// When the file would grow past `maxBytes`, nothing is appended and the
// error is EFBIG: a whole SaveState, which holds each line once, may still fit.
Status AppendState(const std::string& path, const SyncState& delta, size_t maxBytes = kMaxStateBytes);

// The lines of `state`, without the header.
std::string StateLines(const SyncState& state);

}  // namespace vup::sync
