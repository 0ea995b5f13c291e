// Append-only log files in a shared folder: opening one for the undoable
// append (os::AppendUndoable), a folder's listing and the host name. Every
// descriptor is close-on-exec; nothing here follows a symlink into a write.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "os/fs.hpp"

namespace vup::os {

// Opens the log at `path` for appending (O_WRONLY | O_APPEND), creating it
// with `mode` when missing. Refuses a symlink ("open PATH: is a symbolic
// link"), anything but a regular file ("open PATH: not a regular file") and
// a file with another hard link, so no planted name aims the appends at
// another file.
Result<UniqueFd> OpenAppendLog(const std::string& path, mode_t mode);

// The names in directory `dir` (without "." and ".."), in no set order.
Result<std::vector<std::string>> ListDirectory(const std::string& dir);

// Whether `dir` is a directory this process may create files in: "PATH is
// not a directory", "PATH: permission denied", or the stat error.
Status CheckWritableDirectory(const std::string& dir);

// This machine's host name (uname's nodename), or "" when it has none.
std::string HostName();

}  // namespace vup::os
