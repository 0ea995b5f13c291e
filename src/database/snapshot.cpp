#include "database/snapshot.hpp"

#include <algorithm>
#include <cstring>

#include "database/ids.hpp"
#include "database/scanners.hpp"

namespace vup::database {
namespace {

// Bytes read per system call. A line the store can read is shorter than
// kMaxLineBytes, so the buffer holds one whole with a chunk to spare.
constexpr size_t kReadChunk = size_t{256} << 10;
constexpr size_t kBufferBytes = kMaxLineBytes + kReadChunk;
constexpr uint64_t kMaxRun = (uint64_t{1} << 24) - 1;

Error changedError(const std::string& path) {
  return Error("read " + path + ": the file changed while it was read");
}

}  // namespace

void Snapshot::LineTable::push_back(const Line& l) {
  if (size_ % kBlock == 0) blocks_.push_back(std::make_unique_for_overwrite<Line[]>(kBlock));
  (*this)[size_] = l;
  ++size_;
}

size_t Snapshot::LineTable::grow(size_t n, Line** at) {
  if (size_ % kBlock == 0) blocks_.push_back(std::make_unique_for_overwrite<Line[]>(kBlock));
  const size_t room = std::min(n, kBlock - size_ % kBlock);
  *at = &(*this)[size_];
  size_ += room;
  return room;
}

// Adds lines as the scan finds them, keeping the indexes.
class Snapshot::Builder {
 public:
  Builder(Snapshot& s, bool fresh) : s_(s) {
    if (fresh) s_.hexIndex_ = std::make_unique<std::vector<int32_t>>(kIDSpace, -1);
  }

  // An entry written by EncodeLine.
  void Encoded(const database::Entry& e, uint64_t off, uint64_t len) {
    Line l{};
    l.off = off;
    l.len = len;
    l.sec = e.DateTime.unix;
    l.nsec = static_cast<uint32_t>(e.DateTime.nsec);
    l.zone = static_cast<uint16_t>(e.DateTime.offset / 60 + 2048);
    l.canonical = 1;
    l.pinned = e.Pinned;
    l.kind = static_cast<uint16_t>(LineKind::kEntryRead);
    Add(l, e.ID);
  }

  // Bytes [off, off + len) kept as the file has them (line feeds included).
  void Kept(uint64_t off, uint64_t len) {
    if (s_.lines_.size() > 0) {
      Line& last = s_.lines_[s_.lines_.size() - 1];
      if (last.Kind() == LineKind::kKept && last.off + last.len == off && last.len + len <= kMaxRun) {
        last.len += len;
        return;
      }
    }
    while (len > 0) {
      const uint64_t piece = std::min(len, kMaxRun);
      Line l{};
      l.off = off;
      l.len = piece;
      l.kind = static_cast<uint16_t>(LineKind::kKept);
      s_.lines_.push_back(l);
      off += piece;
      len -= piece;
    }
  }

  void Cut(uint64_t off, uint64_t len) {
    Line l{};
    l.off = off;
    l.len = std::min(len, kMaxRun);
    l.kind = static_cast<uint16_t>(LineKind::kCutAppend);
    s_.lines_.push_back(l);
  }

  // An entry read whole; `id` is its decoded ID.
  void Entry(uint64_t off, uint64_t len, std::string_view id, const ScannedLine& sc, bool canonical) {
    Line l = lineOf(off, len, sc.dateTime);
    l.canonical = canonical;
    l.pinned = sc.pinned;
    l.kind = static_cast<uint16_t>(LineKind::kEntryRead);
    Add(l, id);
  }

  // A line read from its ends, its hexadecimal ID free so far.
  void FromEnds(uint64_t off, uint64_t len, uint16_t key, const text::Time& t, bool plain) {
    Line l = lineOf(off, len, t);
    l.canonical = plain;
    l.kind = static_cast<uint16_t>(LineKind::kEntryFromEnds);
    l.id = key;
    (*s_.hexIndex_)[key] = static_cast<int32_t>(s_.lines_.size());
    ++s_.hexLive_;
    ++s_.live_;
    s_.lines_.push_back(l);
  }

