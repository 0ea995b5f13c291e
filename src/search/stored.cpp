#include "search/stored.hpp"

#include <algorithm>
#include <cstring>

#include "search/search.hpp"
#include "text/jsonstring.hpp"
#include "text/utf8.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vup::search {
namespace {

// Characters the file may store as escapes, so never searched for in
// stored text; U+FFFD stands for bytes that are not UTF-8.
bool escapable(uint32_t cp) {
  return cp < 0x20 || cp == '"' || cp == '\\' || cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 ||
         cp == 0x2029 || cp == text::kReplacementChar;
}

// A rough guess of how often a byte occurs in clipboard text, for choosing
// the needle character to scan for.
int byteFrequency(unsigned char b) {
  // Per mille in English text, a to z.
  static constexpr int kLetters[26] = {82, 15, 28, 43, 127, 22, 20, 61, 70, 2,  8, 40, 24,
                                       67, 75, 19, 1,  60,  63, 91, 28, 10, 24, 2, 20, 1};
  if (b >= 'a' && b <= 'z') return kLetters[b - 'a'];
  if (b >= 'A' && b <= 'Z') return kLetters[b - 'A'] / 6 + 1;
  if (b == ' ') return 150;
  if (b >= '0' && b <= '9') return 10;
  if (b < 0x80) return 6;
  return 8;  // a byte of a non-ASCII character
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The characters whose lower case is another character, with it, below
// U+20000 (case pairs stay within their plane, and no character from
// U+20000 on has one). Made on first use.
struct CasePair {
  uint32_t from, to;
};
const std::vector<CasePair>& casePairs() {
  static const std::vector<CasePair> pairs = [] {
    std::vector<CasePair> v;
    for (uint32_t cp = 0; cp < 0x20000; ++cp) {
      const uint32_t l = LowerRune(cp);
      if (l != cp) v.push_back({cp, l});
    }
    return v;
  }();
  return pairs;
}

// The first position from `i` on (before `n`) where the scan must stop,
// or n: one of the `last` bytes after one of the `prev` bytes (after any
// byte when a case form has one byte only), or in JSON text a backslash
// (`bs`; the vector loops stop only at those before 'u' or '/').
using NextFn = size_t (*)(const unsigned char* t, size_t i, size_t n, const StoredMatcher::Bytes& b);

inline bool in4(unsigned char c, const unsigned char* set) {
  return c == set[0] || c == set[1] || c == set[2] || c == set[3];
}

size_t nextTail(const unsigned char* t, size_t i, size_t n, const StoredMatcher::Bytes& b) {
  for (; i < n; ++i) {
    const unsigned char c = t[i];
    if (b.json && c == b.bs) return i;
    if (in4(c, b.last) && (b.anyPrev || (i > 0 && in4(t[i - 1], b.prev))) &&
        (!b.pair || (i >= b.dist && in4(t[i - b.dist], b.first)))) {
      return i;
    }
  }
  return n;
}

// The places before which the vector loops cannot look back far enough
// (the byte before, and the pair's first byte).
inline size_t leadOf(const StoredMatcher::Bytes& b) { return b.pair && b.dist > 1 ? b.dist : 1; }

#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t nextAVX2(const unsigned char* t, size_t i, size_t n,
                                                const StoredMatcher::Bytes& b) {
  if (const size_t lead = leadOf(b); i < lead) {
    const size_t lim = std::min(n, lead);
    if (const size_t k = nextTail(t, i, lim, b); k < lim || lim == n) return k;
    i = lim;
  }
#define VUP_SET(s, k) _mm256_set1_epi8(static_cast<char>(s[k]))
  const __m256i l0 = VUP_SET(b.last, 0), l1 = VUP_SET(b.last, 1), l2 = VUP_SET(b.last, 2),
                l3 = VUP_SET(b.last, 3);
  const __m256i p0 = VUP_SET(b.prev, 0), p1 = VUP_SET(b.prev, 1), p2 = VUP_SET(b.prev, 2),
                p3 = VUP_SET(b.prev, 3);
#undef VUP_SET
  const __m256i bs = _mm256_set1_epi8(static_cast<char>(b.bs));
  const __m256i bsOn = _mm256_set1_epi8(static_cast<char>(b.json ? 0xFF : 0));
  const __m256i u = _mm256_set1_epi8('u'), slash = _mm256_set1_epi8('/');
  const __m256i all = _mm256_set1_epi8(static_cast<char>(b.anyPrev ? 0xFF : 0));
  const __m256i f0 = _mm256_set1_epi8(static_cast<char>(b.first[0])),
                f1 = _mm256_set1_epi8(static_cast<char>(b.first[1])),
                f2 = _mm256_set1_epi8(static_cast<char>(b.first[2])),
                f3 = _mm256_set1_epi8(static_cast<char>(b.first[3]));
  const __m256i anyFirst = _mm256_set1_epi8(static_cast<char>(b.pair ? 0 : 0xFF));
  const size_t dist = b.pair ? b.dist : 0;
  for (; i + 33 <= n; i += 32) {
    const unsigned char* p = t + i;
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1));
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - dist));
    const __m256i last = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, l0), _mm256_cmpeq_epi8(v, l1)),
                                         _mm256_or_si256(_mm256_cmpeq_epi8(v, l2), _mm256_cmpeq_epi8(v, l3)));
    const __m256i first = _mm256_or_si256(
        anyFirst, _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(y, f0), _mm256_cmpeq_epi8(y, f1)),
                                  _mm256_or_si256(_mm256_cmpeq_epi8(y, f2), _mm256_cmpeq_epi8(y, f3))));
    const __m256i prev = _mm256_and_si256(
        first,
        _mm256_or_si256(
            all, _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(w, p0), _mm256_cmpeq_epi8(w, p1)),
                                 _mm256_or_si256(_mm256_cmpeq_epi8(w, p2), _mm256_cmpeq_epi8(w, p3)))));
    // Backslashes only before 'u' or '/', the escapes that matter.
    const __m256i esc =
        _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(v, bs), bsOn),
                         _mm256_or_si256(_mm256_cmpeq_epi8(x, u), _mm256_cmpeq_epi8(x, slash)));
    const __m256i hit = _mm256_or_si256(_mm256_and_si256(last, prev), esc);
    if (const unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(hit)); m != 0) {
      return i + static_cast<size_t>(__builtin_ctz(m));
    }
  }
  return nextTail(t, i, n, b);
}

