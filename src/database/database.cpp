#include "database/database.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "database/codec.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"

namespace vup::database {

const Error ErrNotFound("entry not found");

namespace {

using os::FileStamp;

constexpr size_t kIDSpace = 65536;
constexpr mode_t kFileMode = 0600;
// Encoded lines are gathered into writes of about this size.
constexpr size_t kWriteChunk = size_t{1} << 20;

void randomBytes(unsigned char* b, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(b + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // getrandom(2) only fails without kernel support; fall back to the device.
      const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        while (got < n) {
          const ssize_t k = ::read(fd, b + got, n - got);
          if (k <= 0) break;
          got += static_cast<size_t>(k);
        }
        ::close(fd);
      }
      return;
    }
    got += static_cast<size_t>(r);
  }
}

// The 16-bit number of an ID made by generateID, or -1 for any other text.
int hexKey(std::string_view id) {
  if (id.size() != 4) return -1;
  int v = 0;
  for (char c : id) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return -1;
    }
    v = v << 4 | d;
  }
  return v;
}

std::string idOf(int key) {
  static constexpr char kHex[] = "0123456789abcdef";
  return {kHex[(key >> 12) & 0xF], kHex[(key >> 8) & 0xF], kHex[(key >> 4) & 0xF], kHex[key & 0xF]};
}

std::string lockPathFor(const std::string& path) {
  const std::string base = os::BaseName(path);
  const std::string dir = os::DirName(path);
  return dir + "/" + (base.starts_with('.') ? base : "." + base) + ".lock";
}

// The change counter kept in the lock file: every writer bumps it after it
// wrote the history file, so a process tells at once whether another one
// wrote since it last looked, however coarse the file's clock is.
uint64_t readGeneration(int fd) {
  uint64_t g = 0;
  if (::pread(fd, &g, sizeof g, 0) != static_cast<ssize_t>(sizeof g)) return 0;
  return g;
}

// Read without the lock, so never through a link and never from anything but
// a plain file (a FIFO there must not hang a reader).
uint64_t peekGeneration(const std::string& lockPath) {
  auto fd = os::OpenRegularFile(lockPath, O_RDONLY | O_NOFOLLOW);
  return fd ? readGeneration(fd->get()) : 0;
}

}  // namespace

bool CutAppend(std::string_view tail) {
  // Every line the store appends starts so, 'h' standing for a lower-case
  // hexadecimal digit, and holds no byte below 0x20 (the encoder escapes
  // them).
  static constexpr std::string_view kStart = "{\"id\":\"hhhh\",\"value\":\"";
  if (tail.empty() || tail.size() >= kMaxLineBytes) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(tail[i]);
    if (i < kStart.size()) {
      if (kStart[i] == 'h' ? !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) : c != kStart[i])
        return false;
    } else if (c < 0x20) {
      return false;
    }
  }
  return true;
}

std::string generateID() {
  unsigned char b[2];
  randomBytes(b, 2);
  return idOf(b[0] << 8 | b[1]);
}

struct Database::Impl {
  struct Record {
    std::string id;
    std::string sync;  // a synced entry's identity, or ""
    text::Time time;
    size_t lineOff = 0;    // the raw line in `buf`, without its line feed
    size_t valueOff = 0;   // the value's JSON text in `buf`
    uint32_t lineLen = 0;  // lines are shorter than kMaxLineBytes
    uint32_t valueLen = 0;
    bool fromFile = false;
    bool valueEscaped = false;
    bool canonical = false;  // the line in `buf` is exactly its encoding...
    bool unchecked = false;  // ...once CanonicalText confirms id and value
    bool live = true;
    // Read from the line's two ends only (ScanLineEnds): confirm() reads it
    // whole before the record is used in any way but by its time.
    bool unread = false;
    bool exactEnd = false;    // the line ends in a bare line feed
    bool terminated = false;  // the line has a line feed
    uint32_t rawLen = 0;      // the line with its carriage return, if any
    // A line read from its ends that proved to be no entry: kept as the
    // file has it (see Kept), in its place.
    bool keptLine = false;
    EntryRef ref;  // made when first handed out, or by Add
  };
  // A line the loader could not read (not an entry, or 1 MiB or longer):
  // kept byte for byte, in its place, by every rewrite.
  struct Kept {
    size_t off = 0;     // in `buf`
    size_t len = 0;     // without the line feed
    size_t before = 0;  // the number of records the file holds before it
    bool terminated = true;
  };
  struct Pending {
    bool add;
    EntryRef entry;  // add
    std::string id;  // delete
  };

  std::string path;
  std::string lockPath;
  os::FileBytes buf;
  size_t bufSize = 0;
  std::vector<Record> records;
  std::vector<Kept> kept;
  std::vector<int32_t> hexIndex = std::vector<int32_t>(kIDSpace, -1);
  std::unordered_map<std::string, size_t> otherIndex;
  size_t live = 0;
  size_t hexLive = 0;
  FileStamp stamp;          // the file as this process last read or wrote it
  uint64_t generation = 0;  // the lock file's counter at that time
  // The file holds exactly the live records in order, each in the exact
  // format, so one appended line keeps it so.
  bool fileExact = true;
  std::vector<Pending> pending;  // changes the file does not hold yet
  size_t uncheckedCount = 0;     // records whose `unchecked` is set
  size_t unreadCount = 0;        // live records whose `unread` is set
  // A live record with the latest time, when newestKnown; recomputed on
  // demand after the newest one went away.
  int64_t newest = -1;
  bool newestKnown = true;
  // Random bytes drawn ahead for IDs: one system call serves many draws.
  unsigned char idPool[128];
  size_t idPoolLeft = 0;

