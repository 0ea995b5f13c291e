// Snapshot: what one reading of the history file found, kept compact and
// never changed once made.
//
// The file is read in chunks of a fixed size into one reused buffer (never a
// buffer the size of the file, never a mapping) and every line is judged as
// it streams past: its offset and length, its ID (two bytes for the store's
// own hexadecimal IDs, a side table for any other), its instant, and its kind.
// Values stay in the file: a value is read again (pread of its line, through
// the snapshot's own descriptor of the version it read) only when its entry
// is handed out, matched, compared or written. 24 bytes per line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "database/codec.hpp"
#include "database/entry.hpp"
#include "os/fs.hpp"

namespace vup::database {

// What a line of the file is.
enum class LineKind : uint8_t {
  // A line in the store's exact shape read from its two ends only: its ID
  // from its start, its time from its end, no bare quote between. Its value
  // is read, and the line proves to be an entry or not, only when the entry
  // is handed out, matched, compared or written; every reading of it gives
  // the verdict the general reader gives (see Snapshot::EntryOf).
  kEntryFromEnds,
  // An entry read whole by the scan (another shape, a repeated ID, the short
  // way off): `canonical` says whether it is written back as it stands.
  kEntryRead,
  // A line that is no entry (or one of kMaxLineBytes or more): kept byte for
  // byte in its place by every rewrite. `len` counts its line feed.
  kKept,
  // The unterminated end of the file that an append killed midway left (see
  // CutAppend): absent, and dropped by the next rewrite.
  kCutAppend,
  // An entry whose ID a later line of the file took: absent, dropped by the
  // next rewrite.
  kSuperseded,
  // A line read from its ends whose ID a later entry took: absent; the next
  // rewrite reads it whole, drops it when it is an entry and keeps it when
  // it proves to be none (as a whole reading would have kept it).
  kSupersededFromEnds,
};

struct Line {
  uint64_t off : 40;  // where the line starts in the file
  uint64_t len : 24;  // its bytes before the line feed (a kept run is split at 16 MiB)
  int64_t sec;        // the entry's instant (text::Time::unix)...
  uint32_t nsec : 30;
  // kEntryRead: the line is exactly what the encoder writes; kEntryFromEnds
  // (and kSupersededFromEnds): it ends in a line feed without a carriage
  // return before it, so that a copy of it reads as it does.
  uint32_t canonical : 1;
  uint32_t pinned : 1;
  uint16_t id;           // the hexadecimal ID's number, when !otherID
  uint16_t zone : 12;    // ...and its zone offset in minutes, + 2048
  uint16_t kind : 3;     // a LineKind
  uint16_t otherID : 1;  // the ID is in the side table

  LineKind Kind() const { return static_cast<LineKind>(kind); }
  // An entry, or a line read from its ends that stands for one until read.
  bool IsEntry() const { return Kind() == LineKind::kEntryFromEnds || Kind() == LineKind::kEntryRead; }
  text::Time Time() const {
    text::Time t;
    t.unix = sec;
    t.nsec = static_cast<int32_t>(nsec);
    t.offset = (static_cast<int32_t>(zone) - 2048) * 60;
    return t;
  }
  // Instants compare regardless of offsets.
  bool NewerThan(const Line& o) const { return sec != o.sec ? sec > o.sec : nsec > o.nsec; }
};
static_assert(sizeof(Line) == 24);

// How lines are read: the short way's vector scanner, or the general reader
// alone (ScanOptions in codec.hpp).
struct SnapshotOptions {
  ScanOptions scan;
};

// Sees the lines of one reading as the scan judges them, in file order: for
// work that goes over every line (the search) in the reading's own pass.
// Whatever it keeps of a line's bytes is valid only during the call.
class LineVisitor {
 public:
  virtual ~LineVisitor() = default;
  // A reading starts (again, when the last one saw the file change).
  virtual void Start() {}
  // [b, e) holds the lines judged next, from the next one on, up to the end
  // of what is read so far (a line may be cut off at e): for scans across
  // many lines at once. Valid until the next call of Window.
  virtual void Window(const char* b, const char* e) {
    (void)b;
    (void)e;
  }
  // Line `i` taken as an entry: `text` its bytes (without line feed and
  // carriage return) within the window, `sc` as the scan read it. A line
  // read from its ends (kEntryFromEnds) has in `sc` its ID, time and the
  // value's extent as the ends tell it; whether it is an entry at all is
  // known only once it is read whole (Snapshot::EntryOf). A later line of
  // the same ID may yet take the line's place: the snapshot's kinds tell
  // once the reading is done.
  virtual void Entry(size_t i, std::string_view text, const ScannedLine& sc, LineKind kind,
                     bool canonical) = 0;
};

class Snapshot {
  class Builder;

