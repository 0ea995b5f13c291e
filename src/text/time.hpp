// Time: an instant with the zone offset it was recorded in, as history
// entries keep it, and its two text forms (RFC 3339 for the file, the short
// "MM/DD HH:MM" form for the screen).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vup::text {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z, the nanoseconds within that second
  // (0..999999999), and the recorded zone's offset east of UTC in seconds.
  int64_t unix = kZeroUnix;
  int32_t nsec = 0;
  int32_t offset = 0;

  // The zero time, 0001-01-01T00:00:00Z: what a missing datetime decodes to.
  static constexpr int64_t kZeroUnix = -62135596800;
  bool IsZero() const { return unix == kZeroUnix && nsec == 0; }

  // Instants compare regardless of their offsets.
  bool After(const Time& o) const { return unix != o.unix ? unix > o.unix : nsec > o.nsec; }
  bool Equal(const Time& o) const { return unix == o.unix && nsec == o.nsec; }
};

// 2024-03-07T09:05:31.5+01:00: the fraction only when non-zero, trailing
// zeros trimmed; "Z" for a zero offset.
std::string FormatRFC3339(const Time& t);
// Parses an RFC 3339 timestamp (fraction of 1-9 digits optional, "Z"/"z" or
// a +hh:mm / -hh:mm offset). nullopt when the text is not one.
std::optional<Time> ParseRFC3339(std::string_view s);
// "03/07 09:05" in the time's own offset.
std::string FormatShort(const Time& t);
// "2024-03-07 09:05:31" in the time's own offset, for people.
std::string FormatDateTime(const Time& t);

}  // namespace vup::text
