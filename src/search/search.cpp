#include "search/search.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <utf8proc.h>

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

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

// Lower-cases `n` bytes of `src` into `dst` (room for n * 3 / 2 + 4 bytes:
// a lower-case form is at most half as long again); returns the length.
size_t lowerBytes(const char* src, size_t n, char* dst) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(src);
  char* const start = dst;
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: each byte in A..Z gets 0x20 added.
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, src + i, 8);
      if ((w & kHigh) == 0) {
        uint64_t aboveZ = w + (0x7f - 'Z') * kOnes;
        uint64_t fromA = w + (0x80 - 'A') * kOnes;
        w |= ((fromA ^ aboveZ) & kHigh) >> 2;
        std::memcpy(dst, &w, 8);
        dst += 8;
        i += 8;
        continue;
      }
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      *dst++ = static_cast<char>(kLowerASCII[c]);
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
    if (len <= 0) {
      std::memcpy(dst, "\xEF\xBF\xBD", 3);  // U+FFFD for a byte that starts no valid sequence
      dst += 3;
      ++i;
      continue;
    }
    utf8proc_int32_t lower = utf8proc_tolower(cp);
    if (lower == cp) {
      std::memcpy(dst, src + i, static_cast<size_t>(len));
      dst += len;
    } else {
      dst += utf8proc_encode_char(lower, reinterpret_cast<utf8proc_uint8_t*>(dst));
    }
    i += static_cast<size_t>(len);
  }
  return static_cast<size_t>(dst - start);
}

// Makes `buf` big enough for the lower-cased form of `n` bytes; it only grows.
char* room(std::string& buf, size_t n) {
  size_t need = n + n / 2 + 4;
  if (buf.size() < need) buf.resize(std::max(need, buf.size() * 2));
  return buf.data();
}

}  // namespace

std::string_view LowerInto(std::string_view s, std::string& buf) {
  char* dst = room(buf, s.size());
  return std::string_view(dst, lowerBytes(s.data(), s.size(), dst));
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
  for (const database::EntryRef& e : db->List(0)) {
    std::string_view hay = LowerInto(e->Value, buf);
    bool hit = needle.empty() ||
               ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
    if (!hit) continue;
    results.push_back(Result{e});
    if (opts.MaxResults > 0 && static_cast<int64_t>(results.size()) >= opts.MaxResults) break;
  }
  return results;
}

}  // namespace vup::search
