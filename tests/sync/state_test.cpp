// The reader's state file: what it saves reads back, a missing file is a
// fresh start, and a damaged one is an error rather than a wrong position.
#include "sync/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/support.hpp"

namespace vup::sync {
namespace {

using vup::testing::ReadFile;
using vup::testing::TempDir;
using vup::testing::WriteFile;

// Saves reader states to temporary files and loads them back, then gives the loader damaged files
// and a FIFO, and tries sizes at and just past a byte bound. SaveState writes a whole file with
// its header, AppendState adds lines to a saved one, and LoadState must turn either result into an
// equal state.
TEST(SyncState, SavedStateReadsBackAndMissingIsEmpty) {
  TempDir tmp;
  const std::string path = tmp / "vup-sync.state";
  auto none = LoadState(path);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, SyncState{});

  SyncState s;
  s.logs["laptop"] = LogPosition{66306, 1234567, 98765, 2};
  s.logs["desk.home"] = LogPosition{1, 2, 0, 0};
  for (int i = 0; i < 100; ++i) s.seen.insert(Identity::Random());
  s.deleted.insert(Identity::Random());
  s.aliases[Identity::Random()] = Identity::Random();
  ASSERT_TRUE(SaveState(path, s));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = LoadState(path);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, s);
}

TEST(SyncState, DamagedFilesAreErrorsNamingThem) {
  const std::string header = "vup-sync-state 1\n";
  // The last five rows start with the valid header, so their refusal comes from the line after it.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another header", "vup-sync-state 2\n"},
      {"a cut last line", header + "log laptop 1 2 3"},
      {"a bad number", header + "log laptop 1 2 x 0\n"},
      {"a bad device", header + "log ../x 1 2 3 0\n"},
      {"a bad identity", header + "seen 0123\n"},
      {"an unknown line", header + "offset 5\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    WriteFile(tmp / "s", c.text);
    auto got = LoadState(tmp / "s");
    ASSERT_FALSE(got) << c.what;
    EXPECT_NE(got.error().Text().find(tmp / "s"), std::string::npos) << got.error().Text();
  }
  TempDir tmp;
  // A plain open for reading would block here until a writer came, and none does, so the test
  // would hang.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(LoadState(tmp / "fifo")) << "a FIFO is refused, not waited on";
}

// What is saved always reads back: neither a whole save nor an append goes
// past the size the reader takes, and either leaves the file as it was.
TEST(SyncState, NothingIsSavedThatCannotBeReadBack) {
  SyncState small;
  small.logs["laptop"] = LogPosition{1, 2, 3, 0};
  for (int i = 0; i < 10; ++i) small.seen.insert(Identity::Random());
  // Must equal what SaveState writes to the byte, header included, because the rows below sit
  // exactly at this size and one byte under it.
  const size_t smallBytes = std::string("vup-sync-state 1\n").size() + StateLines(small).size();
  SyncState more;
  for (int i = 0; i < 10; ++i) more.seen.insert(Identity::Random());
  // No header is counted, as an append adds only lines.
  const size_t moreBytes = StateLines(more).size();
  struct Case {
    const char* what;
    bool append;  // `more` appended to a saved `small`, or `small` saved whole
    size_t bound;
    bool fits;
  } cases[] = {
      {"a save at the bound", false, smallBytes, true},
      {"a save one byte past it", false, smallBytes - 1, false},
      {"an append up to the bound", true, smallBytes + moreBytes, true},
      {"an append one byte past it", true, smallBytes + moreBytes - 1, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string path = tmp / "vup-sync.state";
    SyncState expected;
    if (c.append) {
      // Succeeds in both append rows, whose bounds are no smaller than `smallBytes`, so only the
      // append itself can go past the bound.
      ASSERT_TRUE(SaveState(path, small, c.bound)) << c.what;
      expected = small;
    }
    const std::string before = c.append ? ReadFile(path) : std::string();
    Status st = c.append ? AppendState(path, more, c.bound) : SaveState(path, small, c.bound);
    if (c.fits) {
      ASSERT_TRUE(st) << c.what << ": " << st.error().Text();
      if (c.append) {
        // `more` holds nothing but seen identities, so joining that set gives the full expected
        // state.
        expected.seen.insert(more.seen.begin(), more.seen.end());
      } else {
        expected = small;
      }
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().Code(), EFBIG) << c.what;
      EXPECT_EQ(c.append ? ReadFile(path) : std::string(), before) << c.what;
      if (!c.append) {
        EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
        continue;
      }
    }
    // Also reached after a refused append, where `expected` is still `small`. Loading under the
    // same bound shows that the reader takes whatever size the writer accepted.
    auto back = LoadState(path, c.bound);
    ASSERT_TRUE(back) << c.what << ": " << back.error().Text();
    EXPECT_EQ(*back, expected) << c.what;
  }
}

}  // namespace
}  // namespace vup::sync
