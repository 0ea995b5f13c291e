/*
 * Runs real programs (sh, cat, sleep, head) through Command and compares their output, exit
 * status, signal and error text with exact strings. A test sets the fields of a Command first,
 * then calls Run, or Start followed by Wait, and reads the captured streams only after that. With
 * kPipe instead of kCapture the test moves the data itself between Start and Wait. The tests share
 * one process, so PATH and the signal mask are put back before the assertions that could leave a
 * test early.
 */
#include "os/process.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "support/support.hpp"

namespace vup::os {
namespace {

using namespace std::chrono_literals;

// Reads a null-terminated pointer array back into strings.
std::vector<std::string> itemsOf(const CStringArray& a) {
  std::vector<std::string> out;
  // Only the null pointer ends the loop; an empty string is an item like the others, which the
  // {"a", "", "b c"} case relies on.
  for (char* const* p = a.data(); *p != nullptr; ++p) out.emplace_back(*p);
  return out;
}

TEST(CStringArray, HoldsItsStringsInOrderAndEndsInNull) {
  using V = std::vector<std::string>;
  EXPECT_EQ(itemsOf(CStringArray(V{})), V{});
  EXPECT_EQ(itemsOf(CStringArray(V{"a", "", "b c"})), (V{"a", "", "b c"}));
  EXPECT_EQ(itemsOf(CStringArray("prog", V{"-x", "arg"})), (V{"prog", "-x", "arg"}));
  EXPECT_EQ(itemsOf(CStringArray("prog", V{})), V{"prog"});
  const std::map<std::string, std::string> env{{"PATH", "/bin"}, {"EMPTY", ""}, {"A", "x=y"}};
  // The map is walked in key order, so A comes first whatever order it was written in. A value may
  // hold '=' itself: {"A", "x=y"} becomes "A=x=y".
  EXPECT_EQ(itemsOf(CStringArray(env)), (V{"A=x=y", "EMPTY=", "PATH=/bin"}));
}

TEST(LookPath, FindsProgramsAndNamesMissingOnes) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().Text();
  // Only the ends of the path are checked, as the directory that holds sh differs between systems.
  EXPECT_EQ(sh->back(), 'h');
  EXPECT_EQ(sh->front(), '/');

  auto missing = LookPath("vup-no-such-tool");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "exec: \"vup-no-such-tool\": executable file not found in $PATH");
}

TEST(LookPath, SkipsNonExecutableFilesOnPath) {
  testing::TempDir a, b;
  testing::WriteFile(a / "tool", "#!/bin/sh\n", 0644);
  testing::WriteFile(b / "tool", "#!/bin/sh\n", 0755);
  std::string old = getenv("PATH");
  // The directory with the 0644 file comes first, so a lookup that stopped at the first matching
  // name would return a / "tool".
  setenv("PATH", (a.path() + ":" + b.path()).c_str(), 1);
  auto got = LookPath("tool");
  // Restored before the assertion: a failing ASSERT returns at once and would leave later tests
  // with the changed PATH.
  setenv("PATH", old.c_str(), 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, b / "tool");
}

TEST(Command, FeedsInputAndCapturesBothStreamsByteForByte) {
  std::string input;
  // As 7 is odd, i * 7 runs through all 256 byte values, NUL and newline among them. cat writes
  // while it is still being fed, so input and output must be served together: with one after the
  // other, both sides would block on full pipes.
  for (int i = 0; i < 300000; ++i) input.push_back(static_cast<char>(i * 7));  // larger than a pipe
  Command c("sh", {"-c", "cat; printf 'e\\r\\n' >&2"});
  c.Stdin = Stdio::kCapture;
  c.Input = input;
  c.Stdout = Stdio::kCapture;
  c.Stderr = Stdio::kCapture;
  ASSERT_TRUE(c.Run());
  EXPECT_EQ(c.CapturedOut(), input);
  EXPECT_EQ(c.CapturedErr(), "e\r\n");
}

