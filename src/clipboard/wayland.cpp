#include "clipboard/wayland.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "os/detach.hpp"
#include "os/process.hpp"
#include "os/procinfo.hpp"

namespace vup::clipboard {
namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr std::chrono::milliseconds kWatchSettle{300};

// The offer's types, one a line; empty when they cannot be listed.
std::string listTypes(const core::Context& ctx) {
  os::Command c("wl-paste", {"--list-types"});
  c.Stdout = os::Stdio::kCapture;
  c.Stderr = os::Stdio::kCapture;
  c.Timeout = kWaylandReadTimeout;
  c.Ctx = ctx;
  if (!c.Run()) return std::string();
  return c.CapturedOut();
}

// Whether the clipboard holds no offer at all: `wl-paste --list-types`
// ends with status 1 and prints no type. A tool that hangs or cannot run
// says nothing either way (false).
bool clipboardEmpty(const core::Context& ctx) {
  os::Command c("wl-paste", {"--list-types"});
  c.Stdout = os::Stdio::kCapture;
  c.Stderr = os::Stdio::kNull;
  c.Timeout = kWaylandReadTimeout;
  c.Ctx = ctx;
  (void)c.Run();
  return c.ExitStatus() == 1 && c.CapturedOut().empty();
}

// The clipboard as `wl-paste args` prints it; empty when the tool fails,
// hangs, is cancelled or (with a `maxBytes` above 0) prints more than that:
// such a tool is killed as soon as it passes the limit.
std::string readClipboard(const std::vector<std::string>& args, const core::Context* ctx = nullptr,
                          size_t maxBytes = 0, bool* tooLong = nullptr) {
  os::Command c("wl-paste", args);
  c.Stdout = os::Stdio::kCapture;
  c.Stderr = os::Stdio::kCapture;
  c.Timeout = kWaylandReadTimeout;
  c.MaxOutput = maxBytes;
  if (ctx != nullptr) c.Ctx = *ctx;
  if (!c.Run()) {
    if (tooLong != nullptr) *tooLong = c.OutputOverLimit();
    return std::string();
  }
  return c.CapturedOut();
}

// The first line of a tool's own message, shown without control
// characters and bounded.
std::string firstMessage(const std::string& err) {
  std::string line = err.substr(0, std::min(err.find('\n'), size_t{400}));
  for (char& c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// The run's error, followed by the tool's own message when there is one.
Error withMessage(const Error& e, const std::string& err) {
  const std::string m = firstMessage(err);
  return m.empty() ? e : Error(e.Text() + ": " + m);
}

constexpr const char* kPackageHint = " (install the Debian package wl-clipboard)";

}  // namespace

bool IsWatchSignalCall(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != kWatchSignalArg) return false;
  const char* token = std::getenv(kWatchSignalEnv);
  // A token as NewWatchToken makes them, not a word a user might set.
  return token != nullptr && std::string_view(token).size() >= 16 && std::string_view(token) == argv[2];
}

void RunWatchSignal() {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  const std::string line = WatchSignalLine(std::getenv("CLIPBOARD_STATE"));
  (void)!::write(1, line.data(), line.size());
  ::_exit(0);
}

std::string NewWatchToken() {
  unsigned char bytes[16] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    // No randomness to be had: still unlike anything a user would set.
    const uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (size_t i = 0; i < sizeof bytes; ++i)
      bytes[i] ^= static_cast<unsigned char>((t >> (i % 8 * 8)) + i + ::getpid());
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::string WatchSignalLine(const char* clipboardState) {
  std::string state = clipboardState != nullptr ? clipboardState : "";
  // One line, whatever the variable holds.
  for (char& c : state) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return (state.empty() ? "x" : state) + "\n";
}

bool WatchLineIsSensitive(std::string_view line) { return line == "sensitive"; }

std::optional<std::string> PickTextType(std::string_view typeList) {
  std::vector<std::string_view> types;
  size_t start = 0;
  while (start < typeList.size()) {
    size_t end = typeList.find('\n', start);
    if (end == std::string_view::npos) end = typeList.size();
    std::string_view t = typeList.substr(start, end - start);
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    if (t == kPasswordHintType) return std::nullopt;
    if (!t.empty()) types.push_back(t);
    start = end + 1;
  }
  for (std::string_view want : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"}) {
    for (std::string_view t : types) {
      if (t == want) return std::string(t);
    }
  }
  for (std::string_view t : types) {
    if (t.starts_with("text/plain;charset=")) return std::string(t);
  }
  return std::nullopt;
}

Result<std::unique_ptr<WaylandClipboard>> NewWayland() {
  if (auto p = os::LookPath("wl-paste"); !p) return Fail(Error(p.error().Text() + kPackageHint));
  if (auto p = os::LookPath("wl-copy"); !p) return Fail(Error(p.error().Text() + kPackageHint));
  return std::make_unique<WaylandClipboard>();
}

Result<std::string> WaylandClipboard::Read() { return readClipboard({"--no-newline"}); }

Status WaylandClipboard::Write(const std::string& content) {
  os::Command c("wl-copy", {});
  c.Stdin = os::Stdio::kCapture;
  c.Input = content;
  c.Stderr = os::Stdio::kCapture;
  if (auto ok = c.Run(); !ok) {
    if (ok.error().Text().starts_with("exec: ")) return Fail(Error(ok.error().Text() + kPackageHint));
    return Fail(withMessage(ok.error(), c.CapturedErr()));
  }
  return {};
}

Status WaylandClipboard::Offer(const std::string& content) {
  auto c = std::make_unique<os::Command>("wl-copy", std::vector<std::string>{"--foreground"});
  c->Stdin = os::Stdio::kPipe;
  c->DieWithParent = true;
  if (auto ok = c->Start(); !ok) return ok;
  if (auto fed = c->FeedStdinPipe(content, kWaylandReadTimeout); !fed) return fed;
  // The earlier offer, if it still serves, has just lost the clipboard.
  offer_ = std::move(c);
  return {};
}

std::shared_ptr<TextStream> WaylandClipboard::Watch(const core::Context& ctx) {
  return tasks_.Start(ctx, [options = watchOptions_](const core::Context& ctx, TextStream& out) {
    std::vector<std::string> args = {"--watch"};
    const std::string token = NewWatchToken();
    if (!options.signalProgram.empty()) {
      args.insert(args.end(), {options.signalProgram, kWatchSignalArg, token});
    } else {
      args.insert(args.end(), {"wc", "-c"});
    }
    os::Command watcher("wl-paste", args);
    watcher.Env = os::EnvironWith(kWatchSignalEnv, token);
    watcher.Stdout = os::Stdio::kPipe;
    // Its own messages (it cannot reach the compositor, say) tell why a
    // watch ended; a few lines at most.
    watcher.Stderr = os::Stdio::kCapture;
    watcher.DieWithParent = true;
    watcher.Ctx = ctx;
    auto ended = [&](const std::string& why) {
      if (options.onEnded) options.onEnded(why);
    };
    if (auto started = watcher.Start(); !started) return ended(started.error().Text());
    std::string buf;
    bool cancelled = false;
    // The watch counts as running once the watcher has signalled a change
    // or has stayed up for kWatchSettle: one that cannot bind to the
    // compositor's clipboard ends at once. (It signals at its start only
    // when the clipboard holds something.)
    bool watching = false;
    const auto settleEnd = std::chrono::steady_clock::now() + kWatchSettle;
    auto nowWatching = [&] {
      if (!watching && options.onWatching) options.onWatching();
      watching = true;
    };
    char chunk[4096];
    // For reportEmptied: the offer holds the text last handed over; and
    // whether the watcher names the clipboard's state (wl-clipboard 2.2 and
    // later: it then also signals an emptied clipboard, which 2.1 does not,
    // so there the clipboard is asked once a second while that text is held).
    bool heldReported = false;
    bool statesKnown = false;
    const auto emptied = [&] {
      heldReported = false;
      return out.Send(std::string(), ctx);
    };
    while (!cancelled) {
      size_t nl = buf.find('\n');
      if (nl == std::string::npos) {
        if (buf.size() >= kMaxLine) break;  // an over-long line ends the reading
        if (watching && options.reportEmptied && heldReported && !statesKnown) {
          pollfd pf{watcher.StdoutPipe(), POLLIN, 0};
          const int r = ::poll(&pf, 1, 1000);
          if (r < 0 && errno == EINTR) continue;
          if (r == 0) {
            if (clipboardEmpty(ctx) && !emptied()) {
              cancelled = ctx.Cancelled();
              if (cancelled) watcher.Signal(SIGKILL);
            }
            continue;
          }
        }
        if (!watching) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                settleEnd - std::chrono::steady_clock::now())
                                .count();
          pollfd pf{watcher.StdoutPipe(), POLLIN, 0};
          const int r = ::poll(&pf, 1, static_cast<int>(std::max<long long>(left, 0)));
          if (r < 0 && errno == EINTR) continue;
          if (r == 0) nowWatching();
        }
        ssize_t n = ::read(watcher.StdoutPipe(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (buf.empty()) break;
          nl = buf.size();  // a last line without a line feed counts
          buf.push_back('\n');
        } else {
          buf.append(chunk, static_cast<size_t>(n));
          continue;
        }
      }
      if (nl + 1 > kMaxLine) break;
      nowWatching();
      std::string_view line(buf.data(), nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const bool sensitive = WatchLineIsSensitive(line);
      const bool nil = line == "nil", clear = line == "clear";
      if (sensitive || nil || clear || line == "data") statesKnown = true;
      buf.erase(0, nl + 1);
      if (ctx.Cancelled()) {
        watcher.Signal(SIGKILL);
        cancelled = true;
        break;
      }
      const bool wasHeld = heldReported;
      heldReported = false;
      if (nil && wasHeld && options.reportEmptied) {
        if (!emptied()) {
          cancelled = ctx.Cancelled();
          if (cancelled) watcher.Signal(SIGKILL);
        }
        continue;
      }
      if (sensitive || nil || clear) continue;
      const auto type = PickTextType(listTypes(ctx));
      if (!type) continue;
      // A text over the limit is not read whole: the read is cut off there
      // and gives nothing.
      bool tooLong = false;
      std::string text = readClipboard({"--no-newline", "--type", *type}, &ctx, options.maxText, &tooLong);
      if (tooLong && options.onTooLong) options.onTooLong();
      if (text.empty()) continue;
      heldReported = true;
      if (!out.Send(std::move(text), ctx)) {
        cancelled = ctx.Cancelled();
        if (cancelled) watcher.Signal(SIGKILL);
      }
    }
    if (cancelled || ctx.Cancelled()) return;
    auto done = watcher.Wait();
    if (ctx.Cancelled()) return;
    ended(done ? firstMessage(watcher.CapturedErr())
               : withMessage(done.error(), watcher.CapturedErr()).Text());
  });
}

}  // namespace vup::clipboard
