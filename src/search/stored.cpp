#include "search/stored.hpp"

#include <algorithm>
#include <cstring>

#include "platform/jsonstring.hpp"
#include "platform/utf8.hpp"
#include "search/search.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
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

// The last byte of the UTF-8 form of `cp`.
unsigned char lastByte(uint32_t cp) {
  char buf[4];
  const char* end = platform::PutRune(buf, cp);
  return static_cast<unsigned char>(end[-1]);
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
  // The character whose forms' last bytes are rarest.
  int best = -1;
  for (size_t j = 0; j < chars_.size(); ++j) {
    unsigned char bytes[8];
    int count = 0;
    for (uint32_t f : forms[j]) {
      const unsigned char b = lastByte(f);
      if (std::find(bytes, bytes + count, b) != bytes + count) continue;
      if (count == 4) {
        count = 5;
        break;
      }
      bytes[count++] = b;
    }
    if (count > 4) continue;
    int score = 0;
    for (int k = 0; k < count; ++k) score += byteFrequency(bytes[k]);
    if (best < 0 || score < best) {
      best = score;
      anchor_ = j;
      lastCount_ = count;
      std::copy(bytes, bytes + count, last_);
    }
  }
  if (best < 0) return;
  for (int k = 0; k < lastCount_; ++k) interesting_[last_[k]] = true;
  interesting_[static_cast<unsigned char>('\\')] = true;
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
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i b0 = _mm_set1_epi8(static_cast<char>(last_[0]));
  const __m128i b1 = _mm_set1_epi8(static_cast<char>(last_[lastCount_ > 1 ? 1 : 0]));
  const __m128i b2 = _mm_set1_epi8(static_cast<char>(last_[lastCount_ > 2 ? 2 : 0]));
  const __m128i b3 = _mm_set1_epi8(static_cast<char>(last_[lastCount_ > 3 ? 3 : 0]));
  const __m128i bs = _mm_set1_epi8(json ? '\\' : static_cast<char>(last_[0]));
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, b0), _mm_cmpeq_epi8(v, b1)),
                                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, b2), _mm_cmpeq_epi8(v, b3)),
                                                  _mm_cmpeq_epi8(v, bs)));
    for (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit)); m != 0; m &= m - 1) {
      if (!visit(i + static_cast<size_t>(__builtin_ctz(m)))) return answer;
    }
  }
#endif
  for (; i < n; ++i) {
    if (interesting_[t[i]] && !visit(i)) return answer;
  }
  return answer;
}

}  // namespace vup::search
