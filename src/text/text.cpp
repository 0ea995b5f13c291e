/*
 * Makes arbitrary bytes readable for a person: cut to a length, with terminal controls masked, or
 * quoted with escapes. The functions that inspect characters walk from the front one UTF-8
 * sequence at a time, and a byte that starts no valid sequence counts as one unit, so malformed
 * input still moves the loops forward. ShowError builds on ShowControls, and PreviewHead on
 * CutAtCharacter. PreviewHead masks nothing, so its result has to pass through ShowControls before
 * it goes to a terminal.
 */
#include "text/text.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstdio>

#include "text/json.hpp"
#include "text/utf8.hpp"

namespace vup::text {
namespace {

// Length of the character at the start of `s`: its UTF-8 length, or 1 for a
// byte that does not begin a valid sequence.
size_t charLength(std::string_view s) {
  // The argument must not be empty. The result is at least 1, so a loop stepping by it ends.
  const int n = ValidUTF8Length(s);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool printable(uint32_t r) {
  // The ASCII space has the separator category Zs, which the list below leaves out, so it is let
  // through first; U+00A0, also Zs, is refused.
  if (r == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  // `digits` is a minimum width, padded with zeros. The longest use, \U with eight digits, takes
  // 11 bytes with the terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, static_cast<unsigned>(v));
  out += buf;
}

}  // namespace

std::string_view CutAtCharacter(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t end = 0;
  while (end < maxBytes) {
    const size_t n = charLength(s.substr(end));
    // A character that would cross the limit is left out whole: "aé" is 3 bytes, and a limit of 2
    // gives "a".
    if (end + n > maxBytes) break;
    end += n;
  }
  return s.substr(0, end);
}

std::string ShowControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c < 0x20 && c != '\t') || c == 0x7F ? '?' : static_cast<char>(c);
      ++i;
      continue;
    }
    const int n = ValidUTF8Length(s.substr(i));
    if (n == 0) {
      // A stray byte: in the C1 range it is a control on terminals that
      // read bytes as 8-bit characters.
      out += c <= 0x9F ? '?' : static_cast<char>(c);
      ++i;
      continue;
    }
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += '?';  // U+0080..U+009F
    } else {
      out.append(s.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  return out;
}

std::string ShowError(const Error& e) {
  const std::string_view all = e.Text();
  std::string out;
  out.reserve(all.size());
  size_t done = 0;
  for (const Error::Span& span : e.Laid()) {
    // Spans are expected in ascending order; one that starts before `done` or runs past the end is
    // skipped, and its bytes are shown as ordinary text. The size is compared with what remains
    // after `at` because at + size could wrap.
    if (span.at < done || span.at > all.size() || span.size > all.size() - span.at) continue;
    out += ShowControls(all.substr(done, span.at - done));
    // vup's own lines, each shown as any text is, joined by their line feeds.
    std::string_view own = all.substr(span.at, span.size);
    // ShowControls would turn a line feed into "?", so the lines are split first and their line
    // feeds added back.
    for (size_t nl; (nl = own.find('\n')) != std::string_view::npos; own.remove_prefix(nl + 1)) {
      out += ShowControls(own.substr(0, nl));
      out += '\n';
    }
    out += ShowControls(own);
    done = span.at + span.size;
  }
  out += ShowControls(all.substr(done));
  return out;
}

std::string PreviewHead(std::string_view s, size_t maxBytes) {
  // The dots come on top of the limit: a cut result can have maxBytes + 3 bytes.
  if (s.size() <= maxBytes) return std::string(s);
  std::string out(CutAtCharacter(s, maxBytes));
  out += "...";
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t r = 0;
    const size_t n = DecodeRune(s.data() + i, s.size() - i, r);
    if (n == 0) {
      appendHex(out, "\\x", c, 2);
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(r)) {
          out.append(s.substr(i, n));
        } else if (r < ' ' || r == 0x7F) {
          appendHex(out, "\\x", r, 2);
        } else if (r < 0x10000) {
          appendHex(out, "\\u", r, 4);
        } else {
          appendHex(out, "\\U", r, 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace vup::text
