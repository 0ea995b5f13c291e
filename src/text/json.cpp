/*
 * Turns raw bytes into quoted JSON text in one forward pass. Bytes that need no change gather into
 * a run, which is copied whole when an escape or the end of the input interrupts it; multi-byte
 * characters are first checked by the UTF-8 decoder.
 */
#include "text/json.hpp"

#include "text/utf8.hpp"

namespace vup::text {

int ValidUTF8Length(std::string_view s) {
  uint32_t cp;
  return static_cast<int>(DecodeRune(s.data(), s.size(), cp));
}

// `s` must not view into `out`, whose buffer the reserve may move.
void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // 0x7F passes unescaped: only bytes below 0x20 count as control here.
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    const int n = ValidUTF8Length(s.substr(i));
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; the 0xFE mask matches both.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += static_cast<size_t>(n);
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

std::string EscapeJSONString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

}  // namespace vup::text
