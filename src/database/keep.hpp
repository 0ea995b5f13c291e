// When entries are old enough to go (maxAge), apart from the file: pure
// functions over times, testable without a history file. The policy
// (policy.hpp) applies them.
#pragma once

#include <chrono>
#include <cstdint>

#include "text/time.hpp"

namespace vup::database {

// Whether an entry recorded at `t` is older than `maxAge` at `now`. A
// maxAge of 0 or less means never.
inline bool OlderThan(const text::Time& t, const text::Time& now, std::chrono::seconds maxAge) {
  if (maxAge.count() <= 0) return false;
  const int64_t cutoff = now.unix - maxAge.count();
  return t.unix < cutoff || (t.unix == cutoff && t.nsec < now.nsec);
}

// Whether a history whose oldest unpinned entry was recorded at `oldest` is
// due its removal of old entries at `now`. Old entries go in batches, like
// those beyond maxEntries: only once the oldest is a tenth of maxAge past it
// (at least a minute), so one rewrite serves every copy of that stretch of
// time rather than each copy rewriting the file.
inline bool AgeTrimDue(const text::Time& oldest, const text::Time& now, std::chrono::seconds maxAge) {
  if (maxAge.count() <= 0) return false;
  const std::chrono::seconds grace = std::max(maxAge / 10, std::chrono::seconds(60));
  return OlderThan(oldest, now, maxAge + grace);
}

}  // namespace vup::database