  // A line read from its ends that takes the ID of an earlier line: it was
  // read whole and is an entry.
  void FromEndsTaking(uint64_t off, uint64_t len, uint16_t key, const text::Time& t, bool plain) {
    Line l = lineOf(off, len, t);
    l.canonical = plain;
    l.kind = static_cast<uint16_t>(LineKind::kEntryFromEnds);
    l.otherID = 0;
    l.id = key;
    int32_t& slot = (*s_.hexIndex_)[key];
    supersede(static_cast<size_t>(slot));
    slot = static_cast<int32_t>(s_.lines_.size());
    ++s_.live_;
    s_.lines_.push_back(l);
  }

  static Line lineOf(uint64_t off, uint64_t len, const text::Time& t) {
    Line l{};
    l.off = off;
    l.len = len;
    l.sec = t.unix;
    l.nsec = static_cast<uint32_t>(t.nsec);
    l.zone = static_cast<uint16_t>(t.offset / 60 + 2048);
    return l;
  }

  // An entry line with its fields set but the ID's.
  void Add(Line l, std::string_view id) {
    l.otherID = 0;
    const uint32_t idx = static_cast<uint32_t>(s_.lines_.size());
    const int key = HexKey(id);
    if (key >= 0) {
      l.id = static_cast<uint16_t>(key);
      int32_t& slot = (*s_.hexIndex_)[static_cast<size_t>(key)];
      if (slot >= 0) {
        supersede(static_cast<size_t>(slot));
      } else {
        ++s_.hexLive_;
      }
      slot = static_cast<int32_t>(idx);
    } else {
      l.otherID = 1;
      auto [it, fresh] = s_.otherIndex_.try_emplace(std::string(id), idx);
      if (!fresh) {
        supersede(it->second);
        s_.otherIDs_.erase(it->second);
        it->second = idx;
      }
      s_.otherIDs_.emplace(idx, std::string(id));
    }
    ++s_.live_;
    s_.lines_.push_back(l);
  }

  // Line `idx` of an earlier reading, in the table already; false when it
  // takes a live ID that another live line holds.
  bool Restored(uint32_t idx, const Line& l, std::string_view otherID) {
    if (l.IsEntry()) {
      if (l.otherID) {
        if (!s_.otherIndex_.try_emplace(std::string(otherID), idx).second) return false;
        s_.otherIDs_.emplace(idx, std::string(otherID));
      } else {
        int32_t& slot = (*s_.hexIndex_)[l.id];
        if (slot >= 0) return false;
        slot = static_cast<int32_t>(idx);
        ++s_.hexLive_;
      }
      ++s_.live_;
    }
    return true;
  }

  void Finish() {
    s_.newest_.reset();
    s_.oldestUnpinned_.reset();
    for (size_t i = 0; i < s_.lines_.size(); ++i) Consider(i);
  }

  // Line `i` for the newest and the oldest unpinned entry.
  void Consider(size_t i) {
    const Line& l = s_.lines_[i];
    if (!l.IsEntry()) return;
    if (!s_.newest_ || l.NewerThan(s_.lines_[*s_.newest_])) s_.newest_ = i;
    if (!l.pinned && (!s_.oldestUnpinned_ || s_.lines_[*s_.oldestUnpinned_].NewerThan(l))) {
      s_.oldestUnpinned_ = i;
    }
  }

