// Reading a stream of unknown size (standard input, a pipe) with a bound, so
// that an endless producer costs no more memory than the bound.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.hpp"

namespace vup::os {

struct BoundedInput {
  std::string data;   // what was read: all of it, or the first maxBytes bytes
  bool over = false;  // the stream held more than maxBytes bytes; reading stopped there
};

// Reads `fd` to its end, or until more than `maxBytes` bytes have come (then
// `over` is set and data holds the first maxBytes). Fails with the read's
// error, named after `what` ("read standard input: ...").
Result<BoundedInput> ReadBounded(int fd, size_t maxBytes, const std::string& what);

}  // namespace vup::os