size_t nextSSE2(const unsigned char* t, size_t i, size_t n, const StoredMatcher::Bytes& b) {
  if (i == 0) {
    if (n == 0) return 0;
    if (nextTail(t, 0, 1, b) == 0) return 0;
    i = 1;
  }
  const auto set = [](const unsigned char* s, int k) { return _mm_set1_epi8(static_cast<char>(s[k])); };
  const __m128i l0 = set(b.last, 0), l1 = set(b.last, 1), l2 = set(b.last, 2), l3 = set(b.last, 3);
  const __m128i p0 = set(b.prev, 0), p1 = set(b.prev, 1), p2 = set(b.prev, 2), p3 = set(b.prev, 3);
  const __m128i bs = _mm_set1_epi8(static_cast<char>(b.bs));
  const __m128i bsOn = _mm_set1_epi8(static_cast<char>(b.json ? 0xFF : 0));
  const __m128i u = _mm_set1_epi8('u'), slash = _mm_set1_epi8('/');
  const __m128i all = _mm_set1_epi8(static_cast<char>(b.anyPrev ? 0xFF : 0));
  alignas(16) unsigned char pad[48];
  for (;;) {
    const unsigned char* p = t + i;
    if (i + 17 > n) {
      if (i >= n) return n;
      std::memset(pad, 0, sizeof pad);
      std::memcpy(pad, t + i - 1, n - i + 1);
      p = pad + 1;
    }
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1));
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i last = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, l0), _mm_cmpeq_epi8(v, l1)),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, l2), _mm_cmpeq_epi8(v, l3)));
    const __m128i prev =
        _mm_or_si128(all, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, p0), _mm_cmpeq_epi8(w, p1)),
                                       _mm_or_si128(_mm_cmpeq_epi8(w, p2), _mm_cmpeq_epi8(w, p3))));
    const __m128i esc = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(v, bs), bsOn),
                                      _mm_or_si128(_mm_cmpeq_epi8(x, u), _mm_cmpeq_epi8(x, slash)));
    const __m128i hit = _mm_or_si128(_mm_and_si128(last, prev), esc);
    if (const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit)); m != 0) {
      return std::min(n, i + static_cast<size_t>(__builtin_ctz(m)));
    }
    if (p != t + i) return n;
    i += 16;
  }
}
#endif

