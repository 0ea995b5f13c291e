// The texts that the append-kill rounds add: operation i adds a text of a
// size between 10 bytes and about 1 MB (evenly spread in log scale), made
// from i alone, so that the test knows the text a killed worker was adding.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

namespace vup::testing {

inline std::string AppendValue(long i) {
  uint64_t h = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  const double u = static_cast<double>(h % 1000000) / 1000000.0;
  const size_t size = static_cast<size_t>(10.0 * std::pow(1e5, u));
  std::string v = "append-" + std::to_string(i) + "-";
  v.append(size > v.size() ? size - v.size() : 0, static_cast<char>('a' + i % 26));
  return v;
}

}  // namespace vup::testing