  bool isCanonical(Record& r) {
    if (r.canonical && r.unchecked) {
      r.unchecked = false;
      --uncheckedCount;
      r.canonical = CanonicalText(std::string_view(buf.get() + r.valueOff, r.valueLen));
      if (!r.canonical) fileExact = false;
    }
    return r.canonical;
  }
  // Reads a record known only by its line's ends; false when the line is
  // no entry after all, which then is gone from the store as a full
  // reading would have left it out. A line read this way holds no bare
  // quote, so it cannot stand for another ID or value than its ends tell.
  bool confirm(size_t idx) {
    Record& r = records[idx];
    if (!r.unread) return true;
    r.unread = false;
    --unreadCount;
    ScannedLine s;
    s.value = std::string_view(buf.get() + r.valueOff, r.valueLen);
    const std::string_view line(buf.get() + r.lineOff, r.lineLen);
    if (!CheckLineEnds(line, s)) {
      // The short way refuses some lines that are entries all the same (a
      // fraction of a second longer than it reads, say); without a bare quote
      // such a line holds just these three members, so the general reading
      // gives the same ID and time, and decides.
      ScannedLine g;
      if (ScanLineGeneral(line, g) && !g.idEscaped && g.id == r.id && g.dateTime.Equal(r.time) &&
          g.dateTime.offset == r.time.offset) {
        r.valueOff = static_cast<size_t>(g.value.data() - buf.get());
        r.valueLen = static_cast<uint32_t>(g.value.size());
        r.valueEscaped = g.valueEscaped;
        r.canonical = false;
        fileExact = false;
        return true;
      }
      // As the loader treats a line that is no entry.
      remove(idx);
      if (r.terminated) {
        r.keptLine = true;
      } else {
        fileExact = false;
        r.keptLine = !CutAppend(std::string_view(buf.get() + r.lineOff, r.rawLen));
      }
      return false;
    }
    r.valueEscaped = s.valueEscaped;
    r.canonical = s.canonical && r.exactEnd;
    r.unchecked = r.canonical && s.needsTextCheck;
    if (r.unchecked) ++uncheckedCount;
    if (!r.canonical) fileExact = false;
    return true;
  }
  void confirmAll() {
    for (size_t i = 0; unreadCount > 0 && i < records.size(); ++i) {
      if (records[i].live) confirm(i);
    }
  }

  // fileExact, with the text checks it still depends on done now.
  bool exactNow() {
    confirmAll();
    if (fileExact && uncheckedCount > 0) {
      for (Record& r : records) {
        if (!r.unchecked) continue;
        if (!r.live) {
          r.unchecked = false;
          --uncheckedCount;
        } else if (!isCanonical(r)) {
          return false;
        }
      }
    }
    return fileExact;
  }

  // --- index ---
  int64_t find(std::string_view id) const {
    const int k = hexKey(id);
    if (k >= 0) return hexIndex[static_cast<size_t>(k)];
    auto it = otherIndex.find(std::string(id));
    return it == otherIndex.end() ? -1 : static_cast<int64_t>(it->second);
  }
  void setIndex(const std::string& id, int64_t idx) {
    const int k = hexKey(id);
    if (k >= 0) {
      int32_t& slot = hexIndex[static_cast<size_t>(k)];
      if (slot < 0 && idx >= 0) ++hexLive;
      if (slot >= 0 && idx < 0) --hexLive;
      slot = static_cast<int32_t>(idx);
    } else if (idx < 0) {
      otherIndex.erase(id);
    } else {
      otherIndex[id] = static_cast<size_t>(idx);
    }
  }
  // Adds a record, replacing a live one with the same ID.
  void insert(Record r) {
    const int64_t old = find(r.id);
    if (old >= 0) {
      records[static_cast<size_t>(old)].live = false;
      --live;
      fileExact = false;
      if (old == newest) newestKnown = false;
    }
    records.push_back(std::move(r));
    const int64_t idx = static_cast<int64_t>(records.size() - 1);
    setIndex(records.back().id, idx);
    ++live;
    if (newestKnown && (newest < 0 || records.back().time.After(records[static_cast<size_t>(newest)].time))) {
      newest = idx;
    }
  }
  void remove(size_t idx) {
    Record& r = records[idx];
    if (r.unread) {
      r.unread = false;
      --unreadCount;
    }
    r.live = false;
    --live;
    setIndex(r.id, -1);
    if (static_cast<int64_t>(idx) == newest) newestKnown = false;
  }
  // A live record with the latest time, read whole.
  int64_t newestIndex() {
    for (;;) {
      if (!newestKnown) {
        newest = -1;
        for (size_t i = 0; i < records.size(); ++i) {
          if (records[i].live &&
              (newest < 0 || records[i].time.After(records[static_cast<size_t>(newest)].time))) {
            newest = static_cast<int64_t>(i);
          }
        }
        newestKnown = true;
      }
      // A line that proves to be no entry leaves newestKnown unset.
      if (newest < 0 || confirm(static_cast<size_t>(newest))) return newest;
    }
  }
  // A drawn ID as generateID makes it, from the pool of random bytes.
  std::string drawID() {
    if (idPoolLeft < 2) {
      randomBytes(idPool, sizeof idPool);
      idPoolLeft = sizeof idPool;
    }
    const unsigned char* b = idPool + sizeof idPool - idPoolLeft;
    idPoolLeft -= 2;
    return idOf(b[0] << 8 | b[1]);
  }

