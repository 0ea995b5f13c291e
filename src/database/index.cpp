#include "database/index.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "os/clock.hpp"

namespace vup::database {
namespace {

constexpr char kMagic[8] = {'v', 'u', 'p', 'i', 'n', 'd', 'e', 'x'};
constexpr uint32_t kVersion = 1;
// Lines are stored as this build lays a Line out in memory; the header
// holds the hash of a known line so laid out, and another layout is
// another format.
static_assert(std::is_trivially_copyable_v<Line> && sizeof(Line) == 24);
constexpr size_t kHeaderBytes = 120;
constexpr size_t kLineBytes = 24;
constexpr size_t kMaxPathBytes = 4096;
// An index larger than this is neither read nor written: the history is
// then scanned whole every time (a history of millions of kept lines).
constexpr size_t kMaxIndexBytes = size_t{64} << 20;
// The covered bytes' hash: this many blocks spread over the file, and its
// last part whole (where appends and most edits land).
constexpr uint64_t kSamples = 64;
constexpr uint64_t kSampleBytes = 4096;
constexpr uint64_t kTailBytes = 64 << 10;

constexpr uint32_t kEndsWithFeed = 1;
constexpr uint32_t kExact = 2;

struct Header {
  uint64_t dev, ino, size;
  int64_t mtimeSec, mtimeNsec, ctimeSec, ctimeNsec;
  int64_t madeSec, madeNsec;
  uint64_t hash;
  uint32_t flags, otherCount;
  uint64_t lineCount;
};

uint64_t mix(uint64_t h, uint64_t w) {
  h ^= w;
  h *= 0x9e3779b97f4a7c15ull;
  return h ^ (h >> 29);
}

// A hash of bytes given in pieces: four lanes over blocks of 32 bytes, so
// that the multiplications overlap, then the rest word by word.
class StreamHash {
 public:
  explicit StreamHash(uint64_t seed)
      : h_(seed),
        a_(seed ^ 0x243f6a8885a308d3ull),
        b_(seed ^ 0x13198a2e03707344ull),
        c_(seed ^ 0xa4093822299f31d0ull),
        d_(seed ^ 0x082efa98ec4e6c89ull) {}
  void Update(const char* p, size_t n) {
    total_ += n;
    if (have_ > 0) {
      const size_t take = std::min(32 - have_, n);
      std::memcpy(pending_ + have_, p, take);
      have_ += take, p += take, n -= take;
      if (have_ < 32) return;
      block(pending_);
      have_ = 0;
    }
    for (; n >= 32; p += 32, n -= 32) block(p);
    std::memcpy(pending_, p, n);
    have_ = n;
  }
  uint64_t Finish() const {
    uint64_t h = mix(mix(mix(mix(h_, a_), b_), c_), d_);
    size_t i = 0;
    for (; i + 8 <= have_; i += 8) {
      uint64_t w;
      std::memcpy(&w, pending_ + i, 8);
      h = mix(h, w);
    }
    uint64_t last = 0;
    std::memcpy(&last, pending_ + i, have_ - i);
    return mix(mix(h, last), total_);
  }

