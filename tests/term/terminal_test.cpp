#include "term/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "support/support.hpp"

namespace vup::term {
namespace {

using namespace std::chrono_literals;

TEST(InlineRenderer, RedrawsInPlace) {
  InlineRenderer r(-1);
  EXPECT_EQ(r.Frame("a\nb\nc"),
            "\r\x1b[J"
            "a\r\nb\r\nc");
  // The next frame starts two lines up, at the first line of the last one.
  EXPECT_EQ(r.Frame("x"),
            "\r\x1b[2A\x1b[J"
            "x");
  EXPECT_EQ(r.Frame("y\nz"),
            "\r\x1b[J"
            "y\r\nz");
}

TEST(InlineRenderer, CutsLinesAndDropsTopRowsToFitTheTerminal) {
  InlineRenderer r(-1);
  r.SetSize(4, 2);
  EXPECT_EQ(r.Frame("title\n\x1b[1mrow-one\x1b[0m\nab"),
            "\r\x1b[J"
            "\x1b[1mrow-\x1b[0m\r\nab");
  // Only the two rows drawn count for the way back up.
  EXPECT_EQ(r.Frame("1\n2\n3"),
            "\r\x1b[1A\x1b[J"
            "2\r\n3");
}

// A model that records what reaches it and quits on "q".
struct Recorder : LoopModel {
  std::vector<std::string> keys;
  std::vector<std::pair<int64_t, int64_t>> sizes;
  Cmd Init() override { return Cmd::None; }
  Cmd Update(const Msg& msg) override {
    if (auto* k = std::get_if<KeyMsg>(&msg)) {
      keys.push_back(k->name);
      return k->name == "q" ? Cmd::Quit : Cmd::None;
    }
    auto& ws = std::get<WindowSizeMsg>(msg);
    sizes.emplace_back(ws.width, ws.height);
    return Cmd::None;
  }
  std::string View() override {
    return "keys " + std::to_string(keys.size()) + "\nsizes " + std::to_string(sizes.size());
  }
};

// The loop over a pseudo-terminal of 40x10, on a thread of its own; the test
// plays the terminal from the master side.
class PtyLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    winsize ws{};
    ws.ws_col = 40;
    ws.ws_row = 10;
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    termios t;
    ASSERT_EQ(::tcgetattr(slave_, &t), 0);
    cooked_ = t;
    reader_ = std::thread([this] {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<size_t>(n));
      }
    });
  }

  void TearDown() override {
    if (loop_.joinable()) loop_.join();
    // The reader's read of the master ends (EIO) once the slave is closed;
    // the master is closed only after, not under a read in progress.
    ::close(slave_);
    reader_.join();
    ::close(master_);
  }

  void Start() {
    loop_ = std::thread([this] {
      LoopOptions o;
      o.inputFd = slave_;
      o.outputFd = slave_;
      result_ = RunLoop(model_, o);
      finished_ = true;
    });
  }

  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  bool WaitOutput(const std::string& part) {
    return testing::WaitFor([&] { return Output().find(part) != std::string::npos; }, 5s);
  }
  // To the loop's thread, as the terminal's signals reach the program that
  // runs the loop.
  void Signal(int sig) { ASSERT_EQ(::pthread_kill(loop_.native_handle(), sig), 0); }
  void Type(const std::string& s) { ASSERT_EQ(::write(master_, s.data(), s.size()), ssize_t(s.size())); }
  bool WaitEnd() {
    return testing::WaitFor([&] { return finished_.load(); }, 5s);
  }

  int master_ = -1, slave_ = -1;
  termios cooked_{};
  Recorder model_;
  std::optional<Status> result_;
  std::atomic<bool> finished_{false};
  std::thread loop_, reader_;
  std::mutex mu_;
  std::string out_;
};