TEST(Command, ReportsAbnormalEndsAsExitStatusOrSignal) {
  struct Case {
    std::string script;
    std::string want;
  } cases[] = {
      {"exit 1", "exit status 1"},           {"exit 42", "exit status 42"},
      {"kill -KILL $$", "signal: killed"},   {"kill -TERM $$", "signal: terminated"},
      {"kill -INT $$", "signal: interrupt"},
  };
  // The shell signals itself through $$, so the wait status holds a signal and not an exit code.
  for (auto& tc : cases) {
    Command c("sh", {"-c", tc.script});
    auto s = c.Run();
    ASSERT_FALSE(s) << tc.script;
    EXPECT_EQ(s.error().Text(), tc.want) << tc.script;
  }
}

TEST(Command, ChildThatStopsReadingDoesNotKillTheFeeder) {
  Command c("sh", {"-c", "exit 0"});
  c.Stdin = Stdio::kCapture;
  // 1 MiB is more than a pipe holds by default, so the feeder is left with unwritten data when the
  // child exits. The run still counts as a success.
  c.Input = std::string(1 << 20, 'x');
  EXPECT_TRUE(c.Run());  // SIGPIPE would have ended this test process
}

TEST(Command, UsesTheGivenEnvironmentOnly) {
  Command c("/usr/bin/env", {});
  c.Env = std::vector<std::string>{"ONLY=this"};
  c.Stdout = Stdio::kCapture;
  ASSERT_TRUE(c.Run());
  // The exact match fails if even one variable of this process reaches the child.
  EXPECT_EQ(c.CapturedOut(), "ONLY=this\n");
}

TEST(Command, NewSessionMakesTheChildASessionLeader) {
  // $$ is the shell's own process ID, and a session ID equals it only in the leader of that
  // session.
  Command c("sh", {"-c", "ps -o sid= -p $$; echo $$"});
  c.NewSession = true;
  c.Stdout = Stdio::kCapture;
  ASSERT_TRUE(c.Run());
  std::string sid, pid;
  std::istringstream(c.CapturedOut()) >> sid >> pid;
  EXPECT_EQ(sid, pid);
}

TEST(Command, CancellingTheContextKillsTheChild) {
  core::Context ctx;
  Command c("sleep", {"30"});
  c.Ctx = ctx;
  ASSERT_TRUE(c.Start());
  // Declared after ctx and c, so it is joined before they are destroyed, even when an assertion
  // returns early.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto s = c.Wait();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "signal: killed");

  // With the context already cancelled, Start itself fails and reports the context's error, not a
  // signal.
  Command late("true", {});
  late.Ctx = ctx;
  auto started = late.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "context canceled");
}

TEST(Command, TimeoutKillsAChildThatDoesNotEnd) {
  Command c("sleep", {"30"});
  c.Timeout = 100ms;
  c.Stdout = Stdio::kCapture;
  auto s = c.Run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "signal: killed");
}

TEST(Command, WaitReturnsWhenAHelperKeepsTheOutputOpen) {
  // The child leaves a background helper holding stdout, as wl-copy does.
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);  // so the helper can be reaped here
  Command c("sh", {"-c", "sleep 30 & echo $!; exit 0"});
  c.Stdout = Stdio::kCapture;
  c.Timeout = 10s;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.Run());
  // The helper holds the write end of stdout for 30 s, so waiting for the end of the output would
  // run into the 10 s timeout. The 5 s bound tells a prompt return from both.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  pid_t helper = std::stoi(c.CapturedOut());
  kill(helper, SIGKILL);
  waitpid(helper, nullptr, 0);
}

