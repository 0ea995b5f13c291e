/*
 * Checks that timestamps survive parsing and formatting, that instants compare independently of
 * their offset, and that the current time carries the local zone's offset. A parsed Time holds UTC
 * seconds, nanoseconds and the offset as written, so the formatters can show the original wall
 * clock again. The clock test changes the process-wide TZ variable through ScopedZone, which must
 * be in place before the time is read.
 */
#include "text/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "os/clock.hpp"

namespace vup::text {
namespace {

TEST(TimeTest, RoundTripsThroughRFC3339) {
  struct Case {
    const char* text;
    int64_t unix;
    int32_t nsec;
    // Seconds east of UTC: +05:45 is 5 * 3600 + 45 * 60 = 20700. It does not alter unix, so
    // 09:05:31+01:00 and 08:05:31Z share one value.
    int32_t offset;
  };
  const Case cases[] = {
      {"2024-03-07T09:05:31.5+01:00", 1709798731, 500000000, 3600},
      {"2024-03-07T08:05:31Z", 1709798731, 0, 0},
      {"2023-12-31T19:00:00.000000001-05:00", 1704067200, 1, -18000},
      {"2024-02-29T23:59:59.123456789+05:45", 1709230499, 123456789, 20700},
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0},
      {"9999-12-31T23:59:59.99-12:30", 253402345799, 990000000, -45000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    // Must stop the test here, as the lines below dereference t.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->unix, c.unix);
    EXPECT_EQ(t->nsec, c.nsec);
    EXPECT_EQ(t->offset, c.offset);
    EXPECT_EQ(FormatRFC3339(*t), c.text);
  }
}

TEST(TimeTest, NormalisesOnFormat) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Trailing zeros of the fraction go, a zero offset of either sign becomes Z, and a tenth
  // fractional digit is dropped.
  const Case cases[] = {
      {"2024-03-07T09:05:31.500+01:00", "2024-03-07T09:05:31.5+01:00"},
      {"2024-03-07T09:05:31.000Z", "2024-03-07T09:05:31Z"},
      {"2024-03-07T09:05:31+00:00", "2024-03-07T09:05:31Z"},
      {"2024-03-07T09:05:31-00:00", "2024-03-07T09:05:31Z"},
      {"2024-03-07T09:05:31.1234567891Z", "2024-03-07T09:05:31.123456789Z"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(FormatRFC3339(*t), c.out) << c.in;
  }
}

TEST(TimeTest, RejectsWhatIsNotATimestamp) {
  // Most rows are near misses: 2023-02-29 fails because 2023 is no leap year, while the round trip
  // accepts 2024-02-29.
  const char* bad[] = {
      "",
      "2024-03-07",
      "2024-03-07 09:05:31Z",
      "2024-03-07t09:05:31Z",
      "2024-13-07T09:05:31Z",
      "2023-02-29T09:05:31Z",
      "2024-03-07T24:00:00Z",
      "2024-03-07T09:60:00Z",
      "2024-03-07T09:05:60Z",
      "2024-03-07T9:05:31Z",
      "2024-03-07T09:05:31",
      "2024-03-07T09:05:31.Z",
      "2024-03-07T09:05:31,5Z",
      "2024-03-07T09:05:31+0100",
      "2024-03-07T09:05:31+24:00",
      "2024-03-07T09:05:31+01:60",
      "2024-03-07T09:05:31Zjunk",
      "+2024-03-07T09:05:31Z",
  };
  for (const char* s : bad) EXPECT_FALSE(ParseRFC3339(s).has_value()) << s;
}

TEST(TimeTest, InstantsCompareAcrossOffsets) {
  auto a = *ParseRFC3339("2024-03-07T10:00:00+01:00");
  auto b = *ParseRFC3339("2024-03-07T09:30:00Z");
  // a is 09:00 UTC, so b is 30 minutes later although its wall clock reads earlier.
  EXPECT_TRUE(b.After(a));
  EXPECT_TRUE(ParseRFC3339("2024-03-07T09:00:00Z")->Equal(a));
}

TEST(TimeTest, ShortFormUsesTheRecordedOffset) {
  EXPECT_EQ(FormatShort(*ParseRFC3339("2024-03-07T09:05:31.5+01:00")), "03/07 09:05");
  // In UTC this is already 07:59 on 1 January; the recorded offset keeps it at 12/31.
  EXPECT_EQ(FormatShort(*ParseRFC3339("2024-12-31T23:59:00-08:00")), "12/31 23:59");
}

// Sets TZ for the life of the object (POSIX zone strings, so no zone
// database is needed) and puts the old value back.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was unset, which is not the same as set to an empty string; the destructor then
  // removes the variable.
  std::optional<std::string> old_;
};

TEST(TimeTest, NowCarriesTheLocalOffset) {
  struct Case {
    const char* tz;
    int32_t offset;  // at any date
  };
  // POSIX signs are west-positive: "<+0545>-5:45" is 5 h 45 min east of UTC.
  const Case cases[] = {
      {"<+0545>-5:45", 20700},
      {"<-0330>3:30", -12600},
      {"<+14>-14", 50400},
      {"UTC0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    // Destroyed at the end of each pass, so the next zone starts from the original setting.
    ScopedZone zone(c.tz);
    const Time t = os::Now();
    EXPECT_EQ(t.offset, c.offset);
    EXPECT_GE(t.nsec, 0);
    EXPECT_LT(t.nsec, 1000000000);
    // The wall clock shown is the zone's, not UTC's.
    const time_t secs = t.unix;
    tm local{};
    localtime_r(&secs, &local);
    // Both sides format the same instant t, so a minute that turns over meanwhile cannot make them
    // differ.
    EXPECT_EQ(FormatShort(t), [&] {
      char buf[32];
      std::strftime(buf, sizeof buf, "%m/%d %H:%M", &local);
      return std::string(buf);
    }());
  }
  // A zone with summer time: the offset is the one in force at that instant.
  ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const Time t = os::Now();
  tm local{};
  const time_t secs = t.unix;
  localtime_r(&secs, &local);
  EXPECT_EQ(t.offset, local.tm_gmtoff);
  // Pins the offset to CET or CEST; the comparison above would also hold if both sides had ignored
  // the zone and given 0.
  EXPECT_TRUE(t.offset == 3600 || t.offset == 7200) << t.offset;
}

}  // namespace
}  // namespace vup::text
