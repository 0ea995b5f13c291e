// The lock of a history's one monitor: who holds it is read back, what
// stands in the lock file's place is refused, and its text is bounded.
#include "service/instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "support/support.hpp"

namespace vup::service {
namespace {

TEST(MonitorLock, HeldByOneAtATimeAndFreeOnceItsHolderHasGone) {
  testing::TempDir dir;
  const std::string history = dir / "history.db";
  EXPECT_EQ(MonitorLockPath(history), dir / ".history.db.monitor");
  EXPECT_EQ(FindRecordingMonitor(history), std::nullopt) << "no file yet";
  {
    auto first = MonitorLock::Take(history, MonitorKind::kSystemd);
    ASSERT_TRUE(first) << first.error().Text();
    ASSERT_TRUE(std::holds_alternative<MonitorLock>(*first));
    EXPECT_EQ(testing::ReadFile(MonitorLockPath(history)), std::to_string(::getpid()) + " systemd\n");
    // A second taker (a lock is per open file, so this process will do)
    // finds it held, by this process, which runs the same program.
    auto second = MonitorLock::Take(history, MonitorKind::kForeground);
    ASSERT_TRUE(second) << second.error().Text();
    ASSERT_TRUE(std::holds_alternative<RecordingMonitor>(*second));
    EXPECT_EQ(Describe(std::get<RecordingMonitor>(*second)),
              "the systemd unit's monitor (PID " + std::to_string(::getpid()) + ")");
    EXPECT_TRUE(FindRecordingMonitor(history).has_value());
  }
  EXPECT_EQ(FindRecordingMonitor(history), std::nullopt) << "its holder has gone";
  auto again = MonitorLock::Take(history, MonitorKind::kDaemon);
  ASSERT_TRUE(again && std::holds_alternative<MonitorLock>(*again));
  EXPECT_EQ(testing::ReadFile(MonitorLockPath(history)), std::to_string(::getpid()) + " daemon\n");
}

TEST(MonitorLock, WhatStandsInTheFilesPlaceIsRefused) {
  testing::TempDir dir;
  const std::string history = dir / "history.db";
  const std::string lock = MonitorLockPath(history);
  const std::string target = dir / "target";
  testing::WriteFile(target, "keep\n");
  const struct {
    const char* what;
    std::function<void()> plant;
    std::string error;
  } cases[] = {
      {"a symlink", [&] { std::filesystem::create_symlink(target, lock); }, "is a symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "not a regular file"},
      {"a hard link", [&] { std::filesystem::create_hard_link(target, lock); }, "other hard links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(lock);
    c.plant();
    auto taken = MonitorLock::Take(history, MonitorKind::kForeground);
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().Text().find(c.error), std::string::npos) << taken.error().Text();
    EXPECT_EQ(testing::ReadFile(target), "keep\n");
  }
}

TEST(MonitorLock, AHolderIsNamedOnlyByWhatReadsWithinBounds) {
  // The holder as plain members: g++ 12 at -O3 reports an aggregate
  // RecordingMonitor in this table as read uninitialised.
  const struct {
    int64_t pid;
    std::string kind, want;
  } cases[] = {
      {12, "daemon", "the daemon (PID 12)"},
      {12, "foreground", "a monitor in the foreground (PID 12)"},
      {12, "systemd", "the systemd unit's monitor (PID 12)"},
      {0, "", "another monitor"},
  };
  for (const auto& c : cases) {
    RecordingMonitor holder;
    holder.pid = c.pid;
    holder.kind = c.kind;
    EXPECT_EQ(Describe(holder), c.want);
  }

  // While the lock is held, a text in the file that does not read (a number
  // beyond the bounds, another kind, a line cut short) names no one, and is
  // read within its bound however long it is; the holder's own line (this
  // process, which runs the same program as a monitor would) names it.
  testing::TempDir dir;
  const std::string history = dir / "history.db";
  auto holder = MonitorLock::Take(history, MonitorKind::kDaemon);
  ASSERT_TRUE(holder && std::holds_alternative<MonitorLock>(*holder));
  const std::string self = std::to_string(::getpid());
  testing::WriteFile(MonitorLockPath(history), self + " foreground\n", 0600);
  auto named = MonitorLock::Take(history, MonitorKind::kForeground);
  ASSERT_TRUE(named && std::holds_alternative<RecordingMonitor>(*named));
  EXPECT_EQ(std::get<RecordingMonitor>(*named).pid, ::getpid()) << "a line that reads names its process";
  for (const std::string& text :
       std::vector<std::string>{"-9223372036854775808 daemon\n", "99999999999999999999 daemon\n",
                                "4194305 daemon\n", "0 daemon\n", self + " daemon", self + " root\n",
                                self + "  daemon\n", std::string(1 << 20, '1') + " daemon\n"}) {
    SCOPED_TRACE(text.substr(0, 40));
    testing::WriteFile(MonitorLockPath(history), text, 0600);  // the same file: the lock stays
    auto taken = MonitorLock::Take(history, MonitorKind::kForeground);
    ASSERT_TRUE(taken) << taken.error().Text();
    ASSERT_TRUE(std::holds_alternative<RecordingMonitor>(*taken));
    EXPECT_EQ(std::get<RecordingMonitor>(*taken).pid, 0);
  }
}

}  // namespace
}  // namespace vup::service
