// PID file text and the process checks that guard every signal.
#include "os/pidfile.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>

#include "desktop/service_fixture.hpp"
#include "os/detach.hpp"
#include "os/procinfo.hpp"
#include "support/support.hpp"
#include "text/text.hpp"

namespace vup::os {
namespace {

// Refusal comes in two stages. Text that is no number, or does not fit in int64_t, gets a
// strconv.ParseInt message with the text quoted; a number that parses but is 0 or less gets a
// message of its own. INT64_MAX still passes, while the same number plus one is out of range.
TEST(ParsePidText, AcceptsOnlyAPositiveDecimalNumberWithNothingAround) {
  const struct {
    std::string text;
    int64_t pid;        // when valid
    // Rows with a NUL byte need std::string's explicit length: built from the literal alone, "4\0"
    // would end at the NUL and become a valid "4".
    std::string error;  // when invalid
  } cases[] = {
      {"4242", 4242, ""},
      {"+17", 17, ""},
      {"007", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"4242\n", 0, "strconv.ParseInt: parsing \"4242\\n\": invalid syntax"},
      {"", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {" 42", 0, "strconv.ParseInt: parsing \" 42\": invalid syntax"},
      {"-", 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"0x10", 0, "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"1_000", 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {std::string("4\0", 2), 0, "strconv.ParseInt: parsing \"4\\x00\": invalid syntax"},
      {"9223372036854775808", 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 0, "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"0", 0, "PID 0 is not a positive number"},
      {"-1", 0, "PID -1 is not a positive number"},
      {"-9223372036854775808", 0, "PID -9223372036854775808 is not a positive number"},
  };
  for (const auto& c : cases) {
    auto got = os::ParsePidText(c.text);
    // An empty error marks a row that must parse; only then does pid hold a wanted value.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.pid);
    } else {
      // ASSERT rather than EXPECT, as error() is read on the next line and belongs to a failed
      // result.
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(PidFileQuote, EscapesWhatCannotBeSeen) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n\a\b\f\v", "\"\\t\\r\\n\\a\\b\\f\\v\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"zero\xe2\x80\x8bwidth", "\"zero\\u200bwidth\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::Quote(c.in), c.want);
}

TEST(PidFile, WritesBareDigitsAndReportsMissingFiles) {
  testing::TempDir dir;
  const std::string path = dir / "vup.pid";
  // Nothing has been written yet, so this is the missing-file case: a kind to test for, distinct
  // from a file with unusable text.
  EXPECT_EQ(os::ReadPidFile(path).kind, PidFileText::kUnreadable);
  ASSERT_TRUE(os::WritePidFile(path, 31337));
  EXPECT_EQ(testing::ReadFile(path), "31337");
  ASSERT_TRUE(os::WritePidFile(path, 7));  // truncates the longer number
  auto text = os::ReadPidFile(path);
  ASSERT_EQ(text.kind, PidFileText::kText);
  // Had the second write only overlaid the first, the file would hold 71337, which is the number
  // of some other process.
  EXPECT_EQ(text.text, "7");
  // Counts every entry of the fresh directory, so a leftover under any name raises the number
  // above the one PID file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "a temporary file was left";
  os::RemovePidFile(path);
  os::RemovePidFile(path);  // already gone: ignored
  EXPECT_FALSE(testing::Exists(path));
}

// What a read finds, for each kind of thing in the PID file's place, and the
// message a user sees for what is refused.
TEST(PidFile, ReadTellsTextFromRefusedFromUnreadable) {
  using K = PidFileText::Kind;
  // Sixty-four sevens are far too large for a PID, yet reading them must succeed: ReadPidFile
  // judges only the kind and size of the file, and ParsePidText judges the number. The "4242\n"
  // row shows the same split, as the parser refuses its line feed.
  const std::string full(os::kMaxPidFileBytes, '7');
  const struct {
    const char* name;
    std::function<void(const std::string& path)> make;
    K kind;
    std::string error;  // after "PATH"; empty: none
  } cases[] = {
      {"digits", [](const std::string& p) { testing::WriteFile(p, "4242\n"); }, K::kText, ""},
      {"exactly the limit", [&](const std::string& p) { testing::WriteFile(p, full); }, K::kText, ""},
      {"one byte over", [&](const std::string& p) { testing::WriteFile(p, full + "7"); }, K::kRefused,
       ": longer than 64 bytes"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, K::kRefused,
       ": not a regular file"},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }, K::kRefused,
       ": not a regular file"},
      {"symlink to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       K::kRefused, ": not a regular file"},
      {"missing", [](const std::string&) {}, K::kUnreadable, ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row leaves the path vacant when make runs; mkfifo and
    // create_symlink fail if something already stands there.
    testing::TempDir dir;
    const std::string path = dir / "vup.pid";
    c.make(path);
    const PidFileText got = ReadPidFile(path);
    EXPECT_EQ(got.kind, c.kind);
    if (c.kind == K::kText) {
      // The text must come back byte for byte, trailing line feed included, since nothing is
      // trimmed at this stage.
      EXPECT_EQ(got.text, testing::ReadFile(path));
      EXPECT_FALSE(got.error);
    } else {
      ASSERT_TRUE(got.error);
      // The two failures are worded differently: a refusal starts with the path, as in "PATH: not
      // a regular file", while a failed open names the call first, as in "open PATH: no such file
      // or directory".
      if (c.kind == K::kRefused) {
        EXPECT_EQ(got.error->Text(), path + c.error);
      } else {
        EXPECT_EQ(got.error->Text(), "open " + path + c.error);
      }
    }
  }
}

// Whatever stands where the PID file goes is replaced, never opened: a
// symlink's target, a FIFO without a reader, a device.
TEST(PidFile, WritingReplacesWhatStandsInItsPlace) {
  // Each make function gets both paths, so a row can point a link at the bystander file or at a
  // name beside it that does not exist.
  const struct {
    const char* name;
    std::function<void(const std::string& path, const std::string& target)> make;
  } cases[] = {
      {"symlink to a file",
       [](const std::string& p, const std::string& t) { std::filesystem::create_symlink(t, p); }},
      {"dangling symlink",
       [](const std::string& p, const std::string& t) { std::filesystem::create_symlink(t + ".none", p); }},
      {"FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"symlink to /dev/null",
       [](const std::string& p, const std::string&) { std::filesystem::create_symlink("/dev/null", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir / "vup.pid", target = dir / "notes.txt";
    testing::WriteFile(target, "keep me");
    c.make(path, target);
    ASSERT_TRUE(os::WritePidFile(path, 4242));
    // symlink_status looks at the entry itself. Plain status would follow a link that was left in
    // place and accept it for the regular file it leads to.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(testing::ReadFile(path), "4242");
    // Shows that the number did not go through the link: a write that followed it would have
    // replaced these words with 4242.
    EXPECT_EQ(testing::ReadFile(target), "keep me");
    // Opening a dangling symlink with O_CREAT creates its target, so this file would appear if the
    // write had followed the link.
    EXPECT_FALSE(testing::Exists(target + ".none"));
  }
}

// No PID that is not a vup monitor may be signalled: not 0 or negative
// numbers (process groups, every process), not this test, not another
// program, not a number beyond the range of process IDs. In a PID namespace
// of its own, so that a fault cannot reach anything outside the test.
TEST(SignalMonitor, NeverReachesAProcessThatIsNotAMonitor) {
  VUP_IN_OWN_PID_NAMESPACE();
  pid_t sleeper = -1;
  {
    // A plain child of this test that must survive everything below.
    std::vector<char*> argv{const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    sleeper = ::fork();
    // The child either becomes sleep or leaves by _exit, which skips the exit handlers and
    // buffered output it inherited from the test process.
    if (sleeper == 0) {
      ::execvp("sleep", argv.data());
      ::_exit(127);
    }
    ASSERT_GT(sleeper, 0);
  }
  // Each number is a different way to hit the wrong process. To kill, 0 and negative numbers mean
  // groups or everything, so -sleeper would reach the sleeper's group. The value with bit 32 set
  // turns into the sleeper's own PID when cut to a 32-bit pid_t: for sleeper 5 it is 4294967301,
  // which truncates to 5.
  for (int64_t pid : {int64_t{0}, int64_t{-1}, -int64_t{sleeper}, int64_t{::getpid()}, int64_t{sleeper},
                      int64_t{1} << 32 | sleeper, INT64_MAX}) {
    EXPECT_FALSE(os::IsMonitorProcess(pid)) << pid;
    EXPECT_FALSE(os::SignalMonitor(pid, SIGTERM)) << pid;
    // Signal 0 delivers nothing and only asks whether a process exists, but it must be refused as
    // well, or a foreign process would pass for a running monitor.
    EXPECT_FALSE(os::SignalMonitor(pid, 0)) << pid;
    EXPECT_EQ(os::SignalMonitorAndWait(pid, SIGTERM, std::chrono::milliseconds(0)), Delivery::kNotDelivered)
        << pid;
  }
  int status = 0;
  // With WNOHANG, 0 means the child exists and has not ended; had a signal killed it, its PID
  // would come back instead.
  EXPECT_EQ(::waitpid(sleeper, &status, WNOHANG), 0) << "the foreign process was signalled";
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, &status, 0);
}

// The second variable shares the first one's name as a prefix, to catch a comparison that stops
// before the equals sign.
TEST(EnvironWith, ReplacesTheVariableAndPutsItLast) {
  ::setenv("VUP_DAEMON", "yes", 1);
  ::setenv("VUP_DAEMONISH", "keep", 1);
  // The list is taken while both variables are set, and the checks below read this list, so
  // unsetting them right after does not disturb the result.
  auto env = os::EnvironWith("VUP_DAEMON", "1");
  ::unsetenv("VUP_DAEMON");
  ::unsetenv("VUP_DAEMONISH");
  // back() on an empty vector is undefined, so the test has to stop here if there is nothing.
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "VUP_DAEMON=1");
  size_t daemonEntries = 0;
  bool similarKept = false;
  for (const auto& e : env) {
    // rfind from position 0 is a prefix test, and its result adds 0 or 1. A final count of 1,
    // together with the last entry being VUP_DAEMON=1, shows that the old "yes" entry is gone.
    daemonEntries += e.rfind("VUP_DAEMON=", 0) == 0;
    similarKept |= e == "VUP_DAEMONISH=keep";
  }
  EXPECT_EQ(daemonEntries, 1u);
  EXPECT_TRUE(similarKept);
}

}  // namespace
}  // namespace vup::os
