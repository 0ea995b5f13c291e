// The daemon's PID file: parsing its text, reading and writing it, and the
// lock that makes check, start and write one step for concurrent service
// commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vup::platform {

// Parses the whole of `text` as a base-10 signed 64-bit integer: an optional
// sign, then digits only. Errors read like
//   strconv.ParseInt: parsing "12\n": invalid syntax
//   strconv.ParseInt: parsing "99999999999999999999": value out of range
Result<int64_t> ParseDecimalInt(std::string_view text);

// `s` in double quotes with escapes for unprintable bytes ("\n", "\x00",
// "\u200b"); valid UTF-8 letters stay as they are.
std::string QuoteText(std::string_view s);

// Parses a PID file's text: ParseDecimalInt, and then a number below 1 is invalid
// too ("PID 0 is not a positive number"), because signalling 0 or a negative
// number would reach a whole process group or every process of the user.
Result<int64_t> ParsePidText(std::string_view text);

// The whole file. A missing file gives an error too.
Result<std::string> ReadPidFile(const std::string& path);

// Writes `pid` as decimal digits without a newline; created or truncated,
// mode 0644 for a new file.
Status WritePidFile(const std::string& path, int64_t pid);

// Removes `path`; a failure (the file already gone) is ignored.
void RemovePidFile(const std::string& path);


}  // namespace vup::platform