NextFn nextFn(int level) {
#if defined(__x86_64__)
  if (level >= 2) return nextAVX2;
  if (level == 1) return nextSSE2;
#endif
  (void)level;
  return nextTail;
}

}  // namespace

int StoredMatcher::BestLevel() {
#if defined(__x86_64__)
  static const int level = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? 2 : 1;
  }();
  return level;
#else
  return 0;
#endif
}

StoredMatcher::StoredMatcher(std::string_view lowered, int level) : level_(level) {
  if (lowered.empty()) return;
  for (size_t i = 0; i < lowered.size();) {
    uint32_t cp;
    const size_t n = text::DecodeRune(lowered.data() + i, lowered.size() - i, cp);
    if (n == 0 || escapable(cp)) return;
    chars_.push_back(cp);
    i += n;
  }
  // Every character whose lower case is a needle character: the characters
  // themselves, and the ones that lower-case to them.
  std::vector<std::vector<uint32_t>> forms(chars_.size());
  for (size_t j = 0; j < chars_.size(); ++j) forms[j].push_back(chars_[j]);
  for (const CasePair& p : casePairs()) {
    for (size_t j = 0; j < chars_.size(); ++j) {
      if (chars_[j] == p.to) forms[j].push_back(p.from);
    }
  }
  // The character whose forms' last bytes are rarest; for forms of more
  // than one byte, the byte before the last one is checked with it.
  int best = -1;
  std::vector<Bytes> each(chars_.size());
  std::vector<int> scores(chars_.size(), -1);  // -1: too many forms
  std::vector<size_t> lengths(chars_.size());
  std::vector<bool> oneLength(chars_.size(), true);  // every form as long as the character
  for (size_t j = 0; j < chars_.size(); ++j) {
    char own[4];
    lengths[j] = static_cast<size_t>(text::PutRune(own, chars_[j]) - own);
    for (uint32_t f : forms[j]) {
      char enc[4];
      if (static_cast<size_t>(text::PutRune(enc, f) - enc) != lengths[j]) oneLength[j] = false;
    }
    Bytes b;
    int last = 0, prev = 0;
    bool fits = true;
    for (uint32_t f : forms[j]) {
      char enc[4];
      const size_t len = static_cast<size_t>(text::PutRune(enc, f) - enc);
      const auto add = [&fits](unsigned char* set, int& count, unsigned char c) {
        if (std::find(set, set + count, c) != set + count) return;
        if (count == 4) {
          fits = false;
          return;
        }
        set[count++] = c;
      };
      add(b.last, last, static_cast<unsigned char>(enc[len - 1]));
      if (len == 1) {
        b.anyPrev = true;
      } else {
        add(b.prev, prev, static_cast<unsigned char>(enc[len - 2]));
      }
    }
    if (!fits) continue;
    int score = 0;
    for (int k = 0; k < last; ++k) score += byteFrequency(b.last[k]);
    if (!b.anyPrev) score /= 4;  // two bytes to match
    // Unused places repeat a byte of the set.
    for (int k = last; k < 4; ++k) b.last[k] = b.last[0];
    for (int k = prev; k < 4; ++k) b.prev[k] = prev > 0 ? b.prev[0] : b.last[0];
    each[j] = b;
    scores[j] = score;
    if (best < 0 || score < best) {
      best = score;
      anchor_ = j;
      bytes_ = b;
    }
  }
  if (best < 0) return;
  usable_ = true;
  // Better, two characters at a fixed distance: the rarest pair whose
  // characters after the first have one length in every case form, the
  // second one the anchor.
  long bestPair = -1;
  for (size_t j2 = 1; j2 < chars_.size(); ++j2) {
    if (scores[j2] < 0) continue;
    size_t dist = 0;
    for (size_t j1 = j2; j1-- > 0;) {
      if (!oneLength[j1 + 1]) break;
      dist += lengths[j1 + 1];
      if (dist > 32) break;
      if (scores[j1] < 0) continue;
      const long score = static_cast<long>(scores[j1] + 1) * (scores[j2] + 1);
      if (bestPair < 0 || score < bestPair) {
        bestPair = score;
        anchor_ = j2;
        bytes_ = each[j2];
        bytes_.pair = true;
        std::memcpy(bytes_.first, each[j1].last, 4);
        bytes_.dist = static_cast<uint8_t>(dist);
      }
    }
  }
}