 public:
  // An empty history (no file).
  Snapshot() = default;
  Snapshot(Snapshot&&) noexcept = default;
  Snapshot& operator=(Snapshot&&) noexcept = default;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // Reads the open regular file `fd` (named `path` in errors) up to `size`
  // bytes, as it streams. Fails when a read fails or the file ends early.
  // `visitor`, when given, sees every line taken as an entry. With `only`,
  // the reading is for the entry of that ID alone: a line of the exact
  // three-member shape with another ID is passed over (no slot, no instant
  // read), so that Find(*only) and what it gives are a whole reading's but
  // nothing else is (Partial()).
  static Result<Snapshot> Scan(std::shared_ptr<os::UniqueFd> fd, uint64_t size, const std::string& path,
                               const SnapshotOptions& options, LineVisitor* visitor = nullptr,
                               const std::string* only = nullptr);
  // Made for one ID's entry (see Scan): good for Find of that ID only.
  bool Partial() const { return partial_; }

  // The reading `base` carried on over the bytes appended to its file since:
  // `fd` holds base's bytes unchanged and more after them, up to `size`. The
  // result is what Scan of the whole would give. Fails as Scan does, and
  // when base does not end in a line feed (its last line may go on).
  static Result<Snapshot> Extend(Snapshot base, std::shared_ptr<os::UniqueFd> fd, uint64_t size);

  // A reading made again from the lines an earlier one found, in file order
  // as At() gave them (stored as their bytes), with the IDs of the live entries that have one of
  // another shape (line -> ID). Only the table is checked, not the file:
  // lines in order within `size`, known kinds, instants and zones in range,
  // no live ID twice, an ID for every live line of another shape, a cut
  // append only at an unterminated end. Fails when any of that does not hold.
  struct Table {
    // `count` lines, stored as the bytes of Line objects: `read` fills
    // `dst` with lines [first, first + n), asked for in order; false when
    // it cannot.
    size_t count = 0;
    std::function<bool(size_t first, size_t n, char* dst)> read;
    std::vector<std::pair<uint32_t, std::string>> otherIDs;
    bool endsWithFeed = true;
    bool exact = true;
  };
  static Result<Snapshot> Restore(Table table, std::shared_ptr<os::UniqueFd> fd, uint64_t size,
                                  const std::string& path, const SnapshotOptions& options);

  // Takes in `entries`, just appended to the file as EncodeLine writes them
  // (their IDs free); the file is now `newSize` bytes.
  void Appended(const std::vector<Entry>& entries, uint64_t newSize);

  // Makes the snapshot of a file written line by line from known lines:
  // the rewrite's new file, built as it is written.
  class Writer {
   public:
    Writer(const std::string& path, const SnapshotOptions& options);
    ~Writer();
    // A line as `from` holds it at index `i`, now at `off`.
    void Copy(const Snapshot& from, size_t i, uint64_t off);
    // An entry written by EncodeLine at `off`, `len` bytes without its line feed.
    void Encoded(const Entry& e, uint64_t off, uint64_t len);
    // An entry written as another file had it (its encoding would be too long).
    void Verbatim(const Entry& e, uint64_t off, uint64_t len);
    // A kept range at `off`.
    void Kept(uint64_t off, uint64_t len);
    Snapshot Finish(std::shared_ptr<os::UniqueFd> fd, uint64_t size);

   private:
    std::unique_ptr<Snapshot> s_;
    std::unique_ptr<Builder> b_;
  };

  size_t Lines() const { return lines_.size(); }
  const Line& At(size_t i) const { return lines_[i]; }
  size_t Count() const { return live_; }
  // The bytes the scan judged.
  uint64_t Size() const { return size_; }
  // The file ends in a line feed (or is empty): a line appended stays a line.
  bool EndsWithFeed() const { return endsWithFeed_; }
  // Every line is one the store writes as it stands: entries in their
  // canonical form, no blank line, no entry another line superseded, a line
  // feed at the end (kept lines are fine). Only then does a change append;
  // otherwise it rewrites, which mends the rest.
  bool Exact() const { return exact_; }
  const std::string& Path() const { return path_; }

