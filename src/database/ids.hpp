// Entry IDs: the 65,536 four-digit lower-case hexadecimal IDs the store hands
// out, their 16-bit numbers, and random draws of free ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vup::database {

inline constexpr size_t kIDSpace = 65536;

// The 16-bit number of an ID of the store's own form, or -1 for any other text.
int HexKey(std::string_view id);
// The ID of a 16-bit number.
std::string HexID(uint16_t key);

// A new random ID: 4 lower-case hexadecimal digits from 2 bytes of the
// system's random source.
std::string generateID();

// Draws IDs at random, taking random bytes ahead so that one system call
// serves many draws.
class IDDraw {
 public:
  // A random ID for which `taken` is false, or an error when every one of
  // the kIDSpace IDs is (`inUse` of them are).
  Result<std::string> Free(const std::function<bool(uint16_t)>& taken, size_t inUse);

 private:
  uint16_t next();
  unsigned char pool_[128];
  size_t left_ = 0;
};

}  // namespace vup::database
