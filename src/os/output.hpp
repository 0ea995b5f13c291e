// Output: every message of vup is formatted into one string first and written
// with one write(2), so lines of different threads never mix and a daemon's
// log shows each line at once.
#pragma once

#include <string_view>

namespace vup {

// Writes `text` to `fd` whole (retrying short writes and EINTR); errors are ignored.
void say(int fd, std::string_view text);
inline void sayOut(std::string_view text) { say(1, text); }
inline void sayErr(std::string_view text) { say(2, text); }

// Prints `text` on standard error and ends the process with status 1 at once,
// skipping every clean-up armed for a normal return.
[[noreturn]] void fatal(std::string_view text);

}  // namespace vup
