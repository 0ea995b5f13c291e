#include "search/search.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "database/snapshot.hpp"
#include "search/scan.hpp"
#include "search/stored.hpp"
#include "text/jsonstring.hpp"
#include "text/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vup::search {
namespace {

constexpr unsigned char kLowerASCII[256] = {
#define R(i) static_cast<unsigned char>((i) >= 'A' && (i) <= 'Z' ? (i) + 32 : (i))
#define R4(i) R(i), R(i + 1), R(i + 2), R(i + 3)
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
#undef R
};

// Simple lower-case mappings of the Basic Multilingual Plane, filled on
// first use from utf8proc. Every character there lower-cases to one in the
// same plane; kNoEntry marks a code point to hand to utf8proc each time.
constexpr uint16_t kNoEntry = 0xFFFF;

const uint16_t* lowerBMP() {
  static const uint16_t* table = [] {
    auto* t = new uint16_t[0x10000];
    for (int32_t cp = 0; cp < 0x10000; ++cp) {
      const utf8proc_int32_t l = utf8proc_tolower(cp);
      t[cp] = l >= 0 && l < 0x10000 && l != kNoEntry ? static_cast<uint16_t>(l) : kNoEntry;
    }
    return t;
  }();
  return table;
}

using text::PutRune;

inline uint32_t lowerCodePoint(uint32_t cp, const uint16_t*& table) {
  if (cp < 0x80) return kLowerASCII[cp];
  if (cp < 0x10000) {
    if (table == nullptr) table = lowerBMP();
    const uint16_t l = table[cp];
    if (l != kNoEntry) return l;
  }
  return static_cast<uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

// Writes the lower-cased text into a buffer with room for 3 * n + 16 bytes
// for n bytes read (a stray byte becomes the three bytes of U+FFFD).
struct LowerSink {
  char* dst;
  const uint16_t* table = nullptr;

  void Ascii(const char* src, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: each byte in A..Z gets 0x20 added.
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      const __m128i upper =
          _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                       _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20))));
    }
#endif
    for (; i < n; ++i) dst[i] = static_cast<char>(kLowerASCII[static_cast<unsigned char>(src[i])]);
    dst += n;
  }
  void Char(const char* src, size_t n, uint32_t cp) {
    const uint32_t l = lowerCodePoint(cp, table);
    if (l == cp) {
      std::memcpy(dst, src, n);
      dst += n;
    } else {
      dst = PutRune(dst, l);
    }
  }
  void Escaped(uint32_t cp) { dst = PutRune(dst, lowerCodePoint(cp, table)); }
  void Invalid() {
    std::memcpy(dst, "\xEF\xBF\xBD", 3);
    dst += 3;
  }
};

// Whether `needle` (not empty) occurs in `hay`. Candidates are the places
// where the needle's first and last bytes both match, sixteen at a time.
bool contains(std::string_view hay, std::string_view needle) {
  const size_t m = needle.size();
  if (m > hay.size()) return false;
  if (m == 1) return std::memchr(hay.data(), needle[0], hay.size()) != nullptr;
  const char* h = hay.data();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]), last = _mm_set1_epi8(needle[m - 1]);
  for (; i + m - 1 + 16 <= hay.size(); i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(h + i + k + 1, needle.data() + 1, m - 2) == 0) return true;
      mask &= mask - 1;
    }
  }
#endif
  return ::memmem(h + i, hay.size() - i, needle.data(), m) != nullptr;
}

}  // namespace

namespace {

// Makes `buf` big enough for the lower-cased form of `n` bytes; it only grows.
char* room(std::string& buf, size_t n) {
  size_t need = 3 * n + 16;
  if (buf.size() < need) buf.resize(std::max(need, buf.size() * 2));
  return buf.data();
}

}  // namespace

std::string_view LowerInto(std::string_view s, std::string& buf) {
  char* const start = room(buf, s.size());
  LowerSink sink{start};
  text::DecodeText(s, sink);
  return std::string_view(start, static_cast<size_t>(sink.dst - start));
}

std::string_view LowerJSONInto(std::string_view raw, std::string& buf) {
  char* const start = room(buf, raw.size());
  LowerSink sink{start};
  text::DecodeJSONString(raw, sink);
  return std::string_view(start, static_cast<size_t>(sink.dst - start));
}

std::string Lower(std::string_view s) {
  std::string buf;
  return std::string(LowerInto(s, buf));
}

uint32_t LowerRune(uint32_t cp) {
  static const uint16_t* table = lowerBMP();
  const uint16_t* t = table;
  return lowerCodePoint(cp, t);
}

Searcher NewSearcher(const database::Database* db) { return Searcher(db); }

void Prepare() { Matcher warm("k"); }

Matcher::Matcher(std::string_view query) : needle_(Lower(query)), stored_(needle_) {}

namespace {

int levelOf(database::ScanISA isa) {
  switch (isa) {
    case database::ScanISA::kPortable:
      return 0;
    case database::ScanISA::kSSE2:
      return 1;
    default:
      return 2;
  }
}

}  // namespace

Matcher::Matcher(std::string_view query, database::ScanISA isa)
    : needle_(Lower(query)), stored_(needle_, levelOf(isa)) {}

bool Matcher::Text(std::string_view text, bool json) { return TextFrom(text, json, 0); }

bool Matcher::TextFrom(std::string_view text, bool json, size_t start) {
  if (needle_.empty()) return true;
  const auto answer = stored_.Usable() ? stored_.Match(text, json, start) : StoredMatcher::Answer::kUndecided;
  if (answer != StoredMatcher::Answer::kUndecided) return answer == StoredMatcher::Answer::kYes;
  // Escapes are resolved while lower-casing: one pass over the bytes.
  const std::string_view lower = json ? LowerJSONInto(text, buf_) : LowerInto(text, buf_);
  return contains(lower, needle_);
}

