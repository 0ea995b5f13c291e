#include "os/clock.hpp"

#include <ctime>

namespace vup::os {

text::Time Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  const time_t secs = ts.tv_sec;
  localtime_r(&secs, &local);
  text::Time t;
  t.unix = ts.tv_sec;
  t.nsec = static_cast<int32_t>(ts.tv_nsec);
  t.offset = static_cast<int32_t>(local.tm_gmtoff);
  return t;
}

text::Time InLocalZone(const text::Time& t) {
  tm local{};
  const time_t secs = static_cast<time_t>(t.unix);
  text::Time out = t;
  if (localtime_r(&secs, &local) != nullptr) out.offset = static_cast<int32_t>(local.tm_gmtoff);
  return out;
}

text::Time NowUTC() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  text::Time t;
  t.unix = ts.tv_sec;
  t.nsec = static_cast<int32_t>(ts.tv_nsec);
  return t;
}

}  // namespace vup::os
