// The inotify watch of the sync folder: it wakes for what a sync engine does
// to a folder (a write in place, a file renamed into it), for Wake, and when
// the folder itself goes; otherwise it waits.
#include "os/dirwatch.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "support/support.hpp"

namespace vup::os {
namespace {

using vup::testing::TempDir;
using vup::testing::WriteFile;

TEST(DirWatch, WakesForChangesWakeAndAGoneFolder) {
  TempDir tmp;
  const std::string dir = tmp / "shared";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto w = DirWatch::Open(dir);
  ASSERT_TRUE(w) << w.error().Text();

  auto quiet = w->Wait(50);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, DirWatch::Woke::kTimeout);

  WriteFile(dir + "/b.jsonl", "line\n");
  auto written = w->Wait(5000);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, DirWatch::Woke::kChanged);
  auto drained = w->Wait(50);
  ASSERT_TRUE(drained);
  EXPECT_EQ(*drained, DirWatch::Woke::kTimeout) << "one wait takes every event that was queued";

  WriteFile(tmp / "elsewhere", "x\n");
  ASSERT_EQ(::rename((tmp / "elsewhere").c_str(), (dir + "/c.jsonl").c_str()), 0);
  auto moved = w->Wait(5000);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, DirWatch::Woke::kChanged);

  std::thread waker([&] { w->Wake(); });
  auto woken = w->Wait(-1);
  waker.join();
  ASSERT_TRUE(woken);
  EXPECT_EQ(*woken, DirWatch::Woke::kWoken);

  ASSERT_EQ(::unlink((dir + "/b.jsonl").c_str()), 0);
  ASSERT_EQ(::unlink((dir + "/c.jsonl").c_str()), 0);
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  Result<DirWatch::Woke> gone = DirWatch::Woke::kChanged;
  for (int i = 0; i < 5 && gone && *gone == DirWatch::Woke::kChanged; ++i) gone = w->Wait(5000);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, DirWatch::Woke::kGone);
}

TEST(DirWatch, AFolderThatIsNoDirectoryIsRefused) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  auto w = DirWatch::Open(tmp / "file");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Text().find(tmp / "file"), std::string::npos) << w.error().Text();
}

}  // namespace
}  // namespace vup::os
