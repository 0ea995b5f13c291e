/*
 * Keeps a process number in a file as text, and opens and reads back a log. WritePidFile stores
 * the number; ReadPidFile fetches bounded text and sorts failures into kinds, and ParsePidText
 * turns that text into a number. The parse is strict, so even a trailing newline is an error.
 * OpenLogFile and ReadLogFrom refuse a symlink and check the type on the opened descriptor, not on
 * the path.
 */
#include "os/pidfile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "os/fs.hpp"
#include "os/output.hpp"
#include "os/replace.hpp"
#include "text/text.hpp"

namespace vup::os {

Result<int64_t> ParseDecimalInt(std::string_view text) {
  auto fail = [&](const char* why) {
    return Fail("strconv.ParseInt: parsing " + text::Quote(text) + ": " + why);
  };
  size_t i = 0;
  bool negative = false;
  // A sign alone, like empty text, leaves no digits and fails on the next line.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return fail("invalid syntax");
  // Accumulate as a negative number so that the minimum fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return fail("invalid syntax");
    const int d = c - '0';
    // Tests v * 10 - d without overflowing; division rounds toward zero, which gives the exact
    // limit. With v at -922337203685477580, digit 8 has that same limit and passes, while digit 9
    // has the limit -922337203685477579 and fails.
    if (v < (kMin + d) / 10) return fail("value out of range");
    v = v * 10 - d;
  }
  // Negating the minimum would overflow: "-9223372036854775808" is valid, the same digits without
  // the sign are not.
  if (!negative && v == kMin) return fail("value out of range");
  return negative ? v : -v;
}

Result<int64_t> ParsePidText(std::string_view text) {
  auto v = ParseDecimalInt(text);
  if (!v) return v;
  if (*v < 1) return Fail("PID " + std::to_string(*v) + " is not a positive number");
  return v;
}

PidFileText ReadPidFile(const std::string& path) {
  PidFileText out;
  auto text = ReadRegularFile(path, kMaxPidFileBytes);
  if (text) {
    out.kind = PidFileText::kText;
    out.text = std::move(*text);
    return out;
  }
  switch (text.error().Code()) {
    case EISDIR:
    case EINVAL:  // a FIFO, a device: not a regular file
      out.kind = PidFileText::kRefused;
      out.error = Error(path + ": not a regular file");
      break;
    case EFBIG:
      out.kind = PidFileText::kRefused;
      out.error = Error(path + ": longer than " + std::to_string(kMaxPidFileBytes) + " bytes");
      break;
    // The kind stays kUnreadable, its initial value.
    default:
      out.error = text.error();
  }
  return out;
}

Status WritePidFile(const std::string& path, int64_t pid) {
  return ReplaceFile(path, std::to_string(pid), 0644);
}

Result<int> OpenLogFile(const std::string& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved first, because the lstat that looks for a clearer message may overwrite errno.
    const int e = errno;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode))
        return Fail("open " + path + ": is a symbolic link; the log is never written through one");
      // A directory is left out here, so it is reported with the error open gave.
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Fail("open " + path + ": not a regular file");
    }
    return Fail(ErrnoError("open " + path, e));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open " + path + ": not a regular file");
  }
  // Appends to a regular file never block; the flag only kept the open
  // itself from waiting.
  ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  return fd;
}

std::string ReadLogFrom(const std::string& path, int64_t offset, size_t max) {
  auto fd = OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return {};
  struct stat st;
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string out(max, '\0');
  size_t got = 0;
  while (got < max) {
    const ssize_t n = ::pread(fd->get(), out.data() + got, max - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // An offset at or past the end reads 0 bytes at once and gives an empty result; an error after
    // some reads keeps the bytes already gathered.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

void RemovePidFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace vup::os