  // The record's entry, or nullptr when its line proves to be no entry.
  EntryRef materialize(size_t idx) {
    if (!confirm(idx)) return nullptr;
    Record& r = records[idx];
    if (!r.ref) {
      auto e = std::make_shared<Entry>();
      e->ID = r.id;
      e->Value = DecodeString(std::string_view(buf.get() + r.valueOff, r.valueLen), r.valueEscaped);
      e->DateTime = r.time;
      e->Sync = r.sync;
      r.ref = std::move(e);
    }
    return r.ref;
  }

  // Whether the record holds exactly `e`'s value and time (instant and
  // offset), judged by the bytes last read from the file for a record read
  // from it: a handed-out Entry may predate another process's change.
  bool holds(size_t idx, const Entry& e) {
    const Record& r = records[idx];
    if (!r.time.Equal(e.DateTime) || r.time.offset != e.DateTime.offset) return false;
    if (r.fromFile) {
      return DecodeString(std::string_view(buf.get() + r.valueOff, r.valueLen), r.valueEscaped) == e.Value;
    }
    return r.ref && r.ref->Value == e.Value;
  }

  // --- reading ---
  Status readFile();
  Status parse();
  bool changedSinceSeen(uint64_t currentGeneration);
  Status reload();

  // --- writing ---
  Status rewrite();
  Status appendLine(const std::string& line);
  // Removes every live record that holds exactly `value`; `freedID` gets
  // the ID of one of them. True when any was removed.
  bool removeEqual(std::string_view value, std::string& freedID);
  // Removes the oldest live records until `keep` are left, the record at
  // `spare` always among them. True when any was removed.
  bool trimTo(size_t keep, size_t spare);
  Result<std::string> freeID();
  void bumpGeneration(const os::FileLock& lock) {
    generation = readGeneration(lock.fd()) + 1;
    (void)!::pwrite(lock.fd(), &generation, sizeof generation, 0);
  }
};

Status Database::Impl::readFile() {
  constexpr int kAttempts = 20;
  for (int attempt = 0;; ++attempt) {
    generation = peekGeneration(lockPath);
    // Not O_NOFOLLOW: a history reached through a symlink is supported.
    auto fd = os::OpenRegularFile(path, O_RDONLY);
    if (!fd) {
      if (errno == ENOENT) {
        buf.reset();
        bufSize = 0;
        stamp = FileStamp{};
        return {};
      }
      return Fail(fd.error());
    }
    auto before = os::StampOf(fd->get(), path);
    if (!before) return Fail(before.error());
    auto data = os::FileBytes::Read(fd->get(), path);
    if (!data) return Fail(data.error());
    const size_t size = data->size();
    auto after = os::StampOf(fd->get(), path);
    if (!after) return Fail(after.error());
    // Another program wrote the file while this read ran (vup's writers
    // append or rename; others may rewrite in place): read again for one
    // whole version.
    if (data->Torn() || *after != *before || static_cast<off_t>(size) != after->size) {
      if (attempt + 1 >= kAttempts)
        return Fail(Error("read " + path + ": the file kept changing while it was read"));
      ::usleep(static_cast<useconds_t>(1000 * (attempt + 1)));
      continue;
    }
    buf = std::move(*data);
    bufSize = size;
    stamp = *after;
    return {};
  }
}