 private:
  void block(const char* p) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    a_ = (a_ ^ w[0]) * 0x9e3779b97f4a7c15ull;
    b_ = (b_ ^ w[1]) * 0xc2b2ae3d27d4eb4full;
    c_ = (c_ ^ w[2]) * 0x165667b19e3779f9ull;
    d_ = (d_ ^ w[3]) * 0x27d4eb2f165667c5ull;
    a_ ^= a_ >> 31, b_ ^= b_ >> 29, c_ ^= c_ >> 32, d_ ^= d_ >> 30;
  }
  uint64_t h_, a_, b_, c_, d_;
  char pending_[32];
  size_t have_ = 0;
  uint64_t total_ = 0;
};

uint64_t hashBytes(uint64_t h, const char* p, size_t n) {
  StreamHash s(h);
  s.Update(p, n);
  return s.Finish();
}

// The hash of the first `size` bytes of `fd`, or nullopt when they cannot
// all be read.
std::optional<uint64_t> coveredHash(int fd, uint64_t size, const std::string& path) {
  std::vector<char> buf(static_cast<size_t>(std::max(kSampleBytes, kTailBytes)));
  uint64_t h = mix(0x76757069ull, size);
  const auto take = [&](uint64_t off, uint64_t n) {
    auto got = os::ReadAt(fd, off, buf.data(), static_cast<size_t>(n), path);
    if (!got || *got != n) return false;
    h = hashBytes(h, buf.data(), static_cast<size_t>(n));
    return true;
  };
  const uint64_t tail = std::min(size, kTailBytes);
  const uint64_t body = size - tail;
  if (body <= kSamples * kSampleBytes) {
    for (uint64_t off = 0; off < body; off += kSampleBytes) {
      if (!take(off, std::min(kSampleBytes, body - off))) return std::nullopt;
    }
  } else {
    const uint64_t step = (body - kSampleBytes) / (kSamples - 1);
    for (uint64_t k = 0; k < kSamples; ++k) {
      if (!take(k * step, kSampleBytes)) return std::nullopt;
    }
  }
  if (tail > 0 && !take(body, tail)) return std::nullopt;
  return h;
}

template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <class T>
T get(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint64_t layoutProbe() {
  Line l{};
  l.off = 0x123456789aull;
  l.len = 0xbcdef1;
  l.sec = -0x0102030405060708ll;
  l.nsec = 0x2abcdef1;
  l.canonical = 1;
  l.id = 0xfedc;
  l.zone = 0x9ab;
  l.kind = 5;
  l.otherID = 1;
  char b[sizeof(Line)];
  std::memcpy(b, static_cast<const void*>(&l), sizeof b);
  return hashBytes(0, b, sizeof b);
}

size_t padded(size_t n) { return (n + 7) & ~size_t{7}; }

uint64_t fnv(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// A whole-second file system cannot tell a change within the second the
// index was made from none.
bool coarseAndRecent(const Header& h) {
  if (h.mtimeNsec != 0 || h.ctimeNsec != 0) return false;
  return h.madeSec <= h.ctimeSec + 1;
}

}  // namespace

Index::Index(std::string cacheDir, std::string historyPath)
    : dir_(std::move(cacheDir)), history_(std::move(historyPath)) {
  if (history_.empty() || history_[0] != '/' || history_.size() > kMaxPathBytes) dir_.clear();
  if (!dir_.empty()) name_ = FileName(history_);
}

std::string Index::FileName(const std::string& historyPath) {
  static constexpr char kHex[] = "0123456789abcdef";
  const uint64_t h = fnv(historyPath);
  std::string name = "history-";
  for (int shift = 60; shift >= 0; shift -= 4) name.push_back(kHex[(h >> shift) & 15]);
  return name + ".index";
}

namespace {

constexpr uint32_t kRecordMagic = 0x63657276;  // "vrec"
constexpr size_t kRecordHeaderBytes = 88;
// A record's bytes of the history are read whole to check them: records
// stop at this many, and at this many records the index is written whole.
constexpr uint64_t kMaxRecordedBytes = uint64_t{4} << 20;
constexpr uint32_t kMaxRecords = 512;

// The hash of the history's bytes [from, to), read whole in pieces.
std::optional<uint64_t> rangeHash(int fd, uint64_t from, uint64_t to, const std::string& path) {
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(to - from, kTailBytes)));
  uint64_t h = mix(0x72656373ull, to - from);
  for (uint64_t off = from; off < to;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(to - off, buf.size()));
    auto got = os::ReadAt(fd, off, buf.data(), n, path);
    if (!got || *got != n) return std::nullopt;
    h = hashBytes(h, buf.data(), n);
    off += n;
  }
  return h;
}

// The lines and IDs of other shapes of lines [from, to) of `s`, as the index
// stores them.
void putLines(std::string& out, const Snapshot& s, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) out.append(reinterpret_cast<const char*>(&s.At(i)), sizeof(Line));
}

// The live entries of another ID shape among `s`'s lines [from, to), as
// (their number in the index, their line in `s`): the index holds only the
// live entries, numbered from `first`.
std::vector<std::pair<uint32_t, uint32_t>> othersOf(const Snapshot& s, size_t from, size_t to,
                                                    uint64_t first) {
  std::vector<std::pair<uint32_t, uint32_t>> others;
  uint64_t at = first;
  for (size_t i = from; i < to; ++i) {
    const Line& l = s.At(i);
    if (!l.IsEntry()) continue;
    if (l.otherID) others.emplace_back(static_cast<uint32_t>(at), static_cast<uint32_t>(i));
    ++at;
  }
  return others;
}

