#include "term/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "os/output.hpp"
#include "term/keys.hpp"
#include "term/style.hpp"

namespace vup::term {

const Error ErrProgramInterrupted("program was interrupted");

namespace {

constexpr const char* kHideCursor = "\x1b[?25l";
constexpr const char* kShowCursor = "\x1b[?25h";
constexpr const char* kPasteOn = "\x1b[?2004h";
constexpr const char* kPasteOff = "\x1b[?2004l";

// The write end of the self-pipe, for the signal handlers.
volatile sig_atomic_t gSignalFd = -1;

// What a signal that ends the process must undo first, kept where its
// handler can reach it: the input terminal's saved mode (while raw mode is
// on) and the output whose cursor and paste modes were changed.
struct Restore {
  volatile sig_atomic_t rawIn = -1;     // the input terminal while it is raw
  volatile sig_atomic_t modesOut = -1;  // the output while the cursor is hidden
  termios saved{};
};
Restore gRestore;

constexpr const char kUndoScreenModes[] = "\r\x1b[2K\x1b[?2004l\x1b[?25h";

// Signals whose default action ends the process, other than SIGINT and
// SIGTERM, which end the loop itself. Only async-signal-safe calls below.
extern "C" void onFatalSignal(int sig) {
  const int out = gRestore.modesOut;
  if (out >= 0) {
    [[maybe_unused]] ssize_t r = ::write(out, kUndoScreenModes, sizeof kUndoScreenModes - 1);
  }
  const int in = gRestore.rawIn;
  if (in >= 0) ::tcsetattr(in, TCSANOW, &gRestore.saved);
  // Then end as the signal would have ended the process without the loop.
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

std::vector<int> fatalSignals() {
  std::vector<int> sigs = {SIGHUP,  SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,  SIGVTALRM,
                           SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,  SIGSYS,   SIGTRAP,
                           SIGABRT, SIGBUS,  SIGFPE,  SIGILL,  SIGSEGV, SIGSTKFLT};
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigs.push_back(s);
  return sigs;
}

void onSignal(int sig) {
  int saved = errno;
  int fd = gSignalFd;
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t r = ::write(fd, &b, 1);
  }
  errno = saved;
}

// Everything the loop changed, undone in the destructor: on every way out.
class TerminalGuard {
 public:
  ~TerminalGuard() {
    if (rawSet_) {
      gRestore.rawIn = -1;
      while (::tcsetattr(in_, TCSANOW, &saved_) < 0 && errno == EINTR) {
      }
    }
    for (size_t i = 0; i < kSignals.size(); ++i) {
      if (handlersSet_[i]) ::sigaction(kSignals[i], &oldActions_[i], nullptr);
    }
    for (auto& [sig, old] : fatalActions_) ::sigaction(sig, &old, nullptr);
    gSignalFd = -1;
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
    if (ownIn_ && in_ >= 0) ::close(in_);
  }

  Status OpenInput(int given) {
    if (given >= 0) {
      in_ = given;
      return {};
    }
    if (::isatty(STDIN_FILENO) == 1) {
      in_ = STDIN_FILENO;
      return {};
    }
    in_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (in_ < 0) return Fail(Wrap("could not open a new TTY", ErrnoError("open /dev/tty", errno)));
    ownIn_ = true;
    return {};
  }

