// UTF-8: decoding and encoding one code point. The one decoder of the
// program: the history codec, the search, JSON escaping, the terminal's
// width and preview code all read UTF-8 through DecodeRune.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vup::text {

// Decodes the UTF-8 sequence at the start of the `n` bytes at `p` (n > 0)
// into `cp` and returns its length (1 to 4), or 0 when the first byte starts
// no valid sequence: a stray continuation byte, a lead byte C0, C1 or F5 to
// FF, a cut or overlong sequence, a surrogate (U+D800 to U+DFFF) or a code
// point above U+10FFFF. `cp` is unspecified when 0 is returned.
inline size_t DecodeRune(const char* p, size_t n, uint32_t& cp) {
  const auto b = [p](size_t i) { return static_cast<unsigned char>(p[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  const auto cont = [&](size_t i) { return i < n && (b(i) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (uint32_t{c} & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    cp = (uint32_t{c} & 0x0F) << 12 | (uint32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    cp = (uint32_t{c} & 0x07) << 18 | (uint32_t{b(1)} & 0x3F) << 12 | (uint32_t{b(2)} & 0x3F) << 6 |
         (b(3) & 0x3F);
    return 4;
  }
  return 0;
}

// Writes the UTF-8 bytes of code point `r` (at most U+10FFFF) at `dst`
// (room for 4 bytes) and returns the position after them.
inline char* PutRune(char* dst, uint32_t r) {
  if (r < 0x80) {
    *dst++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *dst++ = static_cast<char>(0xC0 | (r >> 6));
    *dst++ = static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *dst++ = static_cast<char>(0xE0 | (r >> 12));
    *dst++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *dst++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *dst++ = static_cast<char>(0xF0 | (r >> 18));
    *dst++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *dst++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *dst++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return dst;
}

inline void AppendRune(std::string& out, uint32_t r) {
  char buf[4];
  out.append(buf, static_cast<size_t>(PutRune(buf, r) - buf));
}

}  // namespace vup::text