TEST(Command, PipeGivesTheCallerTheOutputAsItComes) {
  Command c("sh", {"-c", "echo one; echo two"});
  c.Stdout = Stdio::kPipe;
  ASSERT_TRUE(c.Start());
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(c.StdoutPipe(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  // Wait comes after the loop, which ends once read returns 0, that is, when no process holds the
  // write end any more.
  EXPECT_TRUE(c.Wait());
  EXPECT_EQ(got, "one\ntwo\n");
}

// Feeding a child that keeps running (wl-copy --foreground): all of the
// data arrives; a child that ends without reading, or reads nothing, fails
// the feed instead of killing this process (SIGPIPE) or holding it.
TEST(Command, FeedStdinPipeWritesAllOrFailsWithoutSigpipe) {
  const std::string big(1 << 20, 'x');
  {
    testing::TempDir dir;
    Command c("sh", {"-c", "cat > '" + (dir / "got") + "'"});
    c.Stdin = Stdio::kPipe;
    ASSERT_TRUE(c.Start());
    EXPECT_TRUE(c.FeedStdinPipe(big, std::chrono::seconds(30)));
    // cat ends only at the end of its input, so this returning also shows that the write end has
    // been closed by then.
    EXPECT_TRUE(c.Wait());
    EXPECT_TRUE(testing::ReadFile(dir / "got") == big);
  }
  {
    Command c("true", {});
    c.Stdin = Stdio::kPipe;
    ASSERT_TRUE(c.Start());
    // Ended (kept as a zombie for the Command to reap): its pipe has no reader.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(c.Pid()), &info, WEXITED | WNOWAIT), 0);
    auto fed = c.FeedStdinPipe(big, std::chrono::seconds(30));
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().Text(), "write to true's input: broken pipe");
  }
  {
    Command c("sleep", {"30"});
    c.Stdin = Stdio::kPipe;
    ASSERT_TRUE(c.Start());
    // sleep never reads: the feed fills the pipe, then makes no progress until its 100 ms are
    // over.
    auto fed = c.FeedStdinPipe(big, std::chrono::milliseconds(100));
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().Text(), "write to sleep's input: it took no more within 100 ms");
  }
}

TEST(Command, MaxOutputBoundsWhatIsCapturedAndKillsAChildThatWritesMore) {
  constexpr size_t kLimit = 1 << 20;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    // Whether the limit is passed. Exactly 1048576 bytes is still a success; with 1048577 the run
    // fails and the first 1048576 bytes are kept.
    bool over;
    size_t kept;
  } cases[] = {
      {"well under", {"head", "-c", "1000", "/dev/zero"}, false, 1000},
      {"exactly the limit", {"head", "-c", std::to_string(kLimit), "/dev/zero"}, false, kLimit},
      {"one byte more", {"head", "-c", std::to_string(kLimit + 1), "/dev/zero"}, true, kLimit},
      {"five times more", {"head", "-c", "5M", "/dev/zero"}, true, kLimit},
      // Never ends by itself: only the kill stops it (the timeout is a backstop).
      {"endless", {"cat", "/dev/zero"}, true, kLimit},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Command c(k.argv[0], std::vector<std::string>(k.argv.begin() + 1, k.argv.end()));
    c.Stdout = Stdio::kCapture;
    c.MaxOutput = kLimit;
    c.Timeout = 30s;
    auto s = c.Run();
    EXPECT_EQ(c.OutputOverLimit(), k.over);
    EXPECT_EQ(c.CapturedOut().size(), k.kept);
    // /dev/zero gives only NUL bytes, so any other byte would not have come from the child.
    EXPECT_EQ(c.CapturedOut().find_first_not_of('\0'), std::string::npos);
    if (k.over) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), "output larger than 1048576 bytes");
    } else {
      EXPECT_TRUE(s) << s.error().Text();
    }
  }
}