 private:
  void supersede(size_t at) {
    Line& l = s_.lines_[at];
    l.kind = static_cast<uint16_t>(l.Kind() == LineKind::kEntryFromEnds ? LineKind::kSupersededFromEnds
                                                                        : LineKind::kSuperseded);
    --s_.live_;
    s_.exact_ = false;
  }
  Snapshot& s_;
};

Result<Snapshot> Snapshot::Scan(std::shared_ptr<os::UniqueFd> fd, uint64_t size, const std::string& path,
                                const SnapshotOptions& options, LineVisitor* visitor,
                                const std::string* only) {
  if (visitor) visitor->Start();
  Snapshot s;
  s.path_ = path;
  s.options_ = options;
  return scanFrom(std::move(s), true, std::move(fd), size, visitor, only);
}

Result<Snapshot> Snapshot::Extend(Snapshot base, std::shared_ptr<os::UniqueFd> fd, uint64_t size) {
  if (!base.endsWithFeed_ || size < base.size_) {
    return Fail(Error("read " + base.path_ + ": not an extension of the reading"));
  }
  const bool fresh = !base.hexIndex_;
  return scanFrom(std::move(base), fresh, std::move(fd), size, nullptr, nullptr);
}

Result<Snapshot> Snapshot::scanFrom(Snapshot s, bool fresh, std::shared_ptr<os::UniqueFd> fd, uint64_t size,
                                    LineVisitor* visitor, const std::string* only) {
  // The lines before `from` are read already and end in a line feed: the
  // scan goes on from there as a whole reading would.
  const uint64_t from = s.size_;
  const std::string path = s.path_;
  s.fd_ = std::move(fd);
  s.size_ = size;
  Builder b(s, fresh);
  const ScanOptions scan = s.options_.scan;
  const size_t cap = static_cast<size_t>(std::min<uint64_t>(kBufferBytes, size - from + 1));
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(cap);
  uint64_t bufOff = from;   // file offset of buf[0]
  size_t have = 0;          // bytes in buf
  uint64_t readPos = from;  // file offset of the next read
  size_t pos = 0;           // the next line's start in buf
  // A line of kMaxLineBytes or more being skipped: where it started.
  bool inLong = false;
  uint64_t longStart = 0;
  std::optional<Error> failure;
  ScannedLine sc;
  std::string id;
  const scan::ShapeScanner shapeOf = scan::shapeScannerFor(scan.isa);
  // HasBareQuote: each quote looked at on its own while there are few, the
  // block masks for the rest of a value that holds many.
  const auto bareQuoteOf = [&](std::string_view raw) {
    constexpr int kFewQuotes = 8;
    const char* const b = raw.data();
    const char* const e = b + raw.size();
    const char* q = b;
    for (int seen = 0; seen < kFewQuotes; ++seen, ++q) {
      q = static_cast<const char*>(std::memchr(q, '"', static_cast<size_t>(e - q)));
      if (q == nullptr) return scan::ValueShape{};
      const char* r = q;
      while (r > b && r[-1] == '\\') --r;
      if ((q - r) % 2 == 0) return scan::ValueShape{true, false};
    }
    // From the last quote looked at on: the quote before it is escaped, so
    // a backslash run cannot reach across q.
    return shapeOf(q, e, false);
  };
  s.partial_ = only != nullptr;
  const int onlyKey = only ? HexKey(*only) : -1;
  // Whether a line is of the exact shape's head with a hexadecimal ID other
  // than *only, and without a bare quote in its value between its ends: it
  // is then that other ID's entry or none at all.
  const auto otherID = [&](std::string_view text) {
    static constexpr std::string_view kHead = "{\"id\":\"", kToValue = "\",\"value\":\"";
    if (!scan.shortWay || text.size() < 22 || !text.starts_with(kHead) ||
        text.substr(11, kToValue.size()) != kToValue || !scan::lowerHex4(text.data() + 7)) {
      return false;
    }
    if (onlyKey >= 0 && static_cast<int>(HexKey(text.substr(7, 4))) == onlyKey) return false;
    std::string_view value;
    return ValueBetweenEnds(text, value) && !shapeOf(value.data(), value.data() + value.size(), false).bare;
  };
  const auto line = [&](const char* p, size_t rawLen, uint64_t off, bool terminated) {
    size_t len = rawLen;
    const bool cr = len > 0 && p[len - 1] == '\r';
    if (cr) --len;
    if (len == 0) {  // a blank line: dropped by the next rewrite
      s.exact_ = false;
      return;
    }
    const std::string_view text(p, len);
    if (only && otherID(text)) {
      s.exact_ = false;
      return;
    }
    // The exact shape is read from its ends. A line that would take the ID
    // of an earlier one is read whole, and takes it only when it is an
    // entry; the earlier one, absent then, is judged by the next rewrite.
    if (ScanLineEnds(text, sc, scan)) {
      // ScanLineEnds took four lower-case hexadecimal digits.
      const auto hex = [](char c) { return static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10); };
      const uint16_t key = static_cast<uint16_t>(hex(sc.id[0]) << 12 | hex(sc.id[1]) << 8 |
                                                 hex(sc.id[2]) << 4 | hex(sc.id[3]));
      const bool taken = (*s.hexIndex_)[key] >= 0;
      // HasBareQuote and, for a line taking an ID, ValueReadsWhole, in one
      // pass over the value; a value of few quotes has them looked at one
      // by one.
      const scan::ValueShape shape =
          taken ? shapeOf(sc.value.data(), sc.value.data() + sc.value.size(), true) : bareQuoteOf(sc.value);
      if (!shape.bare) {
        if (!taken) {
          b.FromEnds(off, rawLen, key, sc.dateTime, !cr && terminated);
          if (cr || !terminated) s.exact_ = false;
          if (visitor) visitor->Entry(s.lines_.size() - 1, text, sc, LineKind::kEntryFromEnds, false);
          return;
        }
        if (shape.whole) {
          b.FromEndsTaking(off, rawLen, key, sc.dateTime, !cr && terminated);
          if (visitor) visitor->Entry(s.lines_.size() - 1, text, sc, LineKind::kEntryFromEnds, false);
          return;
        }
      }
    }
    if (ScanLine(text, sc, scan)) {
      if (sc.exactFormat) {
        id.assign(sc.id);
      } else {
        DecodeStringInto(sc.id, sc.idEscaped, id);
      }
      const bool canonical =
          sc.canonical && !cr && terminated && (!sc.needsTextCheck || CanonicalText(sc.value));
      b.Entry(off, rawLen, id, sc, canonical);
      if (!canonical) s.exact_ = false;
      if (visitor) visitor->Entry(s.lines_.size() - 1, text, sc, LineKind::kEntryRead, canonical);
    } else if (terminated) {
      b.Kept(off, rawLen + 1);
    } else if (CutAppend(std::string_view(p, rawLen))) {
      b.Cut(off, rawLen);
    } else {
      b.Kept(off, rawLen);
    }
  };
  for (;;) {
    if (visitor) visitor->Window(buf.get() + pos, buf.get() + have);
    // Lines complete in the buffer.
    while (pos < have) {
      const char* start = buf.get() + pos;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', have - pos));
      if (inLong) {
        if (!nl) {
          pos = have;
          break;
        }
        const uint64_t end = bufOff + static_cast<uint64_t>(nl - buf.get()) + 1;
        b.Kept(longStart, end - longStart);
        inLong = false;
        pos = static_cast<size_t>(nl - buf.get()) + 1;
        continue;
      }
      if (!nl) {
        if (have - pos >= kMaxLineBytes) {
          inLong = true;
          longStart = bufOff + pos;
          pos = have;
        }
        break;
      }
      const size_t rawLen = static_cast<size_t>(nl - start);
      if (rawLen >= kMaxLineBytes) {
        b.Kept(bufOff + pos, rawLen + 1);
      } else {
        line(start, rawLen, bufOff + pos, true);
        if (failure) return Fail(*failure);
      }
      pos += rawLen + 1;
    }
    if (readPos == size) break;
    // Keep the unfinished line, then read on.
    if (pos > 0) {
      std::memmove(buf.get(), buf.get() + pos, have - pos);
      bufOff += pos;
      have -= pos;
      pos = 0;
    }
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>({uint64_t{cap - have}, uint64_t{kReadChunk}, size - readPos}));
    auto got = os::ReadAt(s.fd_->get(), readPos, buf.get() + have, want, path);
    if (!got) return Fail(got.error());
    if (*got < want) return Fail(changedError(path));
    have += *got;
    readPos += *got;
  }
  // The end of the file without a line feed.
  if (inLong) {
    b.Kept(longStart, size - longStart);
    s.endsWithFeed_ = false;
  } else if (pos < have) {
    const size_t rawLen = have - pos;
    if (rawLen >= kMaxLineBytes) {
      b.Kept(bufOff + pos, rawLen);
    } else {
      line(buf.get() + pos, rawLen, bufOff + pos, false);
      if (failure) return Fail(*failure);
    }
    s.endsWithFeed_ = false;
  }
  if (!s.endsWithFeed_) s.exact_ = false;
  b.Finish();
  return s;
}

