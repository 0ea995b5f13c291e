// The terminal UI loop, in the model/update/view style.
//
// RunLoop owns the terminal while it runs: the input terminal in raw mode,
// the cursor hidden, bracketed paste on; all of it is restored on every way
// out (a quit, SIGTERM, SIGINT, an input failure), and also before any other
// signal whose default action ends the process (SIGHUP, SIGQUIT, SIGPIPE,
// SIGUSR1, SIGALRM, SIGSEGV, ...) ends it as that signal would: the loop's
// handler restores the terminal, then re-raises the signal with its default
// action. Signals that are ignored or handled elsewhere when the loop starts
// are left alone. SIGTSTP (when its action is the default one) takes the
// list off the screen and restores the terminal before the process stops;
// SIGCONT, also after a SIGSTOP that could not be caught, puts the terminal
// back into raw mode with the cursor hidden and bracketed paste on, and
// draws the whole frame again (a new one below whatever a shell printed
// while the process was stopped). Keys come from standard
// input when it is a terminal, otherwise from "/dev/tty", and reach the model
// as KeyMsg with the names of keys.hpp, one message per key however many
// arrive in one read; the view is drawn once they are handled. When the output is a terminal, one
// WindowSizeMsg is sent right after the start and one after every SIGWINCH.
//
// After Init and after every message the view is redrawn in place, inline in
// the normal screen buffer: each line cut at the terminal's width (known
// before the first frame is drawn), only the
// last rows drawn when the view is taller than the terminal. On an end the
// final view stays on screen except its last line, which is cleared with the
// cursor left at its start, so the caller's next output begins there.
//
// Ends: the model's Quit command or SIGTERM end it normally; SIGINT ends it
// with ErrProgramInterrupted. Thread contract: everything runs on the calling
// thread (one poll loop over the input, and a self-pipe that the signal
// handlers write to); one loop at a time per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace vup::term {

// A key, by name ("up", "enter", "q", "alt+g", "[pasted text]", ...).
struct KeyMsg {
  std::string name;
};

// The output terminal's size in columns and rows.
struct WindowSizeMsg {
  int64_t width = 0;
  int64_t height = 0;
};

// Sent while the model has work in hand (Cmd::Work) and no input waits: the
// model does a slice of it.
struct TickMsg {};

using Msg = std::variant<KeyMsg, WindowSizeMsg, TickMsg>;

// What the model asks of the loop after a message (or Init): go on, end, or
// go on and send a TickMsg as soon as no input is waiting (Init's comes after
// the first frame and the first WindowSizeMsg). Keys and signals are read
// between ticks as always; a frame after a tick is drawn when the model's
// work is done or kTickFrameGap has passed since the last frame.
enum class Cmd { None, Quit, Work };
constexpr std::chrono::milliseconds kTickFrameGap{40};

// "program was interrupted": the loop's end on SIGINT. Compare with Error::Is.
extern const Error ErrProgramInterrupted;

class LoopModel {
 public:
  virtual ~LoopModel() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
};

struct LoopOptions {
  // The terminal keys are read from; -1 picks standard input when it is a
  // terminal, else "/dev/tty". The loop does not close a given descriptor.
  int inputFd = -1;
  // Where the view is drawn.
  int outputFd = 1;
  // How long a lone Escape waits for the rest of a sequence.
  std::chrono::milliseconds escapeTimeout{50};
  // On an end, erase every line of the view instead of leaving the final
  // one on screen; the cursor is left where the first line began.
  bool eraseOnEnd = false;
  // Draw on the rows below the cursor's row, which stays as it is (a
  // shell's prompt and the line being edited): the rows a frame needs are
  // made free first (the screen scrolls when the cursor is near its
  // bottom), at most the terminal's rows less one, and the model is told
  // that height. On every end, and before a stop, the frame is erased and
  // the cursor is back where it was, row and column.
  bool belowCursor = false;
};

// Runs the loop until it ends. Fails with "could not open a new TTY: ..." or
// "error entering raw mode: ..." when it cannot start, with
// ErrProgramInterrupted on SIGINT, and with "error reading input: ..." when
// the input terminal goes away.
Status RunLoop(LoopModel& model, const LoopOptions& opts = {});

// Runs the loop over a value model M with `Cmd Init()`,
// `std::pair<M, Cmd> Update(const Msg&) &&` and `std::string View() const`,
// and returns the final model.
template <class M>
Result<M> RunProgram(M model, const LoopOptions& opts = {}) {
  struct Adapter final : LoopModel {
    explicit Adapter(M v) : m(std::move(v)) {}
    Cmd Init() override { return m.Init(); }
    Cmd Update(const Msg& msg) override {
      auto [next, cmd] = std::move(m).Update(msg);
      m = std::move(next);
      return cmd;
    }
    std::string View() override { return m.View(); }
    M m;
  };
  Adapter a(std::move(model));
  auto st = RunLoop(a, opts);
  if (!st) return Fail(st.error());
  return std::move(a.m);
}

// The inline renderer: draws frames in place of the previous one.
class InlineRenderer {
 public:
  // Draws to `fd`; `width`/`height` 0 mean unknown (no cut, no row limit).
  explicit InlineRenderer(int fd) : fd_(fd) {}
  // Frames below the cursor's row (LoopOptions::belowCursor): the cursor's
  // place is saved (DECSC) before the first frame and each frame is drawn
  // from the row after it; Clear erases the frame and puts the cursor back.
  void SetBelowCursor(bool on) { below_ = on; }
  void SetSize(int width, int height) {
    width_ = width;
    height_ = height;
  }
  // The bytes that replace the previous frame by `view`.
  std::string Frame(const std::string& view);
  void Render(const std::string& view);
  // The bytes that take the frame off the screen, the cursor left where its
  // first line began; the next frame is drawn there.
  std::string Clear();
  // Forgets the frame drawn: the next one starts at the cursor.
  void Forget() {
    linesDrawn_ = 0;
    anchored_ = false;
  }
  // Clears the last line drawn and leaves the cursor at its start (below
  // the cursor: nothing, the cursor is back in its place after Clear).
  void Finish();

 private:
  std::string belowFrame(const std::vector<std::string_view>& lines, size_t first);
  int fd_;
  bool below_ = false;
  bool anchored_ = false;  // below the cursor: its place is saved
  int reserved_ = 0;       // below the cursor: the rows made free under it
  int width_ = 0;
  int height_ = 0;
  int linesDrawn_ = 0;
};

}  // namespace vup::term
