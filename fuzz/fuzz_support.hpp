// Shared pieces of the fuzz targets: a failure that libFuzzer records as a
// crash, a scratch directory on a memory file system, and reference models
// that the targets hold the real code against.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vup::fuzz {

// Reports a broken invariant and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void Broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail (%zu bytes): ", detail.size());
    for (unsigned char c : detail.substr(0, 400)) {
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", c);
      }
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                       \
  do {                                                 \
    if (!(cond)) ::vup::fuzz::Broken(#cond, (detail)); \
  } while (0)

// A private directory for this fuzzing process under $VUP_FUZZ_SCRATCH,
// which scripts/fuzz makes on a memory file system and removes afterwards
// (else under $TMPDIR or /tmp, left for the caller to clean).
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* s = std::getenv("VUP_FUZZ_SCRATCH");
    const char* t = std::getenv("TMPDIR");
    std::string base = s && *s ? s : t && *t ? t : "/tmp";
    std::string tmpl = base + "/vup-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Broken("cannot create a scratch directory");
    return tmpl;
  }();
  return dir;
}

inline void WriteWhole(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Broken("cannot write a scratch file", path);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) Broken("short write to a scratch file", path);
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

inline std::string ReadWhole(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first
// byte does not start one (overlong forms, surrogates and code points above
// U+10FFFF are invalid).
inline size_t ValidRuneLen(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

inline bool IsValidUTF8(std::string_view s) {
  while (!s.empty()) {
    size_t n = ValidRuneLen(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// What a text becomes after one save and load: every byte that is not part
// of a valid UTF-8 sequence turns into U+FFFD, one replacement per byte.
inline std::string Sanitized(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = ValidRuneLen(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace vup::fuzz