Status Database::Impl::parse() {
  records.clear();
  kept.clear();
  std::fill(hexIndex.begin(), hexIndex.end(), -1);
  otherIndex.clear();
  live = 0;
  hexLive = 0;
  uncheckedCount = 0;
  unreadCount = 0;
  fileExact = true;
  newest = -1;
  newestKnown = true;
  const char* b = buf.get();
  // Room for as many records as the file can hold lines of the shortest
  // canonical length: reserved, not touched, so the vector never moves
  // while the usual file is read.
  records.reserve(bufSize / 56 + 1);
  size_t pos = 0;
  ScannedLine s;
  while (pos < bufSize) {
    // The ID's index slot is fetched while the line is scanned.
    if (bufSize - pos >= 11 && b[pos] == '{' && b[pos + 1] == '"') {
      const int k = hexKey(std::string_view(b + pos + 7, 4));
      if (k >= 0) __builtin_prefetch(&hexIndex[static_cast<size_t>(k)], 1);
    }
    const char* nl = static_cast<const char*>(std::memchr(b + pos, '\n', bufSize - pos));
    const size_t end = nl ? static_cast<size_t>(nl - b) : bufSize;
    size_t len = end - pos;
    const size_t next = nl ? end + 1 : bufSize;
    // Too long to be an entry vup wrote: kept, never read as one.
    if (len >= kMaxLineBytes) {
      kept.push_back({pos, len, records.size(), nl != nullptr});
      if (!nl) fileExact = false;
      pos = next;
      continue;
    }
    bool cr = false;
    if (len > 0 && b[pos + len - 1] == '\r') {
      --len;
      cr = true;
    }
    if (len == 0) {
      fileExact = false;
      pos = next;
      continue;
    }
    const std::string_view line(b + pos, len);
    // A line that is no entry is kept as the file has it, line end included.
    const auto keepLine = [&] {
      const std::string_view raw(b + pos, end - pos);
      if (nl) {
        kept.push_back({pos, raw.size(), records.size(), true});
      } else {
        // The unterminated end of the file: an append cut short by a kill
        // is absent (and the next rewrite drops it); anything else is kept.
        fileExact = false;
        if (!CutAppend(raw)) kept.push_back({pos, raw.size(), records.size(), false});
      }
      pos = next;
    };
    Record r;
    r.lineOff = pos;
    r.lineLen = static_cast<uint32_t>(len);
    r.rawLen = static_cast<uint32_t>(end - pos);
    r.fromFile = true;
    r.terminated = nl != nullptr;
    r.exactEnd = !cr && nl != nullptr;
    // A line in the exact format is read from its two ends; its value is
    // read when the entry is first used. A line that would take the ID of
    // an earlier one is read whole at once, and so is the earlier one: the
    // earlier one keeps its ID if the later one is no entry.
    if (ScanLineEnds(line, s) && !HasBareQuote(s.value)) {
      r.id.assign(s.id);
      r.time = s.dateTime;
      r.valueOff = static_cast<size_t>(s.value.data() - b);
      r.valueLen = static_cast<uint32_t>(s.value.size());
      r.valueEscaped = true;
      r.unread = true;
      if (const int64_t old = find(r.id); old >= 0) {
        // The earlier line is read too: if it is no entry, the file keeps
        // it whichever line wins.
        confirm(static_cast<size_t>(old));
        if (!CheckLineEnds(line, s)) {
          keepLine();
          continue;
        }
        r.unread = false;
        r.valueEscaped = s.valueEscaped;
        r.canonical = s.canonical && r.exactEnd;
      } else {
        ++unreadCount;
      }
    } else if (ScanLine(line, s)) {
      r.id = DecodeString(s.id, s.idEscaped);
      r.time = s.dateTime;
      r.valueOff = s.value.data() == nullptr ? 0 : static_cast<size_t>(s.value.data() - b);
      r.valueLen = static_cast<uint32_t>(s.value.size());
      r.valueEscaped = s.valueEscaped;
      r.canonical = s.canonical && r.exactEnd;
      if (!s.canonical) r.sync = SyncMemberOf(line);
      if (const int64_t old = find(r.id); old >= 0) confirm(static_cast<size_t>(old));
    } else {
      keepLine();
      continue;
    }
    pos = next;
    if (!r.unread) {
      r.unchecked = r.canonical && s.needsTextCheck;
      if (r.unchecked) ++uncheckedCount;
      if (!r.canonical) fileExact = false;
    }
    insert(std::move(r));
  }
  return {};
}

bool Database::Impl::changedSinceSeen(uint64_t currentGeneration) {
  if (currentGeneration != generation) return true;
  auto now = os::StampOf(path);
  return !now || *now != stamp;
}

// Reads the file again, keeping this process's unwritten changes and the
// records it has handed out.
Status Database::Impl::reload() {
  std::unordered_map<std::string, EntryRef> handedOut;
  for (const Record& r : records) {
    if (r.live && r.ref) handedOut[r.id] = r.ref;
  }
  // The state as it is, put back if the file cannot be read.
  auto oldBuf = std::move(buf);
  const size_t oldSize = bufSize;
  auto oldRecords = std::move(records);
  auto oldKept = std::move(kept);
  auto oldHex = hexIndex;
  auto oldOther = std::move(otherIndex);
  const size_t oldLive = live, oldHexLive = hexLive, oldUnchecked = uncheckedCount, oldUnread = unreadCount;
  const FileStamp oldStamp = stamp;
  const uint64_t oldGeneration = generation;
  const bool oldExact = fileExact;
  const int64_t oldNewest = newest;
  const bool oldNewestKnown = newestKnown;
  const auto restore = [&] {
    newest = oldNewest;
    newestKnown = oldNewestKnown;
    buf = std::move(oldBuf);
    bufSize = oldSize;
    records = std::move(oldRecords);
    kept = std::move(oldKept);
    hexIndex = std::move(oldHex);
    otherIndex = std::move(oldOther);
    live = oldLive;
    hexLive = oldHexLive;
    uncheckedCount = oldUnchecked;
    unreadCount = oldUnread;
    stamp = oldStamp;
    generation = oldGeneration;
    fileExact = oldExact;
  };
  records.clear();
  kept.clear();
  otherIndex.clear();
  Status st = readFile();
  if (st) st = parse();
  if (!st) {
    restore();
    return st;
  }
  for (Record& r : records) {
    if (!r.live) continue;
    auto it = handedOut.find(r.id);
    if (it != handedOut.end() && it->second->DateTime.Equal(r.time)) r.ref = it->second;
  }
  for (const Pending& p : pending) {
    if (p.add) {
      int64_t at = find(p.entry->ID);
      if (at >= 0 && !confirm(static_cast<size_t>(at))) at = -1;
      if (at >= 0) {
        Record& other = records[static_cast<size_t>(at)];
        if (other.time.Equal(p.entry->DateTime) &&
            materialize(static_cast<size_t>(at))->Value == p.entry->Value) {
          continue;  // already written after all
        }
        // Someone else took the ID meanwhile: this entry moves to a free one.
        if (auto id = freeID()) p.entry->ID = *id;
      }
      Record r;
      r.id = p.entry->ID;
      r.time = p.entry->DateTime;
      r.sync = p.entry->Sync;
      r.ref = p.entry;
      insert(std::move(r));
    } else {
      const int64_t at = find(p.id);
      if (at >= 0) remove(static_cast<size_t>(at));
    }
    fileExact = false;
  }
  return {};
}

