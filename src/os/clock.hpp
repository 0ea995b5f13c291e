// Clock: the current time as history entries record it.
#pragma once

#include "text/time.hpp"

namespace vup::os {

// The current local time with the local zone's offset at this moment.
text::Time Now();

}  // namespace vup::os
