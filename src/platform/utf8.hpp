// UTF-8 encoding of one code point, shared by the history codec (decoding
// \u escapes) and the search (lower-cased copies).
#pragma once

#include <cstdint>
#include <string>

namespace vup::platform {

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

}  // namespace vup::platform
