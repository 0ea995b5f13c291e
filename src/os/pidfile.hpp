// The daemon's PID file: parsing its text, reading and writing it, and the
// lock that makes check, start and write one step for concurrent service
// commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vup::os {

// Parses the whole of `text` as a base-10 signed 64-bit integer: an optional
// sign, then digits only. Errors read like
//   strconv.ParseInt: parsing "12\n": invalid syntax
//   strconv.ParseInt: parsing "99999999999999999999": value out of range
Result<int64_t> ParseDecimalInt(std::string_view text);

// Parses a PID file's text: ParseDecimalInt, and then a number below 1 is invalid
// too ("PID 0 is not a positive number"), because signalling 0 or a negative
// number would reach a whole process group or every process of the user.
Result<int64_t> ParsePidText(std::string_view text);

// A PID file's number is a handful of digits: reads stop after this many
// bytes, so no file in its place can make a reader allocate more.
inline constexpr size_t kMaxPidFileBytes = 64;

// What a read of the PID file found.
struct PidFileText {
  enum Kind {
    kUnreadable,  // missing, or it cannot be opened
    kRefused,     // not a regular file (FIFO, device, directory) or too long
    kText,        // `text` holds the whole file
  } kind = kUnreadable;
  std::string text;
  std::optional<Error> error;  // for kUnreadable and kRefused
};

// Reads the PID file without ever blocking: it is opened non-blocking (a
// FIFO in its place has no writer to wait for), anything but a regular file
// is refused, and at most kMaxPidFileBytes + 1 bytes are read. A symlink is
// followed for the read (its target is only looked at, never changed).
PidFileText ReadPidFile(const std::string& path);

// Writes `pid` as decimal digits without a newline, atomically: a temporary
// file in the same directory (mode 0644), renamed over `path`. Whatever was
// at `path` (a symlink, a FIFO, a device node) is replaced, never opened.
Status WritePidFile(const std::string& path, int64_t pid);

// Opens the daemon's log for appending: never through a symlink (refused
// with a clear error, since its target is some other file of the user's),
// only a regular file, created with mode 0600 (the log shows what the user
// copied), without blocking on a FIFO. The descriptor is close-on-exec.
Result<int> OpenLogFile(const std::string& path);

// Up to `max` bytes of the regular file `path` from byte `offset` on, opened
// as OpenLogFile does. Empty on any failure.
std::string ReadLogFrom(const std::string& path, int64_t offset, size_t max);

// Removes `path`; a failure (the file already gone) is ignored.
void RemovePidFile(const std::string& path);

}  // namespace vup::os