// Whether the needle's anchor character ends at `hit` and the whole needle
// stands around it, no byte before `from` (the end of the last escape)
// taking part.
bool StoredMatcher::matchAt(const unsigned char* t, size_t n, size_t hit, size_t from) const {
  // The character before position `end`, which must start at `from` or
  // later: its code point and start, or false.
  const auto before = [&](size_t end, uint32_t& cp, size_t& start) {
    if (end <= from) return false;
    size_t s = end - 1;
    while (s > from && end - s < 4 && continuation(t[s])) --s;
    const size_t len = text::DecodeRune(reinterpret_cast<const char*>(t + s), n - s, cp);
    start = s;
    return len != 0 && s + len == end;
  };
  uint32_t cp;
  size_t start;
  if (!before(hit + 1, cp, start) || LowerRune(cp) != chars_[anchor_]) return false;
  for (size_t j = anchor_; j-- > 0;) {
    if (!before(start, cp, start) || LowerRune(cp) != chars_[j]) return false;
  }
  size_t pos = hit + 1;
  for (size_t j = anchor_ + 1; j < chars_.size(); ++j) {
    if (pos >= n) return false;
    const size_t len = text::DecodeRune(reinterpret_cast<const char*>(t + pos), n - pos, cp);
    if (len == 0 || LowerRune(cp) != chars_[j]) return false;
    pos += len;
  }
  return true;
}