Result<std::string> Database::Impl::freeID() {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string id = drawID();
    if (find(id) < 0) return id;
  }
  if (hexLive >= kIDSpace) {
    return Fail(Error("cannot add entry: all 65536 IDs are in use; delete some entries first"));
  }
  // Nearly full: pick one of the free IDs at random.
  std::vector<int> freeKeys;
  for (size_t k = 0; k < kIDSpace; ++k) {
    if (hexIndex[k] < 0) freeKeys.push_back(static_cast<int>(k));
  }
  unsigned char rb[4];
  randomBytes(rb, 4);
  const uint32_t pick = (uint32_t{rb[0]} << 24 | uint32_t{rb[1]} << 16 | uint32_t{rb[2]} << 8 | rb[3]) %
                        static_cast<uint32_t>(freeKeys.size());
  return idOf(freeKeys[pick]);
}

Status Database::Impl::rewrite() {
  // Every rewrite runs under the history lock, so a temporary copy found now
  // was left by a writer killed in the instant between naming and renaming it.
  os::RemoveStaleTemporaries(path);
  auto file = os::AtomicFile::Create(path, kFileMode);
  if (!file) return Fail(file.error());
  std::string chunk;
  size_t runStart = 0, runEnd = 0;  // bytes of `buf` to copy as they are
  // Unchanged lines are written from `buf`: the bytes this process read and
  // judged, whatever the file holds by now (once the store read it, the old
  // file may be gone and its inode number given to another).
  const auto flushRun = [&]() -> Status {
    if (runEnd > runStart) {
      if (auto st = file->Write(std::string_view(buf.get() + runStart, runEnd - runStart)); !st) return st;
    }
    runStart = runEnd = 0;
    return {};
  };
  const auto flushChunk = [&]() -> Status {
    if (!chunk.empty()) {
      if (auto st = file->Write(chunk); !st) return st;
      chunk.clear();
    }
    return {};
  };
  // Copies the bytes [off, end) of `buf` as they are, joined to the run
  // being copied when they follow it.
  const auto copyRange = [&](size_t off, size_t end) -> Status {
    if (runEnd != runStart && off == runEnd) {
      runEnd = end;
      return {};
    }
    if (auto st = flushChunk(); !st) return st;
    if (auto st = flushRun(); !st) return st;
    runStart = off;
    runEnd = end;
    return {};
  };
  size_t nextKept = 0;
  // The kept lines that stand before record `upTo`.
  const auto keepLines = [&](size_t upTo) -> Status {
    for (; nextKept < kept.size() && kept[nextKept].before <= upTo; ++nextKept) {
      const Kept& k = kept[nextKept];
      if (auto st = copyRange(k.off, k.off + k.len + (k.terminated ? 1 : 0)); !st) return st;
      if (!k.terminated) {
        if (auto st = flushRun(); !st) return st;
        chunk.push_back('\n');
      }
    }
    return {};
  };
  for (size_t i = 0; i < records.size(); ++i) {
    if (auto st = keepLines(i); !st) return st;
    Record& r = records[i];
    if (r.live) confirm(i);
    if (r.keptLine) {
      if (auto st = copyRange(r.lineOff, r.lineOff + r.rawLen + (r.terminated ? 1 : 0)); !st) return st;
      if (!r.terminated) {
        if (auto st = flushRun(); !st) return st;
        chunk.push_back('\n');
      }
      continue;
    }
    if (!r.live) continue;
    if (isCanonical(r)) {
      if (runEnd != runStart && r.lineOff == runEnd) {
        runEnd = r.lineOff + r.lineLen + 1;
        continue;
      }
      if (auto st = flushChunk(); !st) return st;
      if (auto st = flushRun(); !st) return st;
      runStart = r.lineOff;
      runEnd = r.lineOff + r.lineLen + 1;
      continue;
    }
    if (auto st = flushRun(); !st) return st;
    const size_t before = chunk.size();
    if (r.ref) {
      AppendLine(chunk, *r.ref);
    } else {
      Entry e;
      e.ID = r.id;
      e.Value = DecodeString(std::string_view(buf.get() + r.valueOff, r.valueLen), r.valueEscaped);
      e.DateTime = r.time;
      e.Sync = r.sync;
      AppendLine(chunk, e);
    }
    if (chunk.size() - before - 1 >= kMaxLineBytes) {
      // Encoding can make a line longer than the file had it (each invalid
      // byte becomes U+FFFD, three bytes): too long to read back. The line as the file
      // had it loads to the same entry, so it is kept as it was.
      chunk.resize(before);
      if (!r.fromFile) return Fail(Error("entry " + r.id + " is too long to write"));
      chunk.append(buf.get() + r.lineOff, r.lineLen);
      chunk.push_back('\n');
    }
    if (chunk.size() >= kWriteChunk) {
      if (auto st = flushChunk(); !st) return st;
    }
  }
  if (auto st = keepLines(SIZE_MAX); !st) return st;
  if (auto st = flushChunk(); !st) return st;
  if (auto st = flushRun(); !st) return st;
  FileStamp written;
  if (auto st = file->Commit(&written); !st) return st;
  stamp = written;
  fileExact = true;
  pending.clear();
  return {};
}

