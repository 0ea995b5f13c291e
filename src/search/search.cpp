#include "search/search.hpp"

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

// Lower-cases the non-ASCII tail starting at `i` (out already holds s[0..i)).
void lowerUnicode(std::string_view s, size_t i, std::string& out) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  const size_t n = s.size();
  utf8proc_uint8_t buf[4];
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(kLowerASCII[c]));
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
    if (len <= 0) {
      out.append("\xEF\xBF\xBD");  // U+FFFD for a byte that starts no valid sequence
      ++i;
      continue;
    }
    utf8proc_int32_t lower = utf8proc_tolower(cp);
    if (lower == cp) {
      out.append(s.data() + i, static_cast<size_t>(len));
    } else {
      utf8proc_ssize_t w = utf8proc_encode_char(lower, buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    }
    i += static_cast<size_t>(len);
  }
}

}  // namespace

void LowerInto(std::string_view s, std::string& out) {
  out.resize(s.size());
  char* dst = out.data();
  size_t i = 0;
  // ASCII fast path: a byte table, left as soon as a non-ASCII byte shows.
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) break;
    dst[i] = static_cast<char>(kLowerASCII[c]);
  }
  if (i == s.size()) return;
  out.resize(i);
  lowerUnicode(s, i, out);
}

std::string Lower(std::string_view s) {
  std::string out;
  LowerInto(s, out);
  return out;
}

Searcher NewSearcher(const database::Database* db) { return Searcher(db); }

std::vector<Result> Searcher::Search(std::string_view query, Options opts) const {
  std::vector<Result> results;
  const std::string needle = Lower(query);
  std::string hay;
  for (const database::EntryRef& e : db->List(0)) {
    LowerInto(e->Value, hay);
    bool hit = needle.empty() ||
               ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
    if (!hit) continue;
    results.push_back(Result{e});
    if (opts.MaxResults > 0 && static_cast<int64_t>(results.size()) >= opts.MaxResults) break;
  }
  return results;
}

}  // namespace vup::search