namespace {

// Whether the backslash at k escapes the byte after it: it does when it
// ends a run of backslashes of odd length (pairs are escaped backslashes).
bool escapesNext(const unsigned char* t, size_t k) {
  size_t r = k;
  while (r > 0 && t[r - 1] == '\\') --r;
  return (k - r) % 2 == 0;
}

// The bytes of the escape whose backslash is at k (which escapes the next
// byte): 2 or 6, or 1 when it is no JSON escape (the backslash reads as
// itself).
size_t escapeLength(const unsigned char* t, size_t k, size_t n) {
  if (k + 1 >= n) return 1;
  switch (t[k + 1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return 2;
    case 'u':
      return n - k >= 6 && text::Hex4(reinterpret_cast<const char*>(t + k + 2)) >= 0 ? 6 : 1;
    default:
      return 1;
  }
}

// Whether the backslash at k begins an escape that may stand for a needle
// character: \/, or a \u escape of a character the encoder writes as
// itself or of half a surrogate pair (as in Match).
bool mayBeNeedle(const unsigned char* t, size_t k, size_t n) {
  if (k + 1 >= n || (t[k + 1] != 'u' && t[k + 1] != '/') || !escapesNext(t, k)) return false;
  if (t[k + 1] == '/') return true;
  if (escapeLength(t, k, n) != 6) return false;
  const int cp = text::Hex4(reinterpret_cast<const char*>(t + k + 2));
  return !escapable(static_cast<uint32_t>(cp)) || (cp >= 0xD800 && cp <= 0xDFFF);
}

#if defined(__x86_64__)
// nextAVX2's loop for NextStop: escapes that cannot stand for a needle
// character are passed over inside the loop, without leaving it.
__attribute__((target("avx2"))) size_t stopAVX2(const unsigned char* t, size_t i, size_t n,
                                                const StoredMatcher::Bytes& b) {
#define VUP_SET(s, k) _mm256_set1_epi8(static_cast<char>(s[k]))
  const __m256i l0 = VUP_SET(b.last, 0), l1 = VUP_SET(b.last, 1), l2 = VUP_SET(b.last, 2),
                l3 = VUP_SET(b.last, 3);
  const __m256i p0 = VUP_SET(b.prev, 0), p1 = VUP_SET(b.prev, 1), p2 = VUP_SET(b.prev, 2),
                p3 = VUP_SET(b.prev, 3);
#undef VUP_SET
  const __m256i bs = _mm256_set1_epi8('\\');
  const __m256i u = _mm256_set1_epi8('u'), slash = _mm256_set1_epi8('/');
  const __m256i all = _mm256_set1_epi8(static_cast<char>(b.anyPrev ? 0xFF : 0));
  if (const size_t lead = leadOf(b); i < lead) {
    const size_t lim = std::min(n, lead);
    for (size_t k = nextTail(t, i, lim, b); k < lim; k = nextTail(t, k + 1, lim, b)) {
      if (t[k] != '\\' || mayBeNeedle(t, k, n)) return k;
    }
    if (lim == n) return n;
    i = lim;
  }
  const __m256i f0 = _mm256_set1_epi8(static_cast<char>(b.first[0])),
                f1 = _mm256_set1_epi8(static_cast<char>(b.first[1])),
                f2 = _mm256_set1_epi8(static_cast<char>(b.first[2])),
                f3 = _mm256_set1_epi8(static_cast<char>(b.first[3]));
  const __m256i anyFirst = _mm256_set1_epi8(static_cast<char>(b.pair ? 0 : 0xFF));
  const size_t dist = b.pair ? b.dist : 0;
  const __m256i c0 = _mm256_set1_epi8('0'), c1 = _mm256_set1_epi8('1'), c2 = _mm256_set1_epi8('2'),
                c3 = _mm256_set1_epi8('3'), c6 = _mm256_set1_epi8('6'), cc = _mm256_set1_epi8('c'),
                ce = _mm256_set1_epi8('e');
#define eq(a, c) _mm256_cmpeq_epi8(a, c)
  for (; i + 37 <= n; i += 32) {
    const unsigned char* p = t + i;
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1));
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i last =
        _mm256_or_si256(_mm256_or_si256(eq(v, l0), eq(v, l1)), _mm256_or_si256(eq(v, l2), eq(v, l3)));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - dist));
    const __m256i first = _mm256_or_si256(anyFirst, _mm256_or_si256(_mm256_or_si256(eq(y, f0), eq(y, f1)),
                                                                    _mm256_or_si256(eq(y, f2), eq(y, f3))));
    const __m256i prev =
        _mm256_and_si256(first, _mm256_or_si256(all, _mm256_or_si256(_mm256_or_si256(eq(w, p0), eq(w, p1)),
                                                                     _mm256_or_si256(eq(w, p2), eq(w, p3)))));
    __m256i esc = _mm256_and_si256(eq(v, bs), _mm256_or_si256(eq(x, u), eq(x, slash)));
    if (!_mm256_testz_si256(esc, esc)) {
      // The escapes the encoder writes most, \u00XX for a control
      // character and \u003c, \u003e, \u0026, are passed over here
      // (whether the backslash escapes at all does not matter: a place
      // not stopped at is still scanned for the anchor).
      const __m256i d2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
      const __m256i d3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3));
      const __m256i d4 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4));
      const __m256i d5 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 5));
      const __m256i low = _mm256_or_si256(
          _mm256_or_si256(eq(d4, c0), eq(d4, c1)),
          _mm256_or_si256(_mm256_and_si256(eq(d4, c3), _mm256_or_si256(eq(d5, cc), eq(d5, ce))),
                          _mm256_and_si256(eq(d4, c2), eq(d5, c6))));
      const __m256i harmless =
          _mm256_and_si256(_mm256_and_si256(eq(x, u), _mm256_and_si256(eq(d2, c0), eq(d3, c0))), low);
      esc = _mm256_andnot_si256(harmless, esc);
    }
    unsigned m =
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(_mm256_and_si256(last, prev), esc)));
#undef eq
    while (m != 0) {
      const size_t k = i + static_cast<size_t>(__builtin_ctz(m));
      if (t[k] != '\\' || mayBeNeedle(t, k, n)) return k;
      m &= m - 1;
    }
  }
  for (size_t k = nextTail(t, i, n, b); k < n; k = nextTail(t, k + 1, n, b)) {
    if (t[k] != '\\' || mayBeNeedle(t, k, n)) return k;
  }
  return n;
}
#endif

}  // namespace