Status Database::Impl::appendLine(const std::string& line) {
  auto fd = os::OpenRegularFile(path, O_WRONLY | O_APPEND);
  if (!fd) return Fail(fd.error());
  auto before = os::StampOf(fd->get(), path);
  if (!before) return Fail(before.error());
  if (*before != stamp) return Fail(Error("changed"));  // caller rewrites instead
  // One write(2) of the whole line; a failed or short one, or a failed
  // sync, is undone, so the file never keeps part of a line. (A kill in the
  // middle leaves a cut line, which readers ignore and the next rewrite
  // drops: see CutAppend.)
  Status wrote = os::WriteAll(fd->get(), line, path);
  if (wrote && ::fsync(fd->get()) != 0) wrote = Fail(ErrnoError("sync " + path, errno));
  if (!wrote) {
    while (::ftruncate(fd->get(), before->size) != 0 && errno == EINTR) {
    }
    return wrote;
  }
  auto after = os::StampOf(fd->get(), path);
  if (!after) return Fail(after.error());
  stamp = *after;
  return {};
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() = default;

Result<std::unique_ptr<Database>> Database::Load(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->lockPath = lockPathFor(path);
  if (auto st = impl->readFile(); !st) return Fail(st.error());
  if (auto st = impl->parse(); !st) return Fail(st.error());
  return std::unique_ptr<Database>(new Database(std::move(impl)));
}

Status Database::Save() {
  Impl& d = *impl_;
  auto lock = os::FileLock::Exclusive(d.lockPath, kFileMode);
  if (!lock) return Fail(lock.error());
  if (d.changedSinceSeen(readGeneration(lock->fd()))) {
    if (auto st = d.reload(); !st) return st;
  }
  if (auto st = d.rewrite(); !st) return st;
  d.bumpGeneration(*lock);
  return {};
}

Result<EntryRef> Database::Add(std::string value) { return addImpl(std::move(value), false, AddOptions{}); }

Result<EntryRef> Database::AddIfNew(std::string value) {
  return addImpl(std::move(value), true, AddOptions{});
}

Result<EntryRef> Database::AddIfNew(std::string value, const AddOptions& options) {
  return addImpl(std::move(value), true, options);
}

Result<EntryRef> Database::addImpl(std::string value, bool ifNew, const AddOptions& options) {
  Impl& d = *impl_;
  auto lock = os::FileLock::Exclusive(d.lockPath, kFileMode);
  if (lock && d.changedSinceSeen(readGeneration(lock->fd()))) {
    if (auto st = d.reload(); !st) return Fail(st.error());
  }
  if (ifNew) {
    EntryRef newest = MostRecent();
    if (newest && newest->Value == value) return EntryRef{};
  }
  // Removals need a rewrite; they are made only under the lock.
  bool removed = false;
  std::string freedID;
  if (lock && options.dedupeAll) removed = d.removeEqual(value, freedID);
  auto id = freedID.empty() ? d.freeID() : Result<std::string>(freedID);
  if (!id) return Fail(id.error());
  auto e = std::make_shared<Entry>();
  e->ID = *id;
  e->Value = std::move(value);
  e->DateTime = os::Now();
  e->Sync = options.sync;
  std::string line = EncodeLine(*e);
  if (line.size() - 1 >= kMaxLineBytes) {
    return Fail(Error("cannot add entry: its line in the history file would be " +
                      std::to_string(line.size() - 1) + " bytes, the most that can be read back is " +
                      std::to_string(kMaxLineBytes - 1)));
  }
  const bool canAppend = lock && d.exactNow() && d.pending.empty() && d.stamp.exists && d.stamp.size > 0;
  Impl::Record r;
  r.id = e->ID;
  r.time = e->DateTime;
  r.sync = e->Sync;
  r.ref = e;
  d.insert(std::move(r));
  if (!lock) {
    d.pending.push_back({true, e, {}});
    d.fileExact = false;
    return Fail(lock.error());
  }
  if (options.maxEntries > 0 && d.live > options.maxEntries + options.maxEntries / 10) {
    removed = d.trimTo(options.maxEntries, d.records.size() - 1) || removed;
  }
  Status written = Fail(Error("not written"));
  if (canAppend && !removed) written = d.appendLine(line);
  if (!written) written = d.rewrite();
  if (!written) {
    d.pending.push_back({true, e, {}});
    d.fileExact = false;
    return Fail(written.error());
  }
  d.bumpGeneration(*lock);
  return e;
}

Result<size_t> Database::AddBatch(std::vector<Entry> entries) {
  Impl& d = *impl_;
  if (entries.empty()) return size_t{0};
  auto lock = os::FileLock::Exclusive(d.lockPath, kFileMode);
  if (!lock) return Fail(lock.error());
  if (d.changedSinceSeen(readGeneration(lock->fd()))) {
    if (auto st = d.reload(); !st) return Fail(st.error());
  }
  const bool canAppend = d.exactNow() && d.pending.empty() && d.stamp.exists && d.stamp.size > 0;
  // IDs are drawn and lines encoded before anything changes in memory.
  std::vector<std::string> taken;
  std::string lines;
  std::vector<EntryRef> made;
  for (Entry& in : entries) {
    std::string id;
    for (;;) {
      auto drawn = d.freeID();
      if (!drawn) return Fail(drawn.error());
      if (std::find(taken.begin(), taken.end(), *drawn) == taken.end()) {
        id = *drawn;
        break;
      }
      if (taken.size() + d.hexLive >= kIDSpace) return Fail(Error("all 65536 IDs are in use"));
    }
    taken.push_back(id);
    auto e = std::make_shared<Entry>(std::move(in));
    e->ID = id;
    const size_t before = lines.size();
    AppendLine(lines, *e);
    if (lines.size() - before - 1 >= kMaxLineBytes) {
      return Fail(Error("cannot add entry: its line in the history file would be " +
                        std::to_string(lines.size() - before - 1) + " bytes"));
    }
    made.push_back(std::move(e));
  }
  const size_t firstNew = d.records.size();
  for (const EntryRef& e : made) {
    Impl::Record r;
    r.id = e->ID;
    r.time = e->DateTime;
    r.sync = e->Sync;
    r.ref = e;
    d.insert(std::move(r));
  }
  Status written = Fail(Error("not written"));
  if (canAppend) written = d.appendLine(lines);
  if (!written) written = d.rewrite();
  if (!written) {
    // Nothing of the batch stays: the file holds none of it.
    for (size_t i = firstNew; i < d.records.size(); ++i) {
      if (d.records[i].live) d.remove(i);
    }
    d.newestKnown = false;
    if (auto st = d.reload(); !st) return Fail(st.error());
    return Fail(written.error());
  }
  d.bumpGeneration(*lock);
  return made.size();
}

Result<std::vector<bool>> Database::DeleteIDs(const std::vector<std::string>& ids) {
  Impl& d = *impl_;
  auto lock = os::FileLock::Exclusive(d.lockPath, kFileMode);
  if (!lock) return Fail(lock.error());
  if (d.changedSinceSeen(readGeneration(lock->fd()))) {
    if (auto st = d.reload(); !st) return Fail(st.error());
  }
  std::vector<bool> found(ids.size(), false);
  std::vector<size_t> slots;
  for (size_t i = 0; i < ids.size(); ++i) {
    const int64_t at = d.find(ids[i]);
    if (at < 0 || !d.confirm(static_cast<size_t>(at))) continue;
    found[i] = true;
    slots.push_back(static_cast<size_t>(at));
  }
  if (slots.empty()) return found;
  for (size_t at : slots) {
    if (d.records[at].live) d.remove(at);
  }
  d.fileExact = false;
  if (auto st = d.rewrite(); !st) {
    // The file still holds them: read it again rather than keep a change
    // memory alone would know.
    if (auto again = d.reload(); !again) return Fail(again.error());
    return Fail(st.error());
  }
  d.bumpGeneration(*lock);
  return found;
}

namespace {

// The slots of the live records, newest first, cut to `limit` when > 0.
template <class Records>
std::vector<uint32_t> newestFirst(const Records& records, size_t live, int64_t limit) {
  // Sorted as compact keys: the records themselves are far apart in memory.
  struct Key {
    int64_t unix;
    int32_t nsec;
    uint32_t idx;
  };
  std::vector<Key> keys;
  keys.reserve(live);
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    if (r.live) keys.push_back({r.time.unix, r.time.nsec, static_cast<uint32_t>(i)});
  }
  const auto newer = [](const Key& a, const Key& b) {
    return a.unix != b.unix ? a.unix > b.unix : a.nsec > b.nsec;
  };
  if (limit > 0 && static_cast<size_t>(limit) < keys.size()) {
    std::partial_sort(keys.begin(), keys.begin() + limit, keys.end(), newer);
    keys.resize(static_cast<size_t>(limit));
  } else {
    std::sort(keys.begin(), keys.end(), newer);
  }
  std::vector<uint32_t> out;
  out.reserve(keys.size());
  for (const Key& k : keys) out.push_back(k.idx);
  return out;
}

}  // namespace