bool putOthers(std::string& out, const Snapshot& s,
               const std::vector<std::pair<uint32_t, uint32_t>>& others) {
  for (const auto& [at, i] : others) {
    const std::string id = s.IDOf(i);
    if (id.size() > UINT16_MAX) return false;
    put<uint32_t>(out, at);
    put<uint16_t>(out, static_cast<uint16_t>(id.size()));
    out.append(id);
  }
  return true;
}

// Reads `count` IDs of other shapes at `q` (not past `end`) into `out`.
bool readOthers(const char*& q, const char* end, uint32_t count, uint64_t lineLimit,
                std::vector<std::pair<uint32_t, std::string>>& out) {
  for (uint32_t k = 0; k < count; ++k) {
    if (end - q < 6) return false;
    const uint32_t line = get<uint32_t>(q);
    const uint16_t len = get<uint16_t>(q + 4);
    q += 6;
    if (end - q < len || line >= lineLimit) return false;
    out.emplace_back(line, std::string(q, len));
    q += len;
  }
  return true;
}

}  // namespace

Result<std::optional<Snapshot>> Index::Load(const std::shared_ptr<os::UniqueFd>& fd,
                                            const os::FileStamp& stamp, const SnapshotOptions& options,
                                            IndexUse& use) {
  use = IndexUse::kNone;
  known_.reset();
  if (dir_.empty() || !stamp.exists) return std::optional<Snapshot>();
  auto dir = os::CacheDir::Open(dir_);
  if (!dir) return std::optional<Snapshot>();
  auto detail = os::DetailOf(fd->get(), history_);
  if (!detail || !(detail->stamp == stamp)) return std::optional<Snapshot>();
  const uint64_t size = static_cast<uint64_t>(stamp.size);
  // Lines of two bytes at the least (a kept run counts as one): the table
  // can have no more than that.
  const uint64_t maxLines = size / 2 + 2;
  // The index is read in three parts: its header and path, its lines
  // (straight into the snapshot's table), and the rest.
  os::FileStamp indexStamp;
  auto file = dir->OpenForReading(name_, indexStamp);
  if (!file) return std::optional<Snapshot>();
  const uint64_t fileSize = static_cast<uint64_t>(indexStamp.size);
  if (fileSize > kMaxIndexBytes || fileSize < kHeaderBytes + 8) return std::optional<Snapshot>();
  std::string head(static_cast<size_t>(std::min<uint64_t>(fileSize, kHeaderBytes + kMaxPathBytes + 8)), '\0');
  if (auto got = os::ReadAt(file->get(), 0, head.data(), head.size(), dir_); !got || *got != head.size()) {
    return std::optional<Snapshot>();
  }
  const std::string& d = head;
  if (std::memcmp(d.data(), kMagic, 8) != 0) return std::optional<Snapshot>();
  if (get<uint32_t>(d.data() + 8) != kVersion) return std::optional<Snapshot>();
  const uint32_t pathLen = get<uint32_t>(d.data() + 12);
  Header h;
  const char* p = d.data() + 16;
  h.dev = get<uint64_t>(p), h.ino = get<uint64_t>(p + 8), h.size = get<uint64_t>(p + 16);
  h.mtimeSec = get<int64_t>(p + 24), h.mtimeNsec = get<int64_t>(p + 32);
  h.ctimeSec = get<int64_t>(p + 40), h.ctimeNsec = get<int64_t>(p + 48);
  h.madeSec = get<int64_t>(p + 56), h.madeNsec = get<int64_t>(p + 64);
  h.hash = get<uint64_t>(p + 72);
  h.flags = get<uint32_t>(p + 80), h.otherCount = get<uint32_t>(p + 84);
  h.lineCount = get<uint64_t>(p + 88);
  // p + 96: the layout probe.
  if (get<uint64_t>(p + 96) != layoutProbe()) return std::optional<Snapshot>();
  if (pathLen != history_.size() || h.lineCount > maxLines || h.otherCount > h.lineCount) {
    return std::optional<Snapshot>();
  }
  if (h.size > size || h.dev != static_cast<uint64_t>(stamp.dev) ||
      h.ino != static_cast<uint64_t>(stamp.ino)) {
    return std::optional<Snapshot>();
  }
  const uint64_t linesAt = kHeaderBytes + padded(pathLen);
  const uint64_t tailAt = linesAt + h.lineCount * kLineBytes;
  if (linesAt > head.size() || tailAt + 8 > fileSize) return std::optional<Snapshot>();
  if (std::string_view(d.data() + kHeaderBytes, pathLen) != history_) return std::optional<Snapshot>();
  std::string tail(static_cast<size_t>(fileSize - tailAt), '\0');
  if (auto got = os::ReadAt(file->get(), tailAt, tail.data(), tail.size(), dir_);
      !got || *got != tail.size()) {
    return std::optional<Snapshot>();
  }
  const char* q = tail.data();
  std::vector<std::pair<uint32_t, std::string>> others;
  others.reserve(h.otherCount);
  if (!readOthers(q, tail.data() + tail.size() - 8, h.otherCount, h.lineCount, others)) {
    return std::optional<Snapshot>();
  }
  const size_t othersBytes = static_cast<size_t>(q - tail.data());
  const uint64_t checksum = get<uint64_t>(q);
  auto covered = coveredHash(fd->get(), h.size, history_);
  if (!covered || *covered != h.hash) return std::optional<Snapshot>();

  // The records that follow on from the base, each checked against the
  // history's bytes it covers.
  std::string recordLines;
  uint64_t lines = h.lineCount;
  uint32_t records = 0;
  uint64_t recordBytes = 0;
  const std::string& d2 = tail;
  size_t at = othersBytes + 8;
  while ((h.flags & kEndsWithFeed) && d2.size() - at >= kRecordHeaderBytes + 8) {
    const char* r = d2.data() + at;
    const uint32_t total = get<uint32_t>(r + 4);
    if (get<uint32_t>(r) != kRecordMagic || total < kRecordHeaderBytes + 8 || total > d2.size() - at) break;
    if (get<uint64_t>(r + total - 8) != hashBytes(0, r, total - 8)) break;
    const uint64_t prev = get<uint64_t>(r + 8), next = get<uint64_t>(r + 16);
    const uint32_t n = get<uint32_t>(r + 80), nOther = get<uint32_t>(r + 84);
    if (prev != h.size || next <= prev || next > size || recordBytes + (next - prev) > kMaxRecordedBytes)
      break;
    if (n == 0 || lines + n > maxLines || kRecordHeaderBytes + uint64_t{n} * kLineBytes + 8 > total) break;
    const char* rq = r + kRecordHeaderBytes + size_t{n} * kLineBytes;
    std::vector<std::pair<uint32_t, std::string>> more;
    if (!readOthers(rq, r + total - 8, nOther, lines + n, more) || rq != r + total - 8) break;
    auto appended = rangeHash(fd->get(), prev, next, history_);
    if (!appended || *appended != get<uint64_t>(r + 56)) break;
    recordLines.append(r + kRecordHeaderBytes, size_t{n} * kLineBytes);
    for (auto& o : more) others.push_back(std::move(o));
    lines += n;
    h.size = next;
    h.mtimeSec = get<int64_t>(r + 24), h.mtimeNsec = get<int64_t>(r + 32);
    h.ctimeSec = get<int64_t>(r + 40), h.ctimeNsec = get<int64_t>(r + 48);
    h.madeSec = get<int64_t>(r + 64), h.madeNsec = get<int64_t>(r + 72);
    ++records;
    recordBytes += next - prev;
    at += total;
  }

  const bool same = h.size == size && h.mtimeSec == stamp.mtimeSec && h.mtimeNsec == stamp.mtimeNsec &&
                    h.ctimeSec == detail->ctimeSec && h.ctimeNsec == detail->ctimeNsec;
  if (same) {
    if (coarseAndRecent(h)) return std::optional<Snapshot>();
  } else {
    // Only appended to: longer, a newer modification time, its last line
    // ended (else the appended bytes may go on with it).
    const bool newer =
        stamp.mtimeSec > h.mtimeSec || (stamp.mtimeSec == h.mtimeSec && stamp.mtimeNsec > h.mtimeNsec);
    if (h.size >= size || !newer || !(h.flags & kEndsWithFeed)) return std::optional<Snapshot>();
  }

  Snapshot::Table table;
  table.endsWithFeed = (h.flags & kEndsWithFeed) != 0;
  table.exact = (h.flags & kExact) != 0;
  table.otherIDs = std::move(others);
  table.count = static_cast<size_t>(lines);
  // The base's checksum covers its header and path, its lines as they are
  // read, and the IDs after them.
  StreamHash base(0);
  base.Update(head.data(), static_cast<size_t>(linesAt));
  const size_t baseLines = static_cast<size_t>(h.lineCount);
  const int indexFd = file->get();
  table.read = [&](size_t first, size_t n, char* dst) {
    size_t done = 0;
    if (first < baseLines) {
      done = std::min(n, baseLines - first);
      const size_t bytes = done * kLineBytes;
      auto got = os::ReadAt(indexFd, linesAt + first * kLineBytes, dst, bytes, dir_);
      if (!got || *got != bytes) return false;
      base.Update(dst, bytes);
    }
    if (done < n) {
      std::memcpy(dst + done * kLineBytes, recordLines.data() + (first + done - baseLines) * kLineBytes,
                  (n - done) * kLineBytes);
    }
    return true;
  };
  auto restored = Snapshot::Restore(std::move(table), fd, h.size, history_, options);
  if (!restored) return std::optional<Snapshot>();
  base.Update(tail.data(), othersBytes);
  if (base.Finish() != checksum) return std::optional<Snapshot>();
  if (same) {
    use = IndexUse::kCurrent;
    known_ = Known{indexStamp, h.size, records, recordBytes, lines};
    described_ = *detail;
    return std::optional<Snapshot>(std::move(*restored));
  }
  auto extended = Snapshot::Extend(std::move(*restored), fd, size);
  if (!extended) return Fail(extended.error());
  use = IndexUse::kExtended;
  extendedBy_ = size - h.size;
  described_ = *detail;
  return std::optional<Snapshot>(std::move(*extended));
}

