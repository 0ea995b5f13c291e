// The monitor's state file: its text, its atomic write, its bounded read, and
// what handleChange notes in it for each text it records or refuses.
#include "service/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "capture.hpp"
#include "service/monitor.hpp"
#include "service/pause.hpp"
#include "support/support.hpp"

namespace vup::service {
namespace {

using testing::CaptureOutput;
using testing::Exists;
using testing::ModeOf;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Takes the value without looking for an error, so it needs a well-formed RFC 3339 literal.
text::Time at(const char* rfc3339) { return text::ParseRFC3339(rfc3339).value(); }

TEST(StateText, ReadsBackWhatItWritesAndSkipsWhatItDoesNotKnow) {
  // The three times differ in form on purpose: UTC, an offset with a fraction of a second, and an
  // offset without one. Each must be written in the form it was read from.
  MonitorState s;
  s.pid = 4242;
  s.backend = "wayland";
  s.started = at("2026-03-07T09:00:00Z");
  s.recorded = at("2026-03-07T09:05:31.5+01:00");
  s.refused = at("2026-03-07T09:06:00+01:00");
  s.reason = "all 65536 IDs are in use";
  const std::string text = FormatState(s);
  EXPECT_EQ(text,
            "pid 4242\nbackend wayland\nstarted 2026-03-07T09:00:00Z\nrecorded 2026-03-07T09:05:31.5+01:00\n"
            "refused 2026-03-07T09:06:00+01:00\nreason all 65536 IDs are in use\n");
  // Unknown lines stand before and after the real ones, so neither may end the parse. The bad pid
  // comes last, where a parser that simply let the later line win would replace 4242 with -3.
  const MonitorState back = ParseState("future key\n" + text + "noSpace\npid -3\n");
  EXPECT_EQ(back.pid, 4242) << "a PID that is no positive number is not taken";
  EXPECT_EQ(back.backend, "wayland");
  // The offset is checked apart from Equal: +01:00 has to come back as 3600 seconds and not be
  // turned into UTC.
  EXPECT_TRUE(back.recorded && back.recorded->Equal(*s.recorded) && back.recorded->offset == 3600);
  EXPECT_TRUE(back.refused && back.refused->Equal(*s.refused));
  EXPECT_EQ(back.reason, s.reason);

  // A reason is one line without control characters, and short.
  MonitorState hostile;
  // Written raw, the line feed would put "pid 1" on a line of its own and the parser would take it
  // for the PID. The escape sequence would set a terminal's title when shown, and the 500 letters
  // push the reason past its limit of 200 bytes.
  hostile.reason = "write failed\npid 1\n\x1b]2;title\x07" + std::string(500, 'x');
  const MonitorState read = ParseState(FormatState(hostile));
  // hostile.pid was never set, so anything but 0 must have come out of the reason.
  EXPECT_EQ(read.pid, 0);
  EXPECT_EQ(read.reason.find_first_of("\n\x1b\x07"), std::string::npos) << read.reason;
  EXPECT_LE(read.reason.size(), 200u);
  // "write failed" is 12 characters long; the 13th shows that the line feed was replaced by a
  // question mark rather than dropped.
  EXPECT_EQ(read.reason.substr(0, 13), "write failed?");
}

TEST(StateFile, WrittenWholeWithMode0600ReplacingWhatStandsThere) {
  TempDir dir;
  const std::string path = dir / "vup.state";
  const std::string other = dir / "someone-elses-file";
  WriteFile(other, "keep me");
  ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
  ::umask(022);
  MonitorState s;
  s.pid = 7;
  ASSERT_TRUE(WriteState(path, s));
  EXPECT_EQ(ReadFile(other), "keep me") << "the symlink's target is never written";
  struct stat st;
  // lstat examines the path itself. stat would follow a symlink still in place and report the
  // regular file behind it.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Under the umask of 022 a file created with the usual 0666 would end up as 0644, so 0600 must
  // be the writer's own choice.
  EXPECT_EQ(ModeOf(path), 0600u);
  auto read = ReadState(path);
  // Two layers are checked: the read succeeded, and it found a state.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->pid, 7);
  // No temporary file is left beside it.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
  // The two are the state file and the bystander the symlink pointed to.
  EXPECT_EQ(files, 2u);
}

TEST(StateFile, ReadIsBoundedAndRefusesWhatIsNoRegularFile) {
  TempDir dir;
  // A missing file is a successful read that holds no state, whereas the refusals below are failed
  // reads. Callers can thus tell "nothing noted yet" from "something is wrong here".
  auto missing = ReadState(dir / "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // The FIFO has no writer, so an ordinary blocking open for reading would hang the test at this
  // point.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(ReadState(dir / "fifo")) << "a FIFO neither blocks the read nor reads";
  WriteFile(dir / "big", std::string(kMaxStateBytes + 1, 'x'));
  EXPECT_FALSE(ReadState(dir / "big"));
  // The target holds valid state text, which leaves the link itself as the only ground for
  // refusal.
  WriteFile(dir / "target", "pid 9\n");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  EXPECT_FALSE(ReadState(dir / "link")) << "read only where it is written: never through a symlink";
}

TEST(StateRecorder, NotesWhatHandleChangeRecordsAndRefusesNeverTheText) {
  TempDir dir;
  const std::string statePath = dir / "vup.state";
  auto db = database::Database::Load(dir / "history.db").value();
  config::Config cfg;
  // With a limit of 10, "secret-1" (8 bytes) is recorded and "secret-too-long" (15 bytes) is
  // refused.
  cfg.MaxEntrySize = 10;
  Monitor m(cfg, *db, nullptr);
  StateRecorder state(statePath, "x11");
  m.SetState(&state);
  CaptureOutput cap;

  ASSERT_TRUE(m.handleChange("secret-1"));
  auto s = ReadState(statePath).value().value();
  // The recorder runs inside the test, so the noted PID is the test's own.
  EXPECT_EQ(s.pid, ::getpid());
  EXPECT_EQ(s.backend, "x11");
  ASSERT_TRUE(s.recorded);
  EXPECT_FALSE(s.refused);

  // A repeat and an empty text are no refusals worth noting.
  ASSERT_TRUE(m.handleChange("secret-1"));
  ASSERT_TRUE(m.handleChange(""));
  EXPECT_FALSE(ReadState(statePath).value()->refused);

  // A refused text still returns true: the monitor dealt with it as configured. Only the failing
  // store further down makes handleChange return false.
  ASSERT_TRUE(m.handleChange("secret-too-long"));
  s = ReadState(statePath).value().value();
  ASSERT_TRUE(s.refused);
  EXPECT_EQ(s.reason, "text of 15 bytes, over maxEntrySize (10)");

  const std::string pauseFile = dir / "vup.paused";
  m.SetPauseFile(pauseFile);
  PauseState pause;
  pause.paused = true;
  ASSERT_TRUE(WritePause(pauseFile, pause, NowUnix()));
  // This text is within the size limit, so the pause must be what refuses it, and its reason takes
  // the place of the earlier one about size.
  ASSERT_TRUE(m.handleChange("secret-2"));
  EXPECT_EQ(ReadState(statePath).value()->reason, "recording paused");
  // A state with nothing set lifts the pause; otherwise the next text would be refused for that
  // and never reach the store.
  ASSERT_TRUE(WritePause(pauseFile, PauseState{}, NowUnix()));

  // A store that cannot write (a directory where its file should be): the
  // store's error is the reason.
  ASSERT_TRUE(::unlink((dir / "history.db").c_str()) == 0 &&
              ::mkdir((dir / "history.db").c_str(), 0755) == 0);
  EXPECT_FALSE(m.handleChange("secret-3"));
  cap.restore();
  s = ReadState(statePath).value().value();
  EXPECT_NE(s.reason.find("history.db"), std::string::npos) << s.reason;

  // Searches the raw file rather than the parsed state, so a text leaked onto any line is found.
  // The list covers each outcome: recorded, paused, failed in the store and too long.
  const std::string text = ReadFile(statePath);
  for (const char* secret : {"secret-1", "secret-2", "secret-3", "secret-too-long"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }

  // A new monitor keeps what the last one recorded and refused.
  StateRecorder next(statePath, "wayland");
  // This recorder has handled no text itself, so the two times found below can only have been
  // carried over from the file, while the backend is its own.
  next.Started();
  s = ReadState(statePath).value().value();
  EXPECT_EQ(s.backend, "wayland");
  EXPECT_TRUE(s.recorded);
  EXPECT_TRUE(s.refused);
  EXPECT_TRUE(Exists(statePath));
}

}  // namespace
}  // namespace vup::service