  Status CatchSignals() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) < 0) return Fail(ErrnoError("pipe", errno));
    gSignalFd = pipe_[1];
    for (size_t i = 0; i < kSignals.size(); ++i) {
      if (kSignals[i] == SIGTSTP) {
        // A stop that is ignored (or handled by someone else) stays so.
        struct sigaction old {};
        if (::sigaction(SIGTSTP, nullptr, &old) < 0 || old.sa_handler != SIG_DFL ||
            (old.sa_flags & SA_SIGINFO))
          continue;
      }
      if (::sigaction(kSignals[i], &catching(), &oldActions_[i]) < 0)
        return Fail(ErrnoError("sigaction", errno));
      handlersSet_[i] = true;
    }
    // Every other signal that would end the process restores the terminal
    // first. One that is ignored, or handled by someone else, is left so.
    for (int sig : fatalSignals()) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) < 0 || old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO))
        continue;
      struct sigaction sa {};
      sa.sa_handler = onFatalSignal;
      sigfillset(&sa.sa_mask);
      if (::sigaction(sig, &sa, nullptr) < 0) continue;
      fatalActions_.emplace_back(sig, old);
    }
    return {};
  }

  Status EnterRaw() {
    if (::tcgetattr(in_, &saved_) < 0) return Fail(Wrap("error entering raw mode", ErrnoError(errno)));
    termios raw = saved_;
    raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~OPOST;
    raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    gRestore.saved = saved_;
    raw_ = raw;
    return setRaw();
  }

  // The saved mode back, as at the end, before the process stops.
  void LeaveRaw() {
    if (!rawSet_) return;
    gRestore.rawIn = -1;
    rawSet_ = false;
    while (::tcsetattr(in_, TCSANOW, &saved_) < 0 && errno == EINTR) {
    }
  }

  // Raw mode again after a stop. True when the terminal was in another mode
  // meanwhile (a shell took it over while the process was stopped).
  bool ReenterRaw() {
    termios now{};
    const bool changed = ::tcgetattr(in_, &now) < 0 || (now.c_lflag & (ICANON | ECHO)) != 0 ||
                         (now.c_iflag & ICRNL) != 0 || (now.c_oflag & OPOST) != 0;
    (void)setRaw();
    return changed;
  }

  // Stops the process as SIGTSTP's default action would, and returns once
  // it is continued; the loop's handler is back by then.
  void StopProcess() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGTSTP, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(SIGTSTP);
    ::sigaction(SIGTSTP, &catching(), nullptr);
  }

  int in() const { return in_; }
  int signalFd() const { return pipe_[0]; }

 private:
  static const struct sigaction& catching() {
    static const struct sigaction sa = [] {
      struct sigaction a {};
      a.sa_handler = onSignal;
      sigemptyset(&a.sa_mask);
      a.sa_flags = SA_RESTART;
      return a;
    }();
    return sa;
  }

  Status setRaw() {
    std::atomic_signal_fence(std::memory_order_seq_cst);  // saved before it is announced
    gRestore.rawIn = in_;
    int r;
    while ((r = ::tcsetattr(in_, TCSANOW, &raw_)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
      gRestore.rawIn = -1;
      return Fail(Wrap("error entering raw mode", ErrnoError(errno)));
    }
    rawSet_ = true;
    return {};
  }

  // SIGTSTP last: it is caught only when its action is the default one.
  static constexpr std::array<int, 5> kSignals = {SIGWINCH, SIGTERM, SIGINT, SIGCONT, SIGTSTP};
  int in_ = -1;
  bool ownIn_ = false;
  int pipe_[2] = {-1, -1};
  std::array<struct sigaction, 5> oldActions_{};
  std::array<bool, 5> handlersSet_{};
  termios raw_{};
  std::vector<std::pair<int, struct sigaction>> fatalActions_;
  termios saved_{};
  bool rawSet_ = false;
};

// Shows the cursor and turns bracketed paste off again; runs after the last
// frame, before the terminal mode is restored.
class ScreenModes {
 public:
  explicit ScreenModes(int fd) : fd_(fd) { On(); }
  ~ScreenModes() { Off(); }
  // Both undone while the process is stopped, and done again after.
  void Off() {
    if (!on_) return;
    on_ = false;
    gRestore.modesOut = -1;
    say(fd_, std::string(kPasteOff) + kShowCursor);
  }
  void On() {
    if (on_) return;
    on_ = true;
    gRestore.modesOut = fd_;
    say(fd_, std::string(kHideCursor) + kPasteOn);
  }

 private:
  int fd_;
  bool on_ = false;
};

bool windowSize(int fd, WindowSizeMsg& out) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) < 0) return false;
  out.width = ws.ws_col;
  out.height = ws.ws_row;
  return true;
}

// The size the view may take: below the cursor, one row less (the
// cursor's own).
bool viewSize(int fd, bool below, WindowSizeMsg& out) {
  if (!windowSize(fd, out)) return false;
  if (below) out.height = std::max<int64_t>(out.height - 1, 1);
  return true;
}

}  // namespace