  std::string IDOf(size_t i) const;
  // The line of the live entry with ID `id`.
  std::optional<size_t> Find(std::string_view id) const;
  bool HexTaken(uint16_t key) const { return hexIndex_ && (*hexIndex_)[key] >= 0; }
  size_t HexInUse() const { return hexLive_; }
  // The live entry with the latest instant (the first in the file of equal
  // ones).
  std::optional<size_t> Newest() const { return newest_; }
  // The live unpinned entry with the earliest instant (the first in the
  // file of equal ones), kept as the newest is.
  std::optional<size_t> OldestUnpinned() const { return oldestUnpinned_; }
  // The live entries as they are listed: pinned ones first, each kind
  // newest first (later lines first among equal instants), cut to `limit`
  // when > 0.
  std::vector<uint32_t> NewestFirst(int64_t limit) const;

  // The raw bytes of line `i` (without its line feed) into `out`.
  Status ReadLine(size_t i, std::string& out) const;
  // The entry of line `i`, read again from the file; nullopt when a line
  // read from its ends proves to be no entry (as the general reader judges
  // it). Fails when the line no longer reads as what the scan found
  // (another program rewrote the file in place meanwhile).
  Result<std::optional<Entry>> ReadEntry(size_t i) const;
  // The same from the line's bytes `raw` (as ReadLine gives them);
  // `canonical`, when not null, gets whether the line is written back as
  // it stands.
  // `withValue` false leaves Value empty, for a caller that only judges.
  Result<std::optional<Entry>> EntryOf(size_t i, std::string_view raw, bool* canonical = nullptr,
                                       bool withValue = true) const;
  // Whether line `i` is the file's last and has no line feed.
  bool Unterminated(size_t i) const { return !endsWithFeed_ && i + 1 == lines_.size(); }
  // The live entries' lines, newest first, each read whole and proved an
  // entry, handed to `visit` with the entry until it returns false: the
  // order of NewestFirst less the lines that prove to be none.
  Status VisitNewest(int64_t limit, const std::function<bool(size_t, Entry&)>& visit) const;

  // Reads lines through a window of the file, for a pass over many entries
  // (a listing, a rewrite): one read serves the lines near each other.
  class Reader {
   public:
    explicit Reader(const Snapshot& s) : s_(s) {}
    // Line `i`'s bytes without its line feed, valid until the next call; an
    // empty view when the file no longer holds them.
    std::string_view Line(size_t i);
    Result<std::optional<database::Entry>> Entry(size_t i, bool* canonical = nullptr, bool withValue = true);

   private:
    static constexpr size_t kWindow = size_t{256} << 10;
    const Snapshot& s_;
    std::unique_ptr<char[]> buf_;
    uint64_t off_ = 0;
    size_t have_ = 0;
    uint64_t last_ = UINT64_MAX;
    std::string single_;
  };

  // The descriptor of the version this snapshot read, for copying ranges.
  int Fd() const { return fd_ ? fd_->get() : -1; }
  const SnapshotOptions& Options() const { return options_; }

 private:
  static Result<Snapshot> scanFrom(Snapshot s, bool fresh, std::shared_ptr<os::UniqueFd> fd, uint64_t size,
                                   LineVisitor* visitor, const std::string* only);

  // Lines in blocks, so that growing never copies them.
  class LineTable {
   public:
    static constexpr size_t kBlock = 4096;
    size_t size() const { return size_; }
    const Line& operator[](size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
    Line& operator[](size_t i) { return blocks_[i / kBlock][i % kBlock]; }
    void push_back(const Line& l);
    // Room for up to `n` lines at the end, within one block: how many it
    // made (at least one), at `*at`.
    size_t grow(size_t n, Line** at);

   private:
    std::vector<std::unique_ptr<Line[]>> blocks_;
    size_t size_ = 0;
  };

  std::string path_;
  std::shared_ptr<os::UniqueFd> fd_;
  SnapshotOptions options_;
  uint64_t size_ = 0;
  bool endsWithFeed_ = true;
  bool exact_ = true;
  LineTable lines_;
  // hexadecimal ID -> line, -1 when free
  std::unique_ptr<std::vector<int32_t>> hexIndex_;
  size_t hexLive_ = 0;
  std::unordered_map<uint32_t, std::string> otherIDs_;    // line -> ID
  std::unordered_map<std::string, uint32_t> otherIndex_;  // ID -> line
  size_t live_ = 0;
  std::optional<size_t> newest_;
  std::optional<size_t> oldestUnpinned_;
  bool partial_ = false;
};

}  // namespace vup::database