std::vector<EntryRef> Database::List(int64_t limit) const {
  Impl& d = *impl_;
  std::vector<EntryRef> out;
  for (;;) {
    // The records listed are read whole first; when one proves to be no
    // entry, the order is taken again without it.
    const std::vector<uint32_t> order = newestFirst(d.records, d.live, limit);
    bool allRead = true;
    for (const uint32_t idx : order) allRead &= d.confirm(idx);
    if (!allRead) continue;
    out.reserve(order.size());
    for (const uint32_t idx : order) out.push_back(d.materialize(idx));
    return out;
  }
}

Status Database::ForEachNewest(int64_t limit, const std::function<bool(const Entry&)>& visit) const {
  Impl& d = *impl_;
  for (const uint32_t idx : newestFirst(d.records, d.live, limit)) {
    const EntryRef e = d.materialize(idx);
    if (!e) continue;
    if (!visit(*e)) break;
  }
  return {};
}

void Database::VisitNewestFirst(const std::function<bool(std::string_view value, size_t slot)>& visit) const {
  Impl& d = *impl_;
  std::string decoded;
  for (const uint32_t idx : newestFirst(d.records, d.live, 0)) {
    if (!d.confirm(idx)) continue;
    const Impl::Record& r = d.records[idx];
    std::string_view value;
    if (r.ref) {
      value = r.ref->Value;
    } else {
      const std::string_view raw(d.buf.get() + r.valueOff, r.valueLen);
      if (r.valueEscaped) {
        DecodeStringInto(raw, true, decoded);
        value = decoded;
      } else {
        value = raw;
      }
    }
    if (!visit(value, idx)) return;
  }
}

