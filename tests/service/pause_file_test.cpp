// The pause file's text: what each form means, what is refused, and that
// what is written reads back the same.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vup::service