namespace {

// The search in the store's reading: each line taken as an entry is tested
// as it streams past. The anchor (or stop) scan runs across the window of
// lines at once, so a line without one costs no look of its own. Lines
// read from their ends are matched on the value between their ends, which
// is the entry's value when the line proves to be one: they are read whole
// only when they are among the newest hits (see collect).
class PassVisitor final : public database::LineVisitor {
 public:
  explicit PassVisitor(Matcher& m) : m_(m) {}

  void Start() override {
    hits_.clear();
    b_ = e_ = nullptr;
  }
  void Window(const char* b, const char* e) override {
    b_ = b;
    e_ = e;
    anchor_ = stop_ = nullptr;
  }
  void Entry(size_t i, std::string_view text, const database::ScannedLine& sc, database::LineKind kind,
             bool canonical) override {
    if (m_.Needle().empty()) {
      hits_.push_back(static_cast<uint32_t>(i));
      return;
    }
    if (sc.value.empty()) return;  // holds no needle
    const char* const from = text.data();
    const char* const to = from + text.size();
    const char* at = sc.value.data();
    const bool json = kind == database::LineKind::kEntryFromEnds || sc.valueEscaped;
    if (m_.Stored()) {
      const size_t n = static_cast<size_t>(e_ - b_);
      const auto found = [&](size_t k) { return b_ + k; };
      const char* stop;
      if (kind == database::LineKind::kEntryRead && canonical) {
        if (!anchor_ || anchor_ < from) anchor_ = found(m_.NextAnchor(b_, static_cast<size_t>(from - b_), n));
        stop = anchor_;
      } else {
        if (!stop_ || stop_ < from) stop_ = found(m_.NextStop(b_, static_cast<size_t>(from - b_), n));
        stop = stop_;
      }
      if (stop >= to) return;  // nothing in the line that could be the needle
      at = std::max(stop, at);
    }
    const size_t start = static_cast<size_t>(at - sc.value.data());
    if (m_.TextFrom(sc.value, json, std::min(start, sc.value.size())))
      hits_.push_back(static_cast<uint32_t>(i));
  }

  std::vector<uint32_t>& Hits() { return hits_; }

 private:
  Matcher& m_;
  std::vector<uint32_t> hits_;
  const char* b_ = nullptr;
  const char* e_ = nullptr;
  const char* anchor_ = nullptr;  // the next anchor from the last line on, in the window
  const char* stop_ = nullptr;    // likewise the next stop
};

// The newest `opts.MaxResults` of the lines in `hits` that are entries and
// hold the query, newest first. A hit on a line read from its ends is
// taken once the line, read whole, proves an entry.
std::vector<Result> collect(const database::Database& db, std::vector<uint32_t> hits, Options opts) {
  const database::Snapshot& snap = db.Current();
  std::erase_if(hits, [&](uint32_t i) { return !snap.At(i).IsEntry(); });
  const size_t cap = opts.MaxResults > 0 ? static_cast<size_t>(opts.MaxResults) : hits.size();
  std::vector<Result> results;
  size_t want = cap, done = 0;
  std::vector<uint32_t> order;
  for (;;) {
    order = NewestOf(snap, hits, want >= hits.size() ? 0 : static_cast<int64_t>(want));
    for (; done < order.size() && results.size() < cap; ++done) {
      database::EntryRef entry = db.EntryAt(order[done]);
      if (entry) results.push_back(Result{std::move(entry)});  // null: no entry, or the file changed
    }
    if (results.size() >= cap || order.size() >= hits.size()) break;
    want = std::min(hits.size(), 2 * want + 16);
  }
  return results;
}

}  // namespace

::vup::Result<Loaded> LoadAndSearch(const std::string& path, std::string_view query, Options opts,
                                    const database::LoadOptions& load) {
  Matcher matcher(query, load.scan.isa);
  PassVisitor visitor(matcher);
  database::LoadOptions options = load;
  options.visitor = &visitor;
  auto db = database::Database::Load(path, options);
  if (!db) return Fail(db.error());
  Loaded out;
  out.results = collect(**db, std::move(visitor.Hits()), opts);
  out.db = std::move(*db);
  return out;
}

std::vector<Result> Searcher::Search(std::string_view query, Options opts) const {
  const database::Snapshot& snap = db->Current();
  Matcher matcher(query);
  FilePass pass(&snap);
  // The newest MaxResults matches so far, in a heap whose top is the oldest
  // of them; without a limit, every match.
  const bool capped = opts.MaxResults > 0;
  const size_t cap = capped ? static_cast<size_t>(opts.MaxResults) : 0;
  const auto newer = [&snap](uint32_t a, uint32_t b) { return NewerLine(snap, a, b); };
  std::vector<uint32_t> kept, found;
  while (true) {
    const bool done = pass.Run(matcher, size_t{1} << 20, found);  // a chunk at a time
    for (const uint32_t i : found) {
      if (!capped || kept.size() < cap) {
        kept.push_back(i);
        if (capped) std::push_heap(kept.begin(), kept.end(), newer);
      } else if (newer(i, kept.front())) {
        std::pop_heap(kept.begin(), kept.end(), newer);
        kept.back() = i;
        std::push_heap(kept.begin(), kept.end(), newer);
      }
    }
    found.clear();
    if (done) break;
  }
  std::sort(kept.begin(), kept.end(), newer);
  std::vector<Result> results;
  results.reserve(kept.size());
  for (const uint32_t i : kept) {
    database::EntryRef entry = db->EntryAt(i);
    if (entry) results.push_back(Result{std::move(entry)});  // null: the file changed under the search
  }
  return results;
}

}  // namespace vup::search