void Snapshot::Appended(const std::vector<database::Entry>& entries, uint64_t newSize) {
  if (!hexIndex_) hexIndex_ = std::make_unique<std::vector<int32_t>>(kIDSpace, -1);
  Builder b(*this, false);
  uint64_t off = size_;
  for (const database::Entry& e : entries) {
    const size_t len = EncodeLine(e).size() - 1;
    b.Encoded(e, off, len);
    off += len + 1;
  }
  size_ = newSize;
  endsWithFeed_ = true;
  // The newest and the oldest unpinned entry stay unless an appended one
  // is newer or older.
  for (size_t i = lines_.size() - entries.size(); i < lines_.size(); ++i) b.Consider(i);
}

Snapshot::Writer::Writer(const std::string& path, const SnapshotOptions& options)
    : s_(std::make_unique<Snapshot>()) {
  s_->path_ = path;
  s_->options_ = options;
  b_ = std::make_unique<Builder>(*s_, true);
}

Snapshot::Writer::~Writer() = default;

void Snapshot::Writer::Copy(const Snapshot& from, size_t i, uint64_t off) {
  const Line& l = from.lines_[i];
  if (l.Kind() == LineKind::kKept) {
    b_->Kept(off, l.len);
    return;
  }
  Line c = l;
  c.off = off;
  b_->Add(c, from.IDOf(i));
}

