// The pause file's text: what each form means, what is refused, and that
// what is written reads back the same.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "service/pause.hpp"
#include "support/support.hpp"

namespace vup::service {
namespace {

// States to compare with, one member set at a time.
inline PauseState pausedState(std::optional<int64_t> until = std::nullopt) {
  PauseState s;
  s.paused = true;
  s.untilUnix = until;
  return s;
}
inline PauseState nextMarked() {
  PauseState s;
  s.skipNext = true;
  return s;
}
inline PauseState skippedText(uint64_t hash, int64_t at) {
  PauseState s;
  s.skippedHash = hash;
  s.skippedAt = at;
  return s;
}

TEST(PauseFile, ReadsEachFormAndRefusesTheRest) {
  const struct {
    const char* name;
    std::string text;
    std::optional<PauseState> want;  // nothing: refused
  } cases[] = {
      {"paused", "paused\n", pausedState()},
      {"paused until a time", "paused\nuntil 2026-12-21T20:00:00Z\n", pausedState(1797883200)},
      {"until in another zone", "until 2026-12-21T21:00:00+01:00\npaused", pausedState(1797883200)},
      {"skip the next text", "skip-next\n", nextMarked()},
      {"an earlier version's PID", "12345", pausedState()},
      {"a skipped text", "skipped 00000000000000ff 1797883200\n", skippedText(0xff, 1797883200)},
      {"a skipped text without its time", "skipped 00000000000000ff\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"an until-time alone", "until 2026-12-21T20:00:00Z\n", std::nullopt},
      {"a time that is none", "paused\nuntil tomorrow\n", std::nullopt},
      {"an unknown keyword", "paused\nforever\n", std::nullopt},
      {"a PID with a line feed", "12345\n", std::nullopt},
      // Numbers are bounded before anything is computed with them.
      {"a skipped time at the lowest 64-bit number", "skipped 00000000000000ff -9223372036854775808\n",
       std::nullopt},
      {"a skipped time beyond 64 bits", "skipped 00000000000000ff 99999999999999999999\n", std::nullopt},
      {"a skipped time after year 9999", "skipped 00000000000000ff 253402300800\n", std::nullopt},
      {"the last skipped time of year 9999", "skipped 00000000000000ff 253402300799\n",
       skippedText(0xff, 253402300799)},
      {"a hash of 17 digits", "skipped 100000000000000ff 1797883200\n", std::nullopt},
      {"a hash with a sign", "skipped -ff 1797883200\n", std::nullopt},
      {"a time with a plus sign", "skipped ff +1797883200\n", std::nullopt},
      {"a skipped text with more after its time", "skipped ff 1797883200 x\n", std::nullopt},
      {"an until-time before 1970", "paused\nuntil 1969-12-31T23:59:59Z\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParsePause(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "read" : got.error().Text());
    if (!got) continue;
    EXPECT_EQ(*got, *c.want);
    EXPECT_EQ(ParsePause(FormatPause(*got)).value(), *got) << "written and read back";
  }
}

TEST(PauseFile, AMissingFileIsNoPauseAndASpentStateRemovesIt) {
  testing::TempDir dir;
  const std::string path = PauseFile(dir.path());
  EXPECT_EQ(ReadPause(path).value(), PauseState{});
  const int64_t now = 1797883200;
  ASSERT_TRUE(WritePause(path, pausedState(now + 60), now));
  EXPECT_EQ(ReadPause(path).value(), pausedState(now + 60));
  EXPECT_TRUE(ReadPause(path)->PausedAt(now + 59));
  EXPECT_FALSE(ReadPause(path)->PausedAt(now + 60));
  // A pause whose time has passed holds nothing: writing it removes the file.
  ASSERT_TRUE(WritePause(path, pausedState(now + 60), now + 61));
  EXPECT_FALSE(testing::Exists(path));
}

// States no reader makes, at the ends of the 64-bit range: the checks
// compare within bounds and never overflow (the sanitizer builds would stop
// at a signed overflow).
TEST(PauseFile, ExtremeTimesNeverCountAsSkippedNorOverflow) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (int64_t at : {kMin, kMax, kMax - 30, int64_t{-1}}) {
    for (int64_t now : {kMin, int64_t{0}, int64_t{1797883200}, kMax}) {
      SCOPED_TRACE(std::to_string(at) + " at " + std::to_string(now));
      EXPECT_FALSE(skippedText(1, at).SkippedAt(now));
    }
  }
  EXPECT_TRUE(skippedText(1, 1797883200).SkippedAt(1797883200 + kSkippedForSeconds - 1));
  EXPECT_FALSE(skippedText(1, 1797883200).SkippedAt(1797883200 + kSkippedForSeconds));
  EXPECT_FALSE(skippedText(1, 1797883200).SkippedAt(1797883199));
}

// A pause is kept to the whole second and checked at whole seconds (paused
// while the second now is before the end): the end is rounded up, so the
// pause lasts at least as long as asked, and at most a second longer.
TEST(PauseFile, APauseEndsAtTheWholeSecondAtOrAfterTheTimeAsked) {
  using namespace std::chrono;
  const struct {
    milliseconds start;
    seconds length;
    int64_t want;
  } cases[] = {
      {milliseconds(1797883200000), seconds(6), 1797883206},
      {milliseconds(1797883200001), seconds(6), 1797883207},
      {milliseconds(1797883200999), seconds(6), 1797883207},
      {milliseconds(1797883200500), seconds(1), 1797883202},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.count());
    const system_clock::time_point start(c.start);
    const int64_t end = PauseEndUnix(start, c.length);
    EXPECT_EQ(end, c.want);
    // Every whole second a monitor checks in before start + length is paused.
    PauseState s = pausedState(end);
    const auto last = floor<seconds>(start + c.length - milliseconds(1)).time_since_epoch().count();
    EXPECT_TRUE(s.PausedAt(last)) << "the second that holds the last moment asked for";
  }
}

}  // namespace
}  // namespace vup::service