void Index::Save(const Snapshot& s, const os::FileStamp& stamp, const os::FileDetail* before) {
  known_.reset();
  described_.reset();
  if (dir_.empty() || s.Fd() < 0 || !stamp.exists) return;
  auto detail = os::DetailOf(s.Fd(), history_);
  if (!detail || !(detail->stamp == stamp) || static_cast<uint64_t>(stamp.size) != s.Size()) return;
  // Changed in place after the reading, its modification time put back.
  if (before && !(*detail == *before)) return;
  described_ = *detail;
  auto dir = os::CacheDir::Open(dir_);
  if (!dir) return;
  // Only the live entries: what every reading through the index needs (a
  // change that rewrites reads the file whole). A file whose end is no line
  // feed gets no index.
  if (!s.EndsWithFeed()) return;
  size_t lines = 0;
  for (size_t i = 0; i < s.Lines(); ++i) lines += s.At(i).IsEntry();
  if (kHeaderBytes + padded(history_.size()) + lines * kLineBytes + 8 > kMaxIndexBytes) return;
  auto covered = coveredHash(s.Fd(), s.Size(), history_);
  if (!covered) return;
  std::string out;
  const text::Time made = os::NowUTC();
  out.append(kMagic, 8);
  put<uint32_t>(out, kVersion);
  put<uint32_t>(out, static_cast<uint32_t>(history_.size()));
  put<uint64_t>(out, static_cast<uint64_t>(stamp.dev));
  put<uint64_t>(out, static_cast<uint64_t>(stamp.ino));
  put<uint64_t>(out, s.Size());
  put<int64_t>(out, stamp.mtimeSec);
  put<int64_t>(out, stamp.mtimeNsec);
  put<int64_t>(out, detail->ctimeSec);
  put<int64_t>(out, detail->ctimeNsec);
  put<int64_t>(out, made.unix);
  put<int64_t>(out, made.nsec);
  put<uint64_t>(out, *covered);
  const auto others = othersOf(s, 0, s.Lines(), 0);
  put<uint32_t>(out, (s.EndsWithFeed() ? kEndsWithFeed : 0) | (s.Exact() ? kExact : 0));
  put<uint32_t>(out, static_cast<uint32_t>(others.size()));
  put<uint64_t>(out, lines);
  put<uint64_t>(out, layoutProbe());
  out.append(kHeaderBytes - out.size(), '\0');
  out.append(history_);
  out.append(padded(history_.size()) - history_.size(), '\0');
  // The lines are written from the table itself, a run of adjacent ones at
  // a time.
  StreamHash sum(0);
  sum.Update(out.data(), out.size());
  std::vector<std::string_view> pieces{out};
  for (size_t i = 0; i < s.Lines();) {
    if (!s.At(i).IsEntry()) {
      ++i;
      continue;
    }
    const Line* first = &s.At(i);
    size_t n = 1;
    while (i + n < s.Lines() && s.At(i + n).IsEntry() && &s.At(i + n) == first + n) ++n;
    pieces.emplace_back(reinterpret_cast<const char*>(first), n * sizeof(Line));
    sum.Update(pieces.back().data(), pieces.back().size());
    i += n;
  }
  std::string rest;
  if (!putOthers(rest, s, others)) return;
  sum.Update(rest.data(), rest.size());
  put<uint64_t>(rest, sum.Finish());
  pieces.emplace_back(rest);
  os::FileStamp written;
  if (dir->Replace(name_, pieces, &written)) known_ = Known{written, s.Size(), 0, 0, lines};
}