void Snapshot::Writer::Encoded(const database::Entry& e, uint64_t off, uint64_t len) {
  b_->Encoded(e, off, len);
}

void Snapshot::Writer::Verbatim(const database::Entry& e, uint64_t off, uint64_t len) {
  b_->Encoded(e, off, len);
  s_->lines_[s_->lines_.size() - 1].canonical = 0;
  s_->exact_ = false;
}

void Snapshot::Writer::Kept(uint64_t off, uint64_t len) { b_->Kept(off, len); }

Snapshot Snapshot::Writer::Finish(std::shared_ptr<os::UniqueFd> fd, uint64_t size) {
  b_->Finish();
  s_->fd_ = std::move(fd);
  s_->size_ = size;
  s_->endsWithFeed_ = true;
  return std::move(*s_);
}

std::string Snapshot::IDOf(size_t i) const {
  const Line& l = lines_[i];
  if (!l.otherID) return HexID(l.id);
  auto it = otherIDs_.find(static_cast<uint32_t>(i));
  return it == otherIDs_.end() ? std::string() : it->second;
}

std::optional<size_t> Snapshot::Find(std::string_view id) const {
  const int key = HexKey(id);
  if (key >= 0) {
    if (!hexIndex_) return std::nullopt;
    const int32_t at = (*hexIndex_)[static_cast<size_t>(key)];
    if (at < 0) return std::nullopt;
    return static_cast<size_t>(at);
  }
  auto it = otherIndex_.find(std::string(id));
  if (it == otherIndex_.end()) return std::nullopt;
  return it->second;
}

std::vector<uint32_t> Snapshot::NewestFirst(int64_t limit) const {
  // Sorted as compact keys: the lines themselves are far apart in memory.
  // Pinned entries are listed first: the top bit of `nsec` (a count of
  // nanoseconds never reaches it) marks them.
  struct Key {
    int64_t sec;
    uint32_t nsec;
    uint32_t idx;
  };
  constexpr uint32_t kPinned = uint32_t{1} << 31;
  const auto newer = [](const Key& a, const Key& b) {
    if ((a.nsec & kPinned) != (b.nsec & kPinned)) return (a.nsec & kPinned) != 0;
    if (a.sec != b.sec) return a.sec > b.sec;
    if (a.nsec != b.nsec) return a.nsec > b.nsec;
    return a.idx < b.idx;
  };
  const auto keyOf = [](const Line& l, size_t i) {
    return Key{l.sec, l.nsec | (l.pinned ? kPinned : 0), static_cast<uint32_t>(i)};
  };
  std::vector<Key> keys;
  const size_t k = limit > 0 ? static_cast<size_t>(limit) : SIZE_MAX;
  if (k < live_) {
    // The newest k in one pass: candidates gather in a buffer of 2k + 64
    // that is cut back to the newest k whenever it fills; a line no newer
    // than the oldest of those is no candidate.
    const size_t room = 2 * k + 64;
    keys.reserve(room);
    std::optional<Key> floor;
    for (size_t i = 0; i < lines_.size(); ++i) {
      const Line& l = lines_[i];
      if (!l.IsEntry()) continue;
      const Key key = keyOf(l, i);
      if (floor && !newer(key, *floor)) continue;
      keys.push_back(key);
      if (keys.size() == room) {
        std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(k - 1), keys.end(), newer);
        keys.resize(k);
        floor = keys[k - 1];
      }
    }
    if (keys.size() > k) {
      std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(k - 1), keys.end(), newer);
      keys.resize(k);
    }
  } else {
    keys.reserve(live_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      const Line& l = lines_[i];
      if (l.IsEntry()) keys.push_back(keyOf(l, i));
    }
  }
  std::sort(keys.begin(), keys.end(), newer);
  std::vector<uint32_t> order;
  order.reserve(keys.size());
  for (const Key& key : keys) order.push_back(key.idx);
  return order;
}

