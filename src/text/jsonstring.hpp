// Reading the inside of a JSON string (the text between its quotes) or plain
// text, one character at a time, into a sink. This is the one decoder of
// stored text: loading decodes values with it, the search lower-cases them
// with it and the store checks them with it.
//
// The text reads as: escapes resolved (a high surrogate escape followed by a
// low one is one character, any other surrogate escape is U+FFFD), valid
// UTF-8 as its characters, and each byte that starts no valid sequence as
// U+FFFD. A backslash that starts no JSON escape (text that a JSON reader
// would refuse) stays a backslash.
//
// A sink has four calls:
//   void Ascii(const char* p, size_t n);    // bytes below 0x80, as stored
//   void Char(const char* p, size_t n, uint32_t cp);  // one non-ASCII
//                                           // character, its n UTF-8 bytes
//   void Escaped(uint32_t cp);              // the character of an escape
//   void Invalid();                         // a byte read as U+FFFD
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "text/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vup::text {

inline constexpr uint32_t kReplacementChar = 0xFFFD;

// The value of the four hexadecimal digits at `p`, or -1. `upper` (when
// given) tells whether one of them was an upper-case letter.
inline int Hex4(const char* p, bool* upper = nullptr) {
  int v = 0;
  bool up = false;
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
      up = true;
    } else {
      return -1;
    }
    v = v << 4 | d;
  }
  if (upper != nullptr) *upper = up;
  return v;
}

namespace textdetail {

// The first byte from p on (before e) that is not ASCII, or with kJSON a
// backslash; e when there is none.
template <bool kJSON>
inline const char* nextSpecial(const char* p, const char* e) {
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = kJSON ? _mm_or_si128(v, _mm_cmpeq_epi8(v, backslash)) : v;
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (m != 0) return p + __builtin_ctz(m);
    p += 16;
  }
#endif
  while (p < e && static_cast<unsigned char>(*p) < 0x80 && !(kJSON && *p == '\\')) ++p;
  return p;
}

// The escape at p (a backslash with at least one more byte before e) given
// to the sink; returns the bytes it took, 0 when it is no JSON escape.
template <class Sink>
inline size_t escape(const char* p, const char* e, Sink& sink) {
  uint32_t c;
  switch (p[1]) {
    case '"':
      c = '"';
      break;
    case '\\':
      c = '\\';
      break;
    case '/':
      c = '/';
      break;
    case 'b':
      c = '\b';
      break;
    case 'f':
      c = '\f';
      break;
    case 'n':
      c = '\n';
      break;
    case 'r':
      c = '\r';
      break;
    case 't':
      c = '\t';
      break;
    case 'u': {
      if (e - p < 6) return 0;
      const int cp = Hex4(p + 2);
      if (cp < 0) return 0;
      if (cp < 0xD800 || cp > 0xDFFF) {
        sink.Escaped(static_cast<uint32_t>(cp));
        return 6;
      }
      if (cp < 0xDC00 && e - p >= 12 && p[6] == '\\' && p[7] == 'u') {
        const int lo = Hex4(p + 8);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          sink.Escaped(0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) +
                       (static_cast<uint32_t>(lo) - 0xDC00));
          return 12;
        }
      }
      sink.Escaped(kReplacementChar);
      return 6;
    }
    default:
      return 0;
  }
  sink.Escaped(c);
  return 2;
}

template <bool kJSON, class Sink>
inline void decode(std::string_view text, Sink& sink) {
  const char* p = text.data();
  const char* const e = p + text.size();
  while (p < e) {
    const char* q = nextSpecial<kJSON>(p, e);
    if (q != p) {
      sink.Ascii(p, static_cast<size_t>(q - p));
      p = q;
      if (p == e) break;
    }
    if (kJSON && *p == '\\') {
      const size_t n = e - p >= 2 ? escape(p, e, sink) : 0;
      if (n == 0) {
        sink.Ascii(p, 1);
        ++p;
      } else {
        p += n;
      }
      continue;
    }
    uint32_t cp;
    const size_t n = DecodeRune(p, static_cast<size_t>(e - p), cp);
    if (n == 0) {
      sink.Invalid();
      ++p;
    } else {
      sink.Char(p, n, cp);
      p += n;
    }
  }
}

}  // namespace textdetail

// `raw`, the inside of a JSON string, into `sink`.
template <class Sink>
inline void DecodeJSONString(std::string_view raw, Sink& sink) {
  textdetail::decode<true>(raw, sink);
}

// Plain text (no escapes) into `sink`.
template <class Sink>
inline void DecodeText(std::string_view text, Sink& sink) {
  textdetail::decode<false>(text, sink);
}

}  // namespace vup::text
