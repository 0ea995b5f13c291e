#include "search/search.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <utf8proc.h>

#include "platform/utf8.hpp"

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

constexpr uint32_t kReplacement = 0xFFFD;

inline bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

using platform::PutRune;

// Four hex digits at p as a number, or -1.
inline int hex4(const unsigned char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = p[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return -1;
    }
    v = v << 4 | d;
  }
  return v;
}

inline uint32_t lowerCodePoint(uint32_t cp, const uint16_t*& table) {
  if (cp < 0x10000) {
    if (table == nullptr) table = lowerBMP();
    const uint16_t l = table[cp];
    if (l != kNoEntry) return l;
  }
  return static_cast<uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

// Lower-cases `n` bytes of `src` into `dst` (room for 3 * n + 16 bytes: a
// stray byte becomes the three bytes of U+FFFD); returns the length. With
// kJSON the bytes are the inside of a JSON string and its escapes are
// resolved on the way, as the store decodes them: the result is that of
// lower-casing the decoded text, in one pass.
template <bool kJSON>
size_t lowerBytes(const char* src, size_t n, char* dst) {
  const auto* p = reinterpret_cast<const unsigned char*>(src);
  char* const start = dst;
  const uint16_t* table = nullptr;
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: each byte in A..Z gets 0x20 added. All
    // sixteen are stored; those up to the first non-ASCII byte (or
    // backslash) are kept, and that byte is read on its own below.
    if (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)),
                                          _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20))));
      const __m128i stop = kJSON ? _mm_or_si128(v, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))) : v;
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
      if (mask == 0) {
        dst += 16;
        i += 16;
        continue;
      }
      const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      dst += k;
      i += k;
    }
#endif
    const unsigned char c = p[i];
    if (kJSON && c == '\\' && i + 1 < n) {
      const unsigned char k = p[i + 1];
      char simple = 0;
      switch (k) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        default: break;
      }
      if (simple != 0) {
        *dst++ = simple;
        i += 2;
        continue;
      }
      if (k == 'u' && i + 6 <= n) {
        if (int cp = hex4(p + i + 2); cp >= 0) {
          i += 6;
          uint32_t r = static_cast<uint32_t>(cp);
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A high surrogate followed by a low one is one character; any
            // other surrogate is a replacement character.
            r = kReplacement;
            if (cp < 0xDC00 && i + 6 <= n && p[i] == '\\' && p[i + 1] == 'u') {
              const int lo = hex4(p + i + 2);
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                r = 0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
                i += 6;
              }
            }
          }
          dst = PutRune(dst, lowerCodePoint(r, table));
          continue;
        }
      }
      // Not a JSON escape (the store never hands out such text): the byte
      // stays.
      *dst++ = '\\';
      ++i;
      continue;
    }
    if (c < 0x80) {
      *dst++ = static_cast<char>(kLowerASCII[c]);
      ++i;
      continue;
    }
    // Well-formed two- and three-byte sequences through the table.
    uint32_t cp = 0;
    size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF && i + 1 < n && cont(p[i + 1])) {
      cp = (uint32_t{c} & 0x1F) << 6 | (p[i + 1] & 0x3F);
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && i + 2 < n && cont(p[i + 1]) && cont(p[i + 2]) &&
               !(c == 0xE0 && p[i + 1] < 0xA0) && !(c == 0xED && p[i + 1] > 0x9F)) {
      cp = (uint32_t{c} & 0x0F) << 12 | (uint32_t{p[i + 1]} & 0x3F) << 6 | (p[i + 2] & 0x3F);
      len = 3;
    }
    if (len > 0) {
      if (table == nullptr) table = lowerBMP();
      const uint16_t l = table[cp];
      if (l != kNoEntry) {
        if (l == cp) {
          std::memcpy(dst, src + i, len);
          dst += len;
        } else {
          dst = PutRune(dst, l);
        }
        i += len;
        continue;
      }
    }
    utf8proc_int32_t ucp;
    const utf8proc_ssize_t ulen = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(n - i), &ucp);
    if (ulen <= 0) {
      std::memcpy(dst, "\xEF\xBF\xBD", 3);  // U+FFFD for a byte that starts no valid sequence
      dst += 3;
      ++i;
      continue;
    }
    const utf8proc_int32_t lower = utf8proc_tolower(ucp);
    if (lower == ucp) {
      std::memcpy(dst, src + i, static_cast<size_t>(ulen));
      dst += ulen;
    } else {
      dst += utf8proc_encode_char(lower, reinterpret_cast<utf8proc_uint8_t*>(dst));
    }
    i += static_cast<size_t>(ulen);
  }
  return static_cast<size_t>(dst - start);
}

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
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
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
  char* dst = room(buf, s.size());
  return std::string_view(dst, lowerBytes<false>(s.data(), s.size(), dst));
}

std::string_view LowerJSONInto(std::string_view raw, std::string& buf) {
  char* dst = room(buf, raw.size());
  return std::string_view(dst, lowerBytes<true>(raw.data(), raw.size(), dst));
}

std::string Lower(std::string_view s) {
  std::string buf;
  return std::string(LowerInto(s, buf));
}

Searcher NewSearcher(const database::Database* db) { return Searcher(db); }

std::vector<Result> Searcher::Search(std::string_view query, Options opts) const {
  std::vector<Result> results;
  const std::string needle = Lower(query);
  std::string buf;
  db->VisitTextNewestFirst([&](std::string_view text, bool json, size_t slot) {
    if (!needle.empty()) {
      // Escapes are resolved while lower-casing: one pass over the bytes.
      const std::string_view lower = json ? LowerJSONInto(text, buf) : LowerInto(text, buf);
      if (!contains(lower, needle)) return true;
    }
    results.push_back(Result{db->EntryAt(slot)});
    return opts.MaxResults <= 0 || static_cast<int64_t>(results.size()) < opts.MaxResults;
  });
  return results;
}

}  // namespace vup::search