// Open descriptors of this process.
size_t openFds() {
  // The count includes ".", ".." and the descriptor of this very listing. They are the same in
  // each call, so they cancel out when two counts are compared.
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Every way a Command ends gives back all its descriptors (pipes, pidfd).
TEST(Command, LeavesNoDescriptorOpenHoweverItEnds) {
  const struct {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"captured run",
       [] {
         Command c("sh", {"-c", "cat; echo e >&2"});
         c.Stdin = c.Stdout = c.Stderr = Stdio::kCapture;
         c.Input = "in";
         EXPECT_TRUE(c.Run());
       }},
      {"pipes, destroyed unwaited",
       [] {
         Command c("sleep", {"30"});
         c.Stdin = c.Stdout = Stdio::kPipe;
         c.Stderr = Stdio::kPipe;
         EXPECT_TRUE(c.Start());
       }},
      {"killed over the output limit",
       [] {
         Command c("cat", {"/dev/zero"});
         c.Stdout = c.Stderr = Stdio::kCapture;
         c.MaxOutput = 4096;
         EXPECT_FALSE(c.Run());
       }},
      {"failed exec",
       [] {
         Command c("/nonexistent-dir/prog", {});
         c.Stdout = Stdio::kCapture;
         EXPECT_FALSE(c.Start());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted around the whole call: the Command lives inside the lambda, so its destructor has
    // run before the second count.
    const size_t before = openFds();
    c.run();
    EXPECT_EQ(openFds(), before);
  }
}

TEST(Command, StartFailsForAMissingProgram) {
  Command c("vup-no-such-tool", {});
  auto s = c.Start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "exec: \"vup-no-such-tool\": executable file not found in $PATH");
}

}  // namespace
}  // namespace vup::os

namespace vup::os {
namespace {

// A child started with DieWithParent (forked, not spawned) gets the same
// streams, environment, signal state and errors as any other, and is
// killed when the thread that started it ends.
TEST(Command, DieWithParentStartsTheSameChildAndEndsItWithItsThread) {
  {
    std::string input(300000, 'q');  // larger than a pipe
    Command c("sh", {"-c", "cat; printf 'e' >&2; echo \"$ONLY\"; exit 3"});
    c.DieWithParent = true;
    // Env replaces the whole environment, so PATH is listed for the shell to find cat.
    c.Env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
    c.Stdin = Stdio::kCapture;
    c.Input = input;
    c.Stdout = Stdio::kCapture;
    c.Stderr = Stdio::kCapture;
    auto r = c.Run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "exit status 3");
    EXPECT_EQ(c.CapturedOut(), input + "this\n");
    EXPECT_EQ(c.CapturedErr(), "e");
  }
  {
    Command c("no-such-program-of-vup", {});
    c.DieWithParent = true;
    auto r = c.Start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "exec: \"no-such-program-of-vup\": executable file not found in $PATH");
  }
  {
    // Signals this process blocks or ignores are the child's defaults again.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    // A blocked signal stays blocked across fork and exec. If the mask were passed on, the kill
    // would stay pending, sleep would run its 5 s and the shell would exit with 0.
    Command c("sh", {"-c", "kill -TERM $$; sleep 5"});
    c.DieWithParent = true;
    auto r = c.Run();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "signal: terminated");
  }
  // The thread that started it ends: the child is killed at once.
  Command sleeper("sleep", {"30"});
  sleeper.DieWithParent = true;
  // join returns once the starting thread has ended, which is what triggers the kill. The ASSERT
  // inside leaves only the lambda, so the check of the process ID below is what stops the test
  // after a failed start.
  std::thread([&] { ASSERT_TRUE(sleeper.Start()); }).join();
  const pid_t pid = sleeper.Pid();
  ASSERT_GT(pid, 0);
  siginfo_t info{};
  // Looked at without reaping it: the Command reaps its child itself.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  // A sleep that ran its full 30 s would show CLD_EXITED and status 0 instead.
  EXPECT_EQ(info.si_code, CLD_KILLED);
  EXPECT_EQ(info.si_status, SIGKILL);
}

}  // namespace
}  // namespace vup::os
