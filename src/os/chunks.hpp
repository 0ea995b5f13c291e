// Reading a regular file from start to end in pieces of a fixed size, for
// scans whose memory must not grow with the file.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vup::os {

// Opens `path` as OpenRegularFile does (a symlink is followed, anything but
// a regular file refused) and hands `visit` the file's bytes in order, at
// most `chunk` at a time, through one reused buffer. `visit` returns false
// to stop early.
Status ReadInChunks(const std::string& path, size_t chunk,
                    const std::function<bool(std::string_view)>& visit);

}  // namespace vup::os
