// Realistic clipboard histories for the benchmarks: mostly short texts, some
// multi-line snippets, a few large pastes (20-200 KB) holding about half the
// bytes, non-ASCII text, mixed zone offsets, lines not in time order. At
// 60,000 entries the file is about 41 MB. With `minBytes` > 0 entries are
// added until the file holds at least that many bytes; IDs repeat after
// 65,536 lines, as in a long-used history (the last line of an ID wins).
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "database/codec.hpp"

namespace vup::bench {

inline std::string GenerateHistory(size_t entries, uint64_t seed = 42, size_t minBytes = 0) {
  std::mt19937_64 rng(seed);
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  static const char* kWords[] = {"the",
                                 "config",
                                 "error",
                                 "server",
                                 "token",
                                 "deploy",
                                 "merge",
                                 "build",
                                 "release",
                                 "https://example.org/a?b=1&c=2",
                                 "<div class=\"x\">",
                                 "naïve",
                                 "café",
                                 "über",
                                 "Straße",
                                 "日本語",
                                 "テキスト",
                                 "emoji 😀",
                                 "Ωmega",
                                 "niño",
                                 "password",
                                 "git",
                                 "commit",
                                 "kubectl",
                                 "docker",
                                 "select",
                                 "from",
                                 "where",
                                 "user",
                                 "tab\there"};
  constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];
  const auto text = [&](size_t bytes, bool multiline) {
    std::string s;
    while (s.size() < bytes) {
      s += kWords[pick(kWordCount)];
      s += multiline && pick(8) == 0 ? "\n" : " ";
    }
    return s;
  };
  std::vector<uint32_t> ids(65536);
  std::iota(ids.begin(), ids.end(), 0);
  std::shuffle(ids.begin(), ids.end(), rng);
  static const int32_t kOffsets[] = {0, 3600, 7200, -18000, -25200, 19800, 32400, 20700};
  const int64_t start = 1672531200;  // 2023-01-01
  std::string out;
  out.reserve(minBytes > 0 ? minBytes + (1 << 20) : entries * 700);
  for (size_t i = 0; minBytes > 0 ? out.size() < minBytes : i < entries; ++i) {
    database::Entry e;
    static constexpr char kHex[] = "0123456789abcdef";
    const uint32_t k = ids[i % ids.size()];
    e.ID = {kHex[k >> 12], kHex[(k >> 8) & 15], kHex[(k >> 4) & 15], kHex[k & 15]};
    const size_t kind = pick(1000);
    if (kind < 3) {
      e.Value = text(20000 + pick(180000), true);  // a large paste
    } else if (kind < 250) {
      e.Value = text(100 + pick(1300), true);  // a snippet
    } else {
      e.Value = text(5 + pick(70), false);
    }
    // Mostly in time order, with some lines out of place.
    int64_t t = start + static_cast<int64_t>(i) * 600;
    if (pick(10) == 0) t -= static_cast<int64_t>(pick(5000000));
    e.DateTime.unix = t;
    e.DateTime.nsec = static_cast<int32_t>(pick(1000000000));
    e.DateTime.offset = kOffsets[pick(8)];
    database::AppendLine(out, e);
  }
  return out;
}

}  // namespace vup::bench
