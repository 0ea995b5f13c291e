#include "database/snapshot.hpp"

#include <algorithm>
#include <cstring>

#include "database/ids.hpp"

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
    const bool exact = !e.Pinned && e.Sync.empty() && HexKey(e.ID) >= 0;
    l.kind = static_cast<uint16_t>(exact ? LineKind::kExactEntry : LineKind::kReadEntry);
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

  // An entry; `id` is its decoded ID.
  void Entry(uint64_t off, uint64_t len, std::string_view id, const ScannedLine& sc, bool canonical) {
    Line l{};
    l.off = off;
    l.len = len;
    l.sec = sc.dateTime.unix;
    l.nsec = static_cast<uint32_t>(sc.dateTime.nsec);
    l.zone = static_cast<uint16_t>(sc.dateTime.offset / 60 + 2048);
    l.canonical = canonical;
    l.pinned = sc.pinned;
    l.kind = static_cast<uint16_t>(sc.exactFormat ? LineKind::kExactEntry : LineKind::kReadEntry);
    Add(l, id);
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

  void Finish() {
    s_.newest_.reset();
    for (size_t i = 0; i < s_.lines_.size(); ++i) {
      const Line& l = s_.lines_[i];
      if (l.IsEntry() && (!s_.newest_ || l.NewerThan(s_.lines_[*s_.newest_]))) s_.newest_ = i;
    }
  }

 private:
  void supersede(size_t at) {
    s_.lines_[at].kind = static_cast<uint16_t>(LineKind::kSuperseded);
    --s_.live_;
    s_.exact_ = false;
  }
  Snapshot& s_;
};

Result<Snapshot> Snapshot::Scan(std::shared_ptr<os::UniqueFd> fd, uint64_t size, const std::string& path,
                                const SnapshotOptions& options) {
  Snapshot s;
  s.path_ = path;
  s.fd_ = std::move(fd);
  s.options_ = options;
  s.size_ = size;
  Builder b(s, true);
  const ScanOptions& scan = options.scan;
  std::unique_ptr<char[]> buf =
      std::make_unique_for_overwrite<char[]>(std::min<uint64_t>(kBufferBytes, size + 1));
  const size_t cap = static_cast<size_t>(std::min<uint64_t>(kBufferBytes, size + 1));
  uint64_t bufOff = 0;   // file offset of buf[0]
  size_t have = 0;       // bytes in buf
  uint64_t readPos = 0;  // file offset of the next read
  size_t pos = 0;        // the next line's start in buf
  // A line of kMaxLineBytes or more being skipped: where it started.
  bool inLong = false;
  uint64_t longStart = 0;
  ScannedLine sc;
  std::string id;
  const auto line = [&](const char* p, size_t rawLen, uint64_t off, bool terminated) {
    size_t len = rawLen;
    const bool cr = len > 0 && p[len - 1] == '\r';
    if (cr) --len;
    if (len == 0) {  // a blank line: dropped by the next rewrite
      s.exact_ = false;
      return;
    }
    if (ScanLine(std::string_view(p, len), sc, scan)) {
      if (sc.exactFormat) {
        id.assign(sc.id);
      } else {
        DecodeStringInto(sc.id, sc.idEscaped, id);
      }
      const bool canonical =
          sc.canonical && !cr && terminated && (!sc.needsTextCheck || CanonicalText(sc.value));
      b.Entry(off, rawLen, id, sc, canonical);
      if (!canonical) s.exact_ = false;
    } else if (terminated) {
      b.Kept(off, rawLen + 1);
    } else if (CutAppend(std::string_view(p, rawLen))) {
      b.Cut(off, rawLen);
    } else {
      b.Kept(off, rawLen);
    }
  };
  for (;;) {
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
  b.Finish();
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
  s_->lines_[s_->lines_.size() - 1].kind = static_cast<uint16_t>(LineKind::kReadEntry);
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
  std::vector<uint32_t> order;
  order.reserve(live_);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].IsEntry()) order.push_back(static_cast<uint32_t>(i));
  }
  const auto newer = [this](uint32_t a, uint32_t b) {
    const Line& x = lines_[a];
    const Line& y = lines_[b];
    if (x.sec != y.sec) return x.sec > y.sec;
    if (x.nsec != y.nsec) return x.nsec > y.nsec;
    return a < b;
  };
  if (limit > 0 && static_cast<size_t>(limit) < order.size()) {
    std::partial_sort(order.begin(), order.begin() + limit, order.end(), newer);
    order.resize(static_cast<size_t>(limit));
  } else {
    std::sort(order.begin(), order.end(), newer);
  }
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

Result<Entry> Snapshot::ReadEntry(size_t i) const {
  std::string raw;
  if (auto st = ReadLine(i, raw); !st) return Fail(st.error());
  return EntryOf(i, raw);
}

Result<Entry> Snapshot::EntryOf(size_t i, std::string_view raw) const {
  const Line& l = lines_[i];
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  ScannedLine sc;
  if (!l.IsEntry() || !ScanLine(raw, sc, options_.scan) || sc.dateTime.unix != l.sec ||
      sc.dateTime.nsec != static_cast<int32_t>(l.nsec)) {
    return Fail(changedError(path_));
  }
  Entry e;
  e.ID = sc.exactFormat ? std::string(sc.id) : DecodeString(sc.id, sc.idEscaped);
  if (e.ID != IDOf(i)) return Fail(changedError(path_));
  e.Value = DecodeString(sc.value, sc.valueEscaped);
  e.DateTime = sc.dateTime;
  e.Pinned = sc.pinned;
  e.Sync = std::string(sc.sync);
  return e;
}

std::string_view Snapshot::Reader::Line(size_t i) {
  const database::Line& l = s_.lines_[i];
  if (l.off >= off_ && l.off + l.len <= off_ + have_) {
    return std::string_view(buf_.get() + (l.off - off_), l.len);
  }
  if (l.len > kWindow / 2) {
    // A long line on its own.
    if (!s_.ReadLine(i, single_)) return {};
    return single_;
  }
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kWindow);
  // Lines are mostly asked for newest first, which is mostly backwards
  // through the file: the window ends with the line asked for when the
  // last one asked for lay after it.
  uint64_t start = l.off;
  if (l.off < last_) start = l.off + l.len > kWindow ? l.off + l.len - kWindow : 0;
  last_ = l.off;
  const uint64_t want = std::min<uint64_t>(kWindow, s_.size_ - std::min(start, s_.size_));
  auto got = os::ReadAt(s_.fd_->get(), start, buf_.get(), static_cast<size_t>(want), s_.path_);
  have_ = got ? *got : 0;
  off_ = start;
  if (l.off < off_ || l.off + l.len > off_ + have_) return {};
  return std::string_view(buf_.get() + (l.off - off_), l.len);
}

Result<Entry> Snapshot::Reader::Entry(size_t i) {
  const std::string_view raw = Line(i);
  if (raw.size() != s_.lines_[i].len) return Fail(changedError(s_.path_));
  return s_.EntryOf(i, raw);
}

}  // namespace vup::database
