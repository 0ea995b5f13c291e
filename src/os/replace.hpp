// Replacing a small file whole: a temporary file beside it, renamed over
// it. Whatever stands at the path (a symlink, a FIFO, another user's plant)
// is replaced, never opened or written through.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vup::os {

// Writes `data` to a new file beside `path` (created with O_EXCL and
// O_NOFOLLOW, mode `mode` less the umask) and renames it over `path`.
// Readers see the old content or the new. Not flushed to disk: for files
// that only describe a running process.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

// True when the shared library `name` (such as "libX11.so.6") can be loaded
// into this process; it is unloaded again at once.
bool LibraryLoadable(const std::string& name);

}  // namespace vup::os