size_t StoredMatcher::NextAnchor(const char* t, size_t from, size_t n) const {
  Bytes bytes = bytes_;
  bytes.json = false;
  return nextFn(level_)(reinterpret_cast<const unsigned char*>(t), from, n, bytes);
}

size_t StoredMatcher::NextStop(const char* text, size_t from, size_t n) const {
  const auto* t = reinterpret_cast<const unsigned char*>(text);
  Bytes bytes = bytes_;
  bytes.bs = '\\';
  bytes.json = true;
#if defined(__x86_64__)
  if (level_ >= 2) return stopAVX2(t, from, n, bytes);
#endif
  const NextFn next = nextFn(level_);
  // As in Match: escapes the encoder writes stand for characters no needle
  // holds.
  for (size_t k = next(t, from, n, bytes); k < n; k = next(t, k + 1, n, bytes)) {
    if (t[k] != '\\' || mayBeNeedle(t, k, n)) return k;
  }
  return n;
}

StoredMatcher::Answer StoredMatcher::Match(std::string_view text, bool json, size_t start) const {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  Bytes bytes = bytes_;
  bytes.bs = '\\';
  bytes.json = json;
  const NextFn next = nextFn(level_);
  // The scan stops at the anchor's bytes and at backslashes. Escapes the
  // encoder writes stand for characters no needle holds; \/ and \u ones
  // for other characters may stand for needle characters, and leave the
  // answer to decoding.
  for (size_t k = next(t, std::min(start, n), n, bytes); k < n; k = next(t, k + 1, n, bytes)) {
    if (t[k] == '\\') {
      if (!json || k + 1 >= n || (t[k + 1] != 'u' && t[k + 1] != '/') || !escapesNext(t, k)) continue;
      if (t[k + 1] == '/') return Answer::kUndecided;
      if (escapeLength(t, k, n) != 6) continue;  // no escape: the backslash reads as itself
      const int cp = text::Hex4(text.data() + k + 2);
      if (!escapable(static_cast<uint32_t>(cp)) || (cp >= 0xD800 && cp <= 0xDFFF)) return Answer::kUndecided;
      continue;
    }
    // The match can start no earlier than `lowest`; `from` is past the
    // last escape before the hit.
    const size_t span = 4 * (anchor_ + 1);
    const size_t lowest = k + 1 >= span ? k + 1 - span : 0;
    size_t from = lowest;
    if (json) {
      const size_t floor = lowest >= 5 ? lowest - 5 : 0;
      for (size_t q = k; q > floor; --q) {
        if (t[q - 1] != '\\') continue;
        const size_t b = q - 1;
        from = escapesNext(t, b) ? b + escapeLength(t, b, n) : b + 1;
        break;
      }
    }
    if (from <= k && matchAt(t, n, k, from)) return Answer::kYes;
  }
  return Answer::kNo;
}

}  // namespace vup::search