TEST_F(PtyLoop, DeliversKeysAndSizeAndRestoresTheTerminal) {
  Start();
  ASSERT_TRUE(WaitOutput("sizes 1"));
  termios during;
  ASSERT_EQ(::tcgetattr(slave_, &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw mode while running";

  Type("j");
  ASSERT_TRUE(WaitOutput("keys 1"));
  Type("\x1b[A");
  ASSERT_TRUE(WaitOutput("keys 2"));
  Type("\x1b");  // a lone Escape, reported after the timeout
  ASSERT_TRUE(WaitOutput("keys 3"));
  Type("\x1b[200~q\x1b[201~");  // pasted "q" does not quit
  ASSERT_TRUE(WaitOutput("keys 4"));
  Type("q");
  ASSERT_TRUE(WaitEnd());
  ASSERT_TRUE(result_.has_value());
  EXPECT_TRUE(result_->has_value());
  EXPECT_EQ(model_.keys, (std::vector<std::string>{"j", "up", "esc", "[q]", "q"}));
  ASSERT_FALSE(model_.sizes.empty());
  EXPECT_EQ(model_.sizes.front(), (std::pair<int64_t, int64_t>{40, 10}));

  termios after;
  ASSERT_EQ(::tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, cooked_.c_lflag);
  EXPECT_EQ(after.c_iflag, cooked_.c_iflag);
  EXPECT_EQ(after.c_oflag, cooked_.c_oflag);
  ASSERT_TRUE(WaitOutput("\x1b[?25h"));
  std::string out = Output();
  EXPECT_EQ(out.find("\x1b[?25l\x1b[?2004h"), 0u) << "cursor hidden and paste mode on first";
  // The last frame, then its last line cleared, then the modes undone.
  EXPECT_NE(out.find("keys 5\r\nsizes 1\r\x1b[2K\x1b[?2004l\x1b[?25h"), std::string::npos);
}

TEST_F(PtyLoop, ResizeSendsTheNewSize) {
  Start();
  ASSERT_TRUE(WaitOutput("sizes 1"));
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  Signal(SIGWINCH);
  ASSERT_TRUE(WaitOutput("sizes 2"));
  Type("q");
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(model_.sizes.back(), (std::pair<int64_t, int64_t>{100, 30}));
}

TEST_F(PtyLoop, SignalsEndTheLoop) {
  struct Case {
    int sig;
    bool interrupted;
  };
  for (Case c : {Case{SIGTERM, false}, Case{SIGINT, true}}) {
    SCOPED_TRACE(c.sig);
    finished_ = false;
    Start();
    ASSERT_TRUE(WaitOutput("sizes 1"));
    Signal(c.sig);
    ASSERT_TRUE(WaitEnd());
    loop_.join();
    ASSERT_TRUE(result_.has_value());
    if (c.interrupted) {
      ASSERT_FALSE(result_->has_value());
      EXPECT_TRUE(result_->error().Is(ErrProgramInterrupted));
      EXPECT_EQ(result_->error().Text(), "program was interrupted");
    } else {
      EXPECT_TRUE(result_->has_value());
    }
    termios after;
    ASSERT_EQ(::tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, cooked_.c_lflag);
    std::lock_guard lock(mu_);
    out_.clear();
  }
  // The default handlers are back once the loop is gone.
  struct sigaction sa;
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

// A view wider than the terminal.
struct Wide : LoopModel {
  Cmd Init() override { return Cmd::None; }
  Cmd Update(const Msg& msg) override {
    auto* k = std::get_if<KeyMsg>(&msg);
    return k && k->name == "q" ? Cmd::Quit : Cmd::None;
  }
  std::string View() override { return std::string(100, 'w') + "\nlast"; }
};

TEST(RunLoop, CutsEvenTheFirstFrameAtTheTerminalsWidth) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = 40;
  ws.ws_row = 10;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  Wide m;
  std::thread loop([&] {
    LoopOptions o;
    o.inputFd = slave;
    o.outputFd = slave;
    (void)RunLoop(m, o);
  });
  std::string out;
  while (out.find("last") == std::string::npos) {
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(::write(master, "q", 1), 1);
  loop.join();
  const std::string first = out.substr(0, out.find("last"));
  EXPECT_NE(first.find(std::string(40, 'w')), std::string::npos) << first;
  EXPECT_EQ(first.find(std::string(41, 'w')), std::string::npos) << first;
  ::close(slave);
  ::close(master);
}

// A model with work in hand: "w" gives it `size` ticks of work, "q" quits.
struct Worker : LoopModel {
  explicit Worker(int64_t size) : size(size) {}
  std::atomic<int64_t> size;
  std::atomic<int64_t> left{0};
  std::atomic<int64_t> ticks{0};
  std::atomic<size_t> keyCount{0};
  std::vector<std::string> keys;  // read by the test once the loop is over
  Cmd Init() override { return Cmd::None; }
  Cmd Update(const Msg& msg) override {
    if (auto* k = std::get_if<KeyMsg>(&msg)) {
      keys.push_back(k->name);
      ++keyCount;
      if (k->name == "q") return Cmd::Quit;
      if (k->name == "w") left = size.load();
    } else if (std::holds_alternative<TickMsg>(msg)) {
      ++ticks;
      if (left > 0) --left;
    }
    return left > 0 ? Cmd::Work : Cmd::None;
  }
  std::string View() override {
    return "left " + std::to_string(left) + " keys " + std::to_string(keys.size());
  }
};

// While the model works, ticks reach it whenever no input waits: keys typed
// meanwhile (a lone Escape too) are delivered between ticks, the frame of
// the finished work is drawn, and a quit ends the loop with the work
// unfinished.
TEST(RunLoop, TicksWhileTheModelWorksAndKeysStillCome) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = 40;
  ws.ws_row = 10;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  std::mutex mu;
  std::string out;
  std::thread reader([&] {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu);
      out.append(buf, static_cast<size_t>(n));
    }
  });
  auto shown = [&](const std::string& part) {
    return testing::WaitFor(
        [&] {
          std::lock_guard lock(mu);
          return out.find(part) != std::string::npos;
        },
        5s);
  };
  {
    Worker m(20000);
    std::thread loop([&] {
      LoopOptions o;
      o.inputFd = slave;
      o.outputFd = slave;
      (void)RunLoop(m, o);
    });
    ASSERT_EQ(::write(master, "w", 1), 1);
    ASSERT_TRUE(testing::WaitFor([&] { return m.ticks > 0; }, 5s));
    ASSERT_EQ(::write(master, "x", 1), 1);
    ASSERT_EQ(::write(master, "\x1b", 1), 1);
    EXPECT_TRUE(shown("left 0 keys 3")) << out;
    EXPECT_GE(m.ticks, 20000);
    // Work that never ends: a lone Escape is still told from a sequence
    // after its timeout, and "q" ends the loop at once.
    m.size = INT64_MAX;
    ASSERT_EQ(::write(master, "w", 1), 1);
    ASSERT_TRUE(testing::WaitFor([&] { return m.left > 0 && m.left < INT64_MAX - 10; }, 5s));
    ASSERT_EQ(::write(master, "\x1b", 1), 1);
    EXPECT_TRUE(testing::WaitFor([&] { return m.keyCount == 5; }, 5s));
    ASSERT_EQ(::write(master, "q", 1), 1);
    loop.join();
    EXPECT_EQ(m.keys, (std::vector<std::string>{"w", "x", "esc", "w", "esc", "q"}));
    EXPECT_GT(m.left, 0);
  }
  ::close(slave);
  reader.join();
  ::close(master);
}

TEST(RunLoop, FailsWithoutATerminal) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Recorder m;
  LoopOptions o;
  o.inputFd = p[0];
  o.outputFd = p[1];
  auto st = RunLoop(m, o);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "error entering raw mode: inappropriate ioctl for device");
}

}  // namespace
}  // namespace vup::term