std::string InlineRenderer::belowFrame(const std::vector<std::string_view>& lines, size_t first) {
  std::string out;
  if (!anchored_) {
    out +=
        "\x1b"
        "7";  // the cursor's place, where every frame starts from
    anchored_ = true;
    reserved_ = 0;
  }
  const int need = static_cast<int>(lines.size() - first);
  if (need > reserved_) {
    // Rows free under the cursor's row: index (ESC D) down, which scrolls
    // at the screen's bottom and keeps the column, back up, and save the
    // place again, where the scroll moved it.
    out +=
        "\x1b"
        "8";
    for (int i = 0; i < need; ++i)
      out +=
          "\x1b"
          "D";
    out += "\x1b[" + std::to_string(need) +
           "A\x1b"
           "7";
    reserved_ = need;
  }
  out +=
      "\x1b"
      "8\r\n\x1b[J";
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += "\r\n";
    out += width_ > 0 ? CutToWidth(lines[i], width_) : std::string(lines[i]);
  }
  linesDrawn_ = need;
  return out;
}

std::string InlineRenderer::Frame(const std::string& view) {
  const std::vector<std::string_view> lines = SplitLines(view);
  size_t first = 0;
  if (height_ > 0 && lines.size() > static_cast<size_t>(height_)) first = lines.size() - height_;
  if (below_) return belowFrame(lines, first);

  // Back to the first column of the previous frame's first line, and clear
  // from there down; the new frame is then written in one piece.
  std::string out = "\r";
  if (linesDrawn_ > 1) out += "\x1b[" + std::to_string(linesDrawn_ - 1) + "A";
  out += "\x1b[J";
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += "\r\n";
    if (width_ > 0) {
      out += CutToWidth(lines[i], width_);
    } else {
      out += lines[i];
    }
  }
  linesDrawn_ = static_cast<int>(lines.size() - first);
  return out;
}

void InlineRenderer::Render(const std::string& view) { say(fd_, Frame(view)); }

std::string InlineRenderer::Clear() {
  if (below_) {
    if (!anchored_) return "";
    anchored_ = false;
    linesDrawn_ = 0;
    return "\x1b"
           "8\r\n\x1b[J\x1b"
           "8";
  }
  std::string out = "\r";
  if (linesDrawn_ > 1) out += "\x1b[" + std::to_string(linesDrawn_ - 1) + "A";
  out += "\x1b[J";
  linesDrawn_ = 0;
  return out;
}

void InlineRenderer::Finish() {
  if (!below_) say(fd_, "\r\x1b[2K");
}

