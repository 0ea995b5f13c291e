/*
 * Stores a process ID as bare decimal text in a file and reads it back under strict rules.
 * ReadPidFile hands over the raw text unjudged, and ParsePidText then decides whether it is
 * usable. Parsing trims nothing, so even a trailing newline is refused. Failures travel back as
 * Result or Status values, with rejected text quoted by QuoteText so that stray bytes show in the
 * message.
 */
#include "platform/pidfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "platform/fs.hpp"
#include "platform/output.hpp"
#include "platform/utf8.hpp"

namespace vup::platform {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, uint32_t& r) { return DecodeRune(s.data() + i, s.size() - i, r); }

// Non-ASCII code points shown as escapes: controls, and the invisible
// format characters that would hide in an error message.
bool unprintable(uint32_t r) {
  return (r >= 0x80 && r <= 0x9F) || r == 0xAD || (r >= 0x200B && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064) || r == 0xFEFF;
}

std::string hex(uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, static_cast<unsigned>(v));
  return buf;
}

}  // namespace

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const size_t n = decodeRune(s, i, r);
    if (n == 0) {
      // The cast keeps a byte such as 0xFF from sign-extending to ffffffff. Advancing by one byte
      // lets decoding pick up again at the next valid sequence.
      out += "\\x" + hex(static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (n > 1) {
      if (unprintable(r)) out += r < 0x10000 ? "\\u" + hex(r, 4) : "\\U" + hex(r, 8);
      else out.append(s.substr(i, n));
      i += n;
      continue;
    }
    const char c = s[i++];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) out += "\\x" + hex(static_cast<unsigned char>(c), 2);
        else out.push_back(c);
    }
  }
  out += "\"";
  return out;
}

Result<int64_t> ParseDecimalInt(std::string_view text) {
  auto fail = [&](const char* why) {
    return Fail("strconv.ParseInt: parsing " + QuoteText(text) + ": " + why);
  };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Catches empty text and a lone sign.
  if (i == text.size()) return fail("invalid syntax");
  // Accumulate as a negative number so that the minimum fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return fail("invalid syntax");
    const int d = c - '0';
    // Division truncates toward zero, so this tests v * 10 - d >= kMin without overflowing. With v
    // = -922337203685477580, d = 8 passes and lands exactly on kMin, while d = 9 gives a bound of
    // -922337203685477579 and fails.
    if (v < (kMin + d) / 10) return fail("value out of range");
    v = v * 10 - d;
  }
  // 9223372036854775808 fits only with a minus sign; negating kMin would overflow.
  if (!negative && v == kMin) return fail("value out of range");
  return negative ? v : -v;
}

Result<int64_t> ParsePidText(std::string_view text) {
  auto v = ParseDecimalInt(text);
  if (!v) return v;
  if (*v < 1) return Fail("PID " + std::to_string(*v) + " is not a positive number");
  return v;
}

Result<std::string> ReadPidFile(const std::string& path) { return ReadWholeFile(path); }

// The old content is truncated before the new is written, so a failed write can leave an empty or
// partial file; ParsePidText refuses an empty one.
Status WritePidFile(const std::string& path, int64_t pid) {
  // A symlink in the PID file's place is replaced, never written through:
  // its target is some other file of the user's.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path.c_str());
  // O_NOFOLLOW makes the open fail if a symlink is still there, for instance because the unlink
  // failed.
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!fd) return Fail(fd.error());
  if (auto wrote = WriteAll(fd->get(), std::to_string(pid), path); !wrote) return wrote;
  // Closed explicitly because some write errors surface only at close.
  if (::close(fd->release()) != 0) return Fail(ErrnoError("close " + path, errno));
  return {};
}

void RemovePidFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace vup::platform