void Database::VisitTextNewestFirst(
    const std::function<bool(std::string_view text, bool json, size_t slot)>& visit) const {
  Impl& d = *impl_;
  for (const uint32_t idx : newestFirst(d.records, d.live, 0)) {
    const Impl::Record& r = d.records[idx];
    const bool more =
        r.ref ? visit(r.ref->Value, false, idx)
              : visit(std::string_view(d.buf.get() + r.valueOff, r.valueLen), r.valueEscaped, idx);
    if (!more) return;
  }
}

EntryRef Database::EntryAt(size_t slot) const { return impl_->materialize(slot); }

Result<EntryRef> Database::Get(std::string_view id) const {
  const int64_t at = impl_->find(id);
  if (at < 0) return Fail(ErrNotFound);
  EntryRef e = impl_->materialize(static_cast<size_t>(at));
  if (!e) return Fail(ErrNotFound);
  return e;
}

EntryRef Database::MostRecent() const {
  Impl& d = *impl_;
  const int64_t best = d.newestIndex();
  return best < 0 ? nullptr : d.materialize(static_cast<size_t>(best));
}

Status Database::Delete(std::string_view id) { return deleteImpl(id, nullptr); }

Status Database::DeleteExact(const Entry& shown) { return deleteImpl(shown.ID, &shown); }

Status Database::deleteImpl(std::string_view id, const Entry* exact) {
  Impl& d = *impl_;
  auto lock = os::FileLock::Exclusive(d.lockPath, kFileMode);
  if (lock && d.changedSinceSeen(readGeneration(lock->fd()))) {
    if (auto st = d.reload(); !st) return st;
  }
  const int64_t at = d.find(id);
  if (at < 0 || !d.confirm(static_cast<size_t>(at))) return Fail(ErrNotFound);
  if (exact && !d.holds(static_cast<size_t>(at), *exact)) return Fail(ErrNotFound);
  d.remove(static_cast<size_t>(at));
  if (!lock) {
    d.pending.push_back({false, nullptr, std::string(id)});
    d.fileExact = false;
    return Fail(lock.error());
  }
  if (auto st = d.rewrite(); !st) {
    d.pending.push_back({false, nullptr, std::string(id)});
    d.fileExact = false;
    return st;
  }
  d.bumpGeneration(*lock);
  return {};
}

Status Database::Refresh() {
  Impl& d = *impl_;
  if (!d.changedSinceSeen(peekGeneration(d.lockPath))) return {};
  return d.reload();
}

Result<size_t> Database::Clear() {
  Impl& d = *impl_;
  auto lock = os::FileLock::Exclusive(d.lockPath, kFileMode);
  if (!lock) return Fail(lock.error());
  if (d.changedSinceSeen(readGeneration(lock->fd()))) {
    if (auto st = d.reload(); !st) return Fail(st.error());
  }
  d.confirmAll();
  const size_t removed = d.live;
  if (!d.stamp.exists) return removed;
  os::RemoveStaleTemporaries(d.path);
  auto file = os::AtomicFile::Create(d.path, kFileMode);
  if (!file) return Fail(file.error());
  FileStamp written;
  if (auto st = file->Commit(&written); !st) return Fail(st.error());
  d.buf.reset();
  d.bufSize = 0;
  d.pending.clear();
  if (auto st = d.parse(); !st) return Fail(st.error());
  d.stamp = written;
  d.bumpGeneration(*lock);
  return removed;
}

bool Database::Impl::removeEqual(std::string_view value, std::string& freedID) {
  bool any = false;
  confirmAll();
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (!r.live) continue;
    // An unescaped value is its own text: most differ in length at once.
    if (!r.ref && !r.valueEscaped && r.valueLen != value.size()) continue;
    const EntryRef e = materialize(i);
    if (!e) continue;
    const std::string_view v = e->Value;
    if (v != value) continue;
    if (freedID.empty() && hexKey(r.id) >= 0) freedID = r.id;
    remove(i);
    any = true;
  }
  if (any) fileExact = false;
  return any;
}

bool Database::Impl::trimTo(size_t keep, size_t spare) {
  confirmAll();
  if (live <= keep) return false;
  const std::vector<uint32_t> order = newestFirst(records, live, 0);
  size_t kept = records[spare].live ? 1 : 0;  // the spared record counts as kept
  bool any = false;
  for (const uint32_t idx : order) {
    if (idx == spare) continue;
    if (kept < keep) {
      ++kept;
      continue;
    }
    remove(idx);
    any = true;
  }
  if (any) fileExact = false;
  return any;
}

size_t Database::Count() const {
  impl_->confirmAll();
  return impl_->live;
}

const std::string& Database::Path() const { return impl_->path; }

}  // namespace vup::database