void Index::Appended(const Snapshot& s, size_t linesBefore, uint64_t sizeBefore, const os::FileStamp& stamp,
                     const std::optional<os::FileDetail>& before) {
  // A record follows on from the index only when nothing but this append
  // changed the history since the index was known to describe it (another
  // program's edit in place would otherwise pass for covered).
  if (!before || !described_ || !(*before == *described_)) {
    known_.reset();
    described_.reset();
    Drop();
    return;
  }
  if (!known_ || known_->historySize != sizeBefore || known_->records >= kMaxRecords ||
      known_->recordBytes + (s.Size() - sizeBefore) > kMaxRecordedBytes || linesBefore >= s.Lines() ||
      s.Fd() < 0 || static_cast<uint64_t>(stamp.size) != s.Size() || !s.EndsWithFeed()) {
    Save(s, stamp);
    return;
  }
  Known k = *known_;
  known_.reset();
  // An append adds entries only.
  for (size_t i = linesBefore; i < s.Lines(); ++i) {
    if (!s.At(i).IsEntry()) {
      Save(s, stamp);
      return;
    }
  }
  auto dir = os::CacheDir::Open(dir_);
  if (!dir) return;
  auto detail = os::DetailOf(s.Fd(), history_);
  if (!detail || !(detail->stamp == stamp)) return;
  auto appended = rangeHash(s.Fd(), sizeBefore, s.Size(), history_);
  if (!appended) return;
  const text::Time made = os::NowUTC();
  const auto others = othersOf(s, linesBefore, s.Lines(), k.indexLines);
  std::string out;
  put<uint32_t>(out, kRecordMagic);
  put<uint32_t>(out, 0);  // the record's length, below
  put<uint64_t>(out, sizeBefore);
  put<uint64_t>(out, s.Size());
  put<int64_t>(out, stamp.mtimeSec);
  put<int64_t>(out, stamp.mtimeNsec);
  put<int64_t>(out, detail->ctimeSec);
  put<int64_t>(out, detail->ctimeNsec);
  put<uint64_t>(out, *appended);
  put<int64_t>(out, made.unix);
  put<int64_t>(out, made.nsec);
  put<uint32_t>(out, static_cast<uint32_t>(s.Lines() - linesBefore));
  put<uint32_t>(out, static_cast<uint32_t>(others.size()));
  putLines(out, s, linesBefore, s.Lines());
  if (!putOthers(out, s, others)) return;
  const uint32_t total = static_cast<uint32_t>(out.size() + 8);
  std::memcpy(out.data() + 4, &total, 4);
  put<uint64_t>(out, hashBytes(0, out.data(), out.size()));
  os::FileStamp after;
  auto done = dir->AppendIf(name_, out, k.file, &after);
  if (!done || !*done) {
    Save(s, stamp);
    return;
  }
  known_ = Known{after, s.Size(), k.records + 1, k.recordBytes + (s.Size() - sizeBefore),
                 k.indexLines + (s.Lines() - linesBefore)};
  described_ = *detail;
}

void Index::Drop() const {
  if (dir_.empty()) return;
  if (auto dir = os::CacheDir::Open(dir_)) dir->Remove(name_);
}

bool Index::LineInPlace(const Snapshot& s, size_t i) {
  const Line& l = s.At(i);
  char c = 0;
  if (l.off > 0) {
    auto got = os::ReadAt(s.Fd(), l.off - 1, &c, 1, s.Path());
    if (!got || *got != 1 || c != '\n') return false;
  }
  if (s.Unterminated(i)) return uint64_t{l.off} + l.len == s.Size();
  auto got = os::ReadAt(s.Fd(), uint64_t{l.off} + l.len, &c, 1, s.Path());
  return got && *got == 1 && c == '\n';
}

}  // namespace vup::database
