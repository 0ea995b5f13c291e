// Clock: the current time as history entries record it.
#pragma once

#include "text/time.hpp"

namespace vup::os {

// The current local time with the local zone's offset at this moment.
text::Time Now();

// The same instant with the offset the local zone had then (the zone's rules
// of the time, so a date in summer reads in summer time).
text::Time InLocalZone(const text::Time& t);

// The current time with offset 0, without reading the local zone's rules.
text::Time NowUTC();

}  // namespace vup::os
