// Random bytes from the system's source, for IDs.
#pragma once

#include <cstddef>

namespace vup::os {

// Fills `b` with `n` random bytes (getrandom(2), or /dev/urandom on a kernel
// without it).
void RandomBytes(unsigned char* b, size_t n);

}  // namespace vup::os
