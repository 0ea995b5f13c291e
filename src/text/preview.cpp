#include "text/preview.hpp"

#include <algorithm>

#include "text/text.hpp"
#include "text/utf8.hpp"

namespace vup::text {
namespace {

// White space as Unicode defines it (the White_Space property).
bool isSpace(uint32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    uint32_t cp = 0;
    const size_t n = DecodeRune(s.data(), s.size(), cp);
    if (n == 0 || !isSpace(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last character starts at most three continuation bytes back.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    uint32_t cp = 0;
    const size_t n = DecodeRune(s.data() + start, s.size() - start, cp);
    if (n == 0 || start + n != s.size() || !isSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

// Line breaks and tabs to spaces, carriage returns dropped, runs of spaces
// collapsed, white space trimmed.
std::string collapseAndTrim(std::string_view s) {
  std::string t;
  t.reserve(s.size());
  for (char c : s) {
    if (c == '\r') continue;
    char out = (c == '\n' || c == '\t') ? ' ' : c;
    // Collapsing pairs until none is left is collapsing every run of spaces.
    if (out == ' ' && !t.empty() && t.back() == ' ') continue;
    t += out;
  }
  return std::string(trimSpace(t));
}

}  // namespace

std::string OneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return ShowControls(out);
}

std::string ShowID(std::string_view id) {
  std::string out = ShowControls(id);
  std::replace(out.begin(), out.end(), '\t', '?');
  return out;
}

std::string PlainPreview(std::string_view value, size_t maxBytes) {
  return OneLine(PreviewHead(value, maxBytes));
}

std::string AddedPreview(std::string_view value) {
  const std::string head = PreviewHead(value, kAddedPreviewBytes);
  std::string out;
  out.reserve(head.size());
  for (char c : head) {
    if (c == '\n')
      out.push_back(' ');
    else if (c != '\r')
      out.push_back(c);
  }
  return ShowControls(out);
}

std::string ListPreview(std::string_view s, int64_t maxLen) {
  // Texts may be megabytes long and only the first maxLen bytes are shown.
  // The preview of a prefix that ends on a character boundary is a prefix of
  // the whole text's preview, so once it is longer than maxLen its first
  // maxLen - 3 bytes are final; otherwise a longer prefix is tried.
  size_t len = static_cast<size_t>(std::max<int64_t>(maxLen, 0)) * 2 + 64;
  std::string r;
  while (true) {
    size_t cut = std::min(len, s.size());
    while (cut < s.size() && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    r = collapseAndTrim(s.substr(0, cut));
    if (cut == s.size() || static_cast<int64_t>(r.size()) > maxLen) break;
    len *= 2;
  }
  if (static_cast<int64_t>(r.size()) <= maxLen) return ShowControls(r);
  std::string out(CutAtCharacter(r, static_cast<size_t>(std::max<int64_t>(maxLen - 3, 0))));
  out += "...";
  return ShowControls(out);
}

}  // namespace vup::text