Status Snapshot::ReadLine(size_t i, std::string& out) const {
  const Line& l = lines_[i];
  out.resize(l.len);
  if (l.len == 0) return {};
  auto got = os::ReadAt(fd_->get(), l.off, out.data(), l.len, path_);
  if (!got) return Fail(got.error());
  if (*got != l.len) return Fail(changedError(path_));
  return {};
}

Result<std::optional<Entry>> Snapshot::ReadEntry(size_t i) const {
  std::string raw;
  if (auto st = ReadLine(i, raw); !st) return Fail(st.error());
  return EntryOf(i, raw);
}

Result<std::optional<Entry>> Snapshot::EntryOf(size_t i, std::string_view raw, bool* canonical,
                                               bool withValue) const {
  const Line& l = lines_[i];
  if ((!l.IsEntry() && l.Kind() != LineKind::kSupersededFromEnds) || raw.size() != l.len) {
    return Fail(changedError(path_));
  }
  const bool cr = !raw.empty() && raw.back() == '\r';
  if (cr) raw.remove_suffix(1);
  const text::Time t = l.Time();
  const auto sameTime = [&](const text::Time& u) { return u.Equal(t) && u.offset == t.offset; };
  ScannedLine sc;
  Entry e;
  if (l.Kind() == LineKind::kEntryFromEnds || l.Kind() == LineKind::kSupersededFromEnds) {
    // What the ends told must still stand.
    if (!ScanLineEnds(raw, sc, options_.scan) || HasBareQuote(sc.value) || HexKey(sc.id) != l.id ||
        !sameTime(sc.dateTime)) {
      return Fail(changedError(path_));
    }
    if (CheckLineEnds(raw, sc, options_.scan)) {
      if (canonical) {
        *canonical =
            sc.canonical && !cr && !Unterminated(i) && (!sc.needsTextCheck || CanonicalText(sc.value));
      }
    } else {
      // The short way refuses some lines that are entries all the same (a
      // fraction of a second longer than it reads, say). Without a bare
      // quote such a line holds just these three members, so the general
      // reading, which decides, gives the same ID and time or no entry.
      if (!ScanLineGeneral(raw, sc, options_.scan) || sc.idEscaped || HexKey(sc.id) != l.id ||
          !sameTime(sc.dateTime)) {
        return std::optional<Entry>();
      }
      if (canonical) *canonical = false;
    }
  } else {
    if (!ScanLine(raw, sc, options_.scan) || !sameTime(sc.dateTime)) return Fail(changedError(path_));
    if (canonical) *canonical = l.canonical;
  }
  e.ID = sc.exactFormat || !sc.idEscaped ? std::string(sc.id) : DecodeString(sc.id, true);
  if (e.ID != IDOf(i)) return Fail(changedError(path_));
  if (withValue) e.Value = DecodeString(sc.value, sc.valueEscaped);
  e.DateTime = sc.dateTime;
  e.Pinned = sc.pinned;
  e.Sync = std::string(sc.sync);
  return std::optional<Entry>(std::move(e));
}

Status Snapshot::VisitNewest(int64_t limit, const std::function<bool(size_t, Entry&)>& visit) const {
  Reader reader(*this);
  // The newest `limit` lines first; more only when some prove to be no entry.
  size_t shown = 0;
  size_t want = limit > 0 ? static_cast<size_t>(limit) : 0;
  std::vector<uint32_t> order = NewestFirst(want > 0 ? static_cast<int64_t>(want) : 0);
  for (size_t k = 0;; ++k) {
    if (k == order.size()) {
      if (want == 0 || order.size() < want || order.size() >= live_) return {};
      // Lines that proved to be none: take the order further.
      want = std::min(live_, 2 * want + 16);
      order = NewestFirst(static_cast<int64_t>(want));
    }
    if (k >= order.size()) return {};
    auto e = reader.Entry(order[k]);
    if (!e) return Fail(e.error());
    if (!*e) continue;
    if (!visit(order[k], **e)) return {};
    if (limit > 0 && ++shown >= static_cast<size_t>(limit)) return {};
  }
}

