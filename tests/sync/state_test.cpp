// The reader's state file: what it saves reads back, a missing file is a
// fresh start, and a damaged one is an error rather than a wrong position.
#include "sync/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/support.hpp"

namespace vup::sync {
namespace {

using vup::testing::ReadFile;
using vup::testing::TempDir;
using vup::testing::WriteFile;

TEST(SyncState, SavedStateReadsBackAndMissingIsEmpty) {
  TempDir tmp;
  const std::string path = tmp / "vup-sync.state";
  auto none = LoadState(path);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, SyncState{});

  SyncState s;
  // The four numbers of this position all differ, so two fields swapped on the way out or back
  // would fail the comparison below. The second log adds zeros and a device name with a dot in it.
  s.logs["laptop"] = LogPosition{66306, 1234567, 98765, 2};
  s.logs["desk.home"] = LogPosition{1, 2, 0, 0};
  for (int i = 0; i < 100; ++i) s.seen.insert(Identity::Random());
  s.deleted.insert(Identity::Random());
  s.aliases[Identity::Random()] = Identity::Random();
  ASSERT_TRUE(SaveState(path, s));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = LoadState(path);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, s);
}

TEST(SyncState, DamagedFilesAreErrorsNamingThem) {
  // The cases with a damaged line put this accepted header before it, so that the line itself has
  // to cause the error.
  const std::string header = "vup-sync-state 1\n";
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
    // An ASSERT, because the next line asks for the error, which only a failed load has.
    ASSERT_FALSE(got) << c.what;
    EXPECT_NE(got.error().Text().find(tmp / "s"), std::string::npos) << got.error().Text();
  }
  TempDir tmp;
  // A plain blocking open of a FIFO for reading waits for a writer. None ever comes here, so such
  // an open would hang the test.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(LoadState(tmp / "fifo")) << "a FIFO is refused, not waited on";
}

}  // namespace
}  // namespace vup::sync
