// FilePass: one pass over the entry lines of a snapshot in file order, the
// file read in chunks of up to 1 MiB through one buffer (never the whole
// file, never a mapping), each line tested by a Matcher.
//
// A query the stored-bytes path serves is looked for in the whole chunk at
// once: a line is decided by the exact rule only when the anchor bytes
// stand in it, or, unless the line is canonical (as the encoder writes it),
// an escape that may stand for a needle character (StoredMatcher::NextStop);
// a line without either cannot hold the needle, whatever its shape. Any
// other query decides every entry line. Lines that are no entries
// (kept lines, cut appends, lines whose ID a later line took) are skipped.
// The pass can stop after a budget and go on later: the list's filter runs
// it in slices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "database/snapshot.hpp"
#include "search/search.hpp"

namespace vup::search {

class FilePass {
 public:
  FilePass() = default;
  // `s` must outlive the pass and stay unchanged.
  explicit FilePass(const database::Snapshot* s) : s_(s) {}

  // Tests the lines from where the pass stands, about `budget` bytes of the
  // file (read in chunks of that size, from 64 KiB to 1 MiB), and appends to `out` the index of each entry
  // line whose value holds `m`'s query. True once the pass is past the last
  // line; also when the file can no longer be read as the snapshot found it
  // (another program truncated it): the pass then ends there.
  bool Run(Matcher& m, size_t budget, std::vector<uint32_t>& out);
  bool Done() const { return s_ == nullptr || next_ >= s_->Lines(); }

 private:
  const database::Snapshot* s_ = nullptr;
  size_t next_ = 0;  // the first line not yet tested
  // Reused by every chunk; copies of a pass may share it (its content does
  // not outlive a call).
  std::shared_ptr<char[]> buf_;
};

// The order of the listing (Snapshot::NewestFirst: pinned entries first, then
// by instant): whether line a
// is listed before line b.
bool NewerLine(const database::Snapshot& s, uint32_t a, uint32_t b);

// The `limit` newest of `lines` (all when limit <= 0), newest first, without
// sorting them all when a limit is given.
std::vector<uint32_t> NewestOf(const database::Snapshot& s, std::vector<uint32_t> lines, int64_t limit);

}  // namespace vup::search