Status RunLoop(LoopModel& model, const LoopOptions& opts) {
  TerminalGuard guard;
  if (auto st = guard.OpenInput(opts.inputFd); !st) return st;
  if (auto st = guard.CatchSignals(); !st) return st;
  if (auto st = guard.EnterRaw(); !st) return st;

  int outFd = opts.outputFd;
  bool outIsTerminal = ::isatty(outFd) == 1;
  InlineRenderer renderer(outFd);
  renderer.SetBelowCursor(opts.belowCursor);
  ScreenModes modes(outFd);
  KeyDecoder decoder;
  Status result;

  // Delivers one message and redraws; true when the model asked to quit.
  // `work`: the model has asked for ticks.
  bool work = false;
  auto pendingSince = std::chrono::steady_clock::now();  // when the decoder began to wait for more
  auto lastFrame = std::chrono::steady_clock::now();
  auto deliver = [&](const Msg& msg) {
    Cmd cmd = model.Update(msg);
    const bool tick = std::holds_alternative<TickMsg>(msg);
    work = cmd == Cmd::Work;
    const auto now = std::chrono::steady_clock::now();
    if (!tick || !work || now - lastFrame >= kTickFrameGap) {
      renderer.Render(model.View());
      lastFrame = now;
    }
    return cmd == Cmd::Quit;
  };
  auto sendSize = [&]() {
    WindowSizeMsg ws;
    if (!outIsTerminal || !viewSize(outFd, opts.belowCursor, ws)) return false;
    renderer.SetSize(static_cast<int>(ws.width), static_cast<int>(ws.height));
    return deliver(ws);
  };

  // Raw mode, the cursor and paste modes and the whole frame again after a
  // stop: a new frame when the old one was taken off the screen or when the
  // terminal was found in another mode (a shell printed below the list),
  // else in place of the old one. True when the model asked to quit.
  auto resume = [&](bool cleared) {
    const bool changed = guard.ReenterRaw();
    modes.On();
    if (cleared || changed) renderer.Forget();
    if (WindowSizeMsg ws; outIsTerminal && viewSize(outFd, opts.belowCursor, ws)) {
      renderer.SetSize(static_cast<int>(ws.width), static_cast<int>(ws.height));
      const Cmd cmd = model.Update(ws);
      if (cmd == Cmd::Quit) return true;
      if (cmd == Cmd::Work) work = true;
    }
    renderer.Render(model.View());
    return false;
  };

  // The first frame is cut at the terminal's width too: a line drawn wider
  // would wrap, and the wrapped rows would stay above the next frame.
  if (WindowSizeMsg ws; outIsTerminal && viewSize(outFd, opts.belowCursor, ws)) {
    renderer.SetSize(static_cast<int>(ws.width), static_cast<int>(ws.height));
  }
  const Cmd first = model.Init();
  bool done = first == Cmd::Quit;
  work = first == Cmd::Work;
  renderer.Render(model.View());
  if (!done) done = sendSize();
  if (first == Cmd::Work) work = true;  // Init's tick comes after the size

  while (!done) {
    pollfd fds[2] = {{guard.in(), POLLIN, 0}, {guard.signalFd(), POLLIN, 0}};
    int timeout = decoder.Pending() ? static_cast<int>(opts.escapeTimeout.count()) : -1;
    if (work) timeout = 0;
    int pr = ::poll(fds, 2, timeout);
    if (pr < 0) {
      if (errno == EINTR) continue;
      result = Fail(ErrnoError("poll", errno));
      break;
    }
    if (fds[1].revents & POLLIN) {
      unsigned char sigs[64];
      ssize_t n = ::read(guard.signalFd(), sigs, sizeof sigs);
      for (ssize_t i = 0; i < n && !done; ++i) {
        if (sigs[i] == SIGINT) {
          result = Fail(ErrProgramInterrupted);
          done = true;
        } else if (sigs[i] == SIGTERM) {
          done = true;
        } else if (sigs[i] == SIGWINCH) {
          done = sendSize();
        } else if (sigs[i] == SIGTSTP) {
          // The terminal as it was and the list off the screen, then the
          // stop. Once continued (or at once, where the kernel does not stop
          // an orphaned process group) all is done again, in a new frame:
          // a shell may have printed where the list was.
          say(outFd, renderer.Clear());
          modes.Off();
          guard.LeaveRaw();
          guard.StopProcess();
          done = resume(true);
        } else if (sigs[i] == SIGCONT) {
          // Also after a SIGSTOP, which cannot be caught: whoever had the
          // terminal meanwhile may have changed its mode and its screen.
          done = resume(false);
        }
      }
      if (done) break;
    }
    std::vector<std::string> keys;
    if (pr == 0 && work &&
        !(decoder.Pending() && std::chrono::steady_clock::now() - pendingSince >= opts.escapeTimeout)) {
      // No input waits: a slice of the model's work. (A lone Escape waits
      // for the rest of its sequence no longer than without work.)
      if (deliver(TickMsg{})) break;
      continue;
    }
    if (pr == 0) {
      keys = decoder.Flush();
    } else if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::read(guard.in(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        result = Fail(n == 0 ? Error("error reading input: EOF") : ErrnoError("error reading input", errno));
        break;
      }
      const bool wasPending = decoder.Pending();
      keys = decoder.Feed(std::string_view(buf, static_cast<size_t>(n)));
      if (decoder.Pending() && (!wasPending || !keys.empty()))
        pendingSince = std::chrono::steady_clock::now();
    }
    // Each key is a message of its own; the view is drawn once they are all
    // handled.
    for (auto& k : keys) {
      const Cmd cmd = model.Update(KeyMsg{std::move(k)});
      work = cmd == Cmd::Work;  // the last key's answer may ask for ticks
      if (cmd == Cmd::Quit) {
        done = true;
        break;
      }
    }
    if (!keys.empty() && !done) {
      renderer.Render(model.View());
      lastFrame = std::chrono::steady_clock::now();
    }
  }

  if (opts.belowCursor) {
    say(outFd, renderer.Clear());
  } else {
    renderer.Render(opts.eraseOnEnd ? std::string() : model.View());
    renderer.Finish();
  }
  return result;
}

}  // namespace vup::term
