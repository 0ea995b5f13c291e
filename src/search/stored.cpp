#include "search/stored.hpp"

#include <algorithm>
#include <cstring>

#include "platform/jsonstring.hpp"
#include "platform/utf8.hpp"
#include "search/search.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vup::search {
namespace {

// Characters the file may store as escapes, so never searched for in
// stored text; U+FFFD stands for bytes that are not UTF-8.
bool escapable(uint32_t cp) {
  return cp < 0x20 || cp == '"' || cp == '\\' || cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 ||
         cp == 0x2029 || cp == platform::kReplacementChar;
}

// A rough guess of how often a byte occurs in clipboard text, for choosing
// the needle character to scan for.
int byteFrequency(unsigned char b) {
  // Per mille in English text, a to z.
  static constexpr int kLetters[26] = {82, 15, 28, 43, 127, 22, 20, 61, 70, 2,  8, 40, 24,
                                       67, 75, 19, 1,  60, 63, 91, 28, 10, 24, 2, 20, 1};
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
// or n: a backslash (`bs`), or one of the `last` bytes after one of the
// `prev` bytes (after any byte when a case form has one byte only).
using NextFn = size_t (*)(const unsigned char* t, size_t i, size_t n, const StoredMatcher::Bytes& b);

inline bool in4(unsigned char c, const unsigned char* set) {
  return c == set[0] || c == set[1] || c == set[2] || c == set[3];
}

size_t nextTail(const unsigned char* t, size_t i, size_t n, const StoredMatcher::Bytes& b) {
  for (; i < n; ++i) {
    const unsigned char c = t[i];
    if (c == b.bs) return i;
    if (in4(c, b.last) && (b.anyPrev || (i > 0 && in4(t[i - 1], b.prev)))) return i;
  }
  return n;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t nextAVX2(const unsigned char* t, size_t i, size_t n,
                                                 const StoredMatcher::Bytes& b) {
  if (i == 0) {
    if (n == 0) return 0;
    if (nextTail(t, 0, 1, b) == 0) return 0;
    i = 1;
  }
#define VUP_SET(s, k) _mm256_set1_epi8(static_cast<char>(s[k]))
  const __m256i l0 = VUP_SET(b.last, 0), l1 = VUP_SET(b.last, 1), l2 = VUP_SET(b.last, 2), l3 = VUP_SET(b.last, 3);
  const __m256i p0 = VUP_SET(b.prev, 0), p1 = VUP_SET(b.prev, 1), p2 = VUP_SET(b.prev, 2), p3 = VUP_SET(b.prev, 3);
#undef VUP_SET
  const __m256i bs = _mm256_set1_epi8(static_cast<char>(b.bs));
  const __m256i all = _mm256_set1_epi8(static_cast<char>(b.anyPrev ? 0xFF : 0));
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i));
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i - 1));
    const __m256i last = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, l0), _mm256_cmpeq_epi8(v, l1)),
                                         _mm256_or_si256(_mm256_cmpeq_epi8(v, l2), _mm256_cmpeq_epi8(v, l3)));
    const __m256i prev = _mm256_or_si256(
        all, _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(w, p0), _mm256_cmpeq_epi8(w, p1)),
                             _mm256_or_si256(_mm256_cmpeq_epi8(w, p2), _mm256_cmpeq_epi8(w, p3))));
    const __m256i hit = _mm256_or_si256(_mm256_and_si256(last, prev), _mm256_cmpeq_epi8(v, bs));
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
  const __m128i all = _mm_set1_epi8(static_cast<char>(b.anyPrev ? 0xFF : 0));
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i - 1));
    const __m128i last = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, l0), _mm_cmpeq_epi8(v, l1)),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, l2), _mm_cmpeq_epi8(v, l3)));
    const __m128i prev =
        _mm_or_si128(all, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, p0), _mm_cmpeq_epi8(w, p1)),
                                       _mm_or_si128(_mm_cmpeq_epi8(w, p2), _mm_cmpeq_epi8(w, p3))));
    const __m128i hit = _mm_or_si128(_mm_and_si128(last, prev), _mm_cmpeq_epi8(v, bs));
    if (const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit)); m != 0) {
      return i + static_cast<size_t>(__builtin_ctz(m));
    }
  }
  return nextTail(t, i, n, b);
}
#endif

NextFn nextFn() {
#if defined(__x86_64__)
  static const NextFn fn = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? nextAVX2 : nextSSE2;
  }();
  return fn;
#else
  return nextTail;
#endif
}

}  // namespace

StoredMatcher::StoredMatcher(std::string_view lowered) {
  if (lowered.empty()) return;
  for (size_t i = 0; i < lowered.size();) {
    uint32_t cp;
    const size_t n = platform::DecodeRune(lowered.data() + i, lowered.size() - i, cp);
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
  for (size_t j = 0; j < chars_.size(); ++j) {
    Bytes b;
    int last = 0, prev = 0;
    bool fits = true;
    for (uint32_t f : forms[j]) {
      char enc[4];
      const size_t len = static_cast<size_t>(platform::PutRune(enc, f) - enc);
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
    if (best < 0 || score < best) {
      best = score;
      anchor_ = j;
      bytes_ = b;
    }
  }
  if (best < 0) return;
  usable_ = true;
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
    const size_t len = platform::DecodeRune(reinterpret_cast<const char*>(t + s), n - s, cp);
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
    const size_t len = platform::DecodeRune(reinterpret_cast<const char*>(t + pos), n - pos, cp);
    if (len == 0 || LowerRune(cp) != chars_[j]) return false;
    pos += len;
  }
  return true;
}

StoredMatcher::Answer StoredMatcher::Match(std::string_view text, bool json) const {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t from = 0;  // the end of the last escape seen
  // One byte that the scan stopped at: false ends the scan with `answer`.
  Answer answer = Answer::kNo;
  const auto visit = [&](size_t k) {
    if (k < from) return true;  // inside an escape
    if (t[k] == '\\') {
      if (!json) return true;
      if (k + 1 >= n) {
        from = k + 1;  // a lone backslash reads as itself
        return true;
      }
      size_t len = 0;
      switch (t[k + 1]) {
        case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
          len = 2;
          break;
        case '/':
          answer = Answer::kUndecided;
          return false;
        case 'u': {
          const int cp = n - k >= 6 ? platform::Hex4(text.data() + k + 2) : -1;
          if (cp < 0) {
            len = 1;  // not an escape: the backslash reads as itself
          } else if (!escapable(static_cast<uint32_t>(cp)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
            answer = Answer::kUndecided;
            return false;
          } else {
            len = 6;
          }
          break;
        }
        default:
          len = 1;
      }
      from = k + len;
      return true;
    }
    if (matchAt(t, n, k, from)) {
      answer = Answer::kYes;
      return false;
    }
    return true;
  };
  Bytes bytes = bytes_;
  bytes.bs = json ? static_cast<unsigned char>('\\') : bytes.last[0];
  const NextFn next = nextFn();
  for (size_t i = next(t, 0, n, bytes); i < n; i = next(t, i + 1, n, bytes)) {
    if (!visit(i)) return answer;
  }
  return answer;
}

}  // namespace vup::search