std::string_view Snapshot::Reader::Line(size_t i) {
  const database::Line& l = s_.lines_[i];
  if (l.off >= off_ && l.off + l.len <= off_ + have_) {
    return std::string_view(buf_.get() + (l.off - off_), l.len);
  }
  // A long line, or one far from the line asked for before (a line out of
  // the file's order), is read on its own: the window stays for the lines
  // the reading comes back to.
  const uint64_t previous = last_;
  last_ = l.off;
  const bool near =
      previous == UINT64_MAX || (l.off > previous ? l.off - previous : previous - l.off) <= kWindow;
  if (l.len > kWindow / 2 || !near) {
    if (!s_.ReadLine(i, single_)) return {};
    return single_;
  }
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kWindow);
  // Lines are mostly asked for newest first, which is mostly backwards
  // through the file: the window ends with the line asked for when the
  // one asked for before lay after it.
  uint64_t start = l.off;
  if (l.off < previous) start = l.off + l.len > kWindow ? l.off + l.len - kWindow : 0;
  const uint64_t want = std::min<uint64_t>(kWindow, s_.size_ - std::min(start, s_.size_));
  auto got = os::ReadAt(s_.fd_->get(), start, buf_.get(), static_cast<size_t>(want), s_.path_);
  have_ = got ? *got : 0;
  off_ = start;
  if (l.off < off_ || l.off + l.len > off_ + have_) return {};
  return std::string_view(buf_.get() + (l.off - off_), l.len);
}

Result<std::optional<Entry>> Snapshot::Reader::Entry(size_t i, bool* canonical, bool withValue) {
  const std::string_view raw = Line(i);
  if (raw.size() != s_.lines_[i].len) return Fail(changedError(s_.path_));
  return s_.EntryOf(i, raw, canonical, withValue);
}

Result<Snapshot> Snapshot::Restore(Table table, std::shared_ptr<os::UniqueFd> fd, uint64_t size,
                                   const std::string& path, const SnapshotOptions& options) {
  const auto refuse = [&](const std::string& why) { return Fail(Error("restore " + path + ": " + why)); };
  Snapshot s;
  s.path_ = path;
  s.fd_ = std::move(fd);
  s.options_ = options;
  s.size_ = size;
  s.endsWithFeed_ = table.endsWithFeed;
  s.exact_ = table.exact && table.endsWithFeed;
  Builder b(s, true);
  std::sort(table.otherIDs.begin(), table.otherIDs.end());
  size_t nextOther = 0;
  uint64_t end = 0;  // where the line before ends, its line feed included
  const size_t n = table.count;
  Line* block = nullptr;
  size_t blockLeft = 0;
  for (size_t i = 0; i < n; ++i) {
    if (blockLeft == 0) {
      blockLeft = s.lines_.grow(n - i, &block);
      if (!table.read(i, blockLeft, reinterpret_cast<char*>(block)))
        return refuse("the table cannot be read");
    }
    const Line& l = *block++;
    --blockLeft;
    if (l.kind > static_cast<uint16_t>(LineKind::kSupersededFromEnds)) return refuse("unknown line kind");
    if (l.off < end || l.len == 0) return refuse("lines out of order");
    const bool last = i + 1 == n;
    const bool kept = l.Kind() == LineKind::kKept;
    if (l.Kind() == LineKind::kCutAppend && (!last || table.endsWithFeed))
      return refuse("misplaced cut append");
    // A kept run counts its line feeds; any other line has one after it,
    // except an unterminated last line.
    const uint64_t feed = kept || (last && !table.endsWithFeed) ? 0 : 1;
    end = uint64_t{l.off} + l.len + feed;
    if (end > size) return refuse("a line past the end");
    if (last && !table.endsWithFeed && end != size) return refuse("an unterminated line before the end");
    if (!kept) {
      if (l.len >= kMaxLineBytes || l.nsec >= 1000000000u) return refuse("a line out of range");
      if (l.zone < 2048 - 24 * 60 || l.zone > 2048 + 24 * 60) return refuse("a zone out of range");
    }
    std::string_view other;
    if (l.otherID && l.IsEntry()) {
      while (nextOther < table.otherIDs.size() && table.otherIDs[nextOther].first < i) ++nextOther;
      if (nextOther == table.otherIDs.size() || table.otherIDs[nextOther].first != i) {
        return refuse("a line without its ID");
      }
      other = table.otherIDs[nextOther].second;
      if (HexKey(other) >= 0) return refuse("an ID in the wrong table");
    }
    if (!b.Restored(static_cast<uint32_t>(i), l, other)) return refuse("an ID held twice");
  }
  if (!table.endsWithFeed && n == 0) return refuse("an unterminated end without its line");
  b.Finish();
  return s;
}

}  // namespace vup::database
