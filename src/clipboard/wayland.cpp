#include "clipboard/wayland.hpp"

#include <poll.h>
#include <signal.h>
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

// The clipboard as `wl-paste args` prints it; empty when the tool fails,
// hangs, is cancelled or (with a `maxBytes` above 0) prints more than that:
// such a tool is killed as soon as it passes the limit.
std::string readClipboard(const std::vector<std::string>& args, const core::Context* ctx = nullptr,
                          size_t maxBytes = 0) {
  os::Command c("wl-paste", args);
  c.Stdout = os::Stdio::kCapture;
  c.Stderr = os::Stdio::kCapture;
  c.Timeout = kWaylandReadTimeout;
  c.MaxOutput = maxBytes;
  if (ctx != nullptr) c.Ctx = *ctx;
  if (!c.Run()) return std::string();
  return c.CapturedOut();
}

// The watch's command line after `wl-paste --watch`.
std::vector<std::string> signalProgram() {
  if (auto exe = os::ExecutablePath(); exe && ::access(exe->c_str(), X_OK) == 0) return {*exe};
  return {"wc", "-c"};
}

// The watch starts the program that is running it again as its signal
// program: vup in use, but any program linking this backend (the test
// binaries and tools among them) in development. This initialiser is the
// one place that runs in every such program, before its main and so before
// any of it can touch the clipboard's data or the user's files; it is
// linked in exactly when this backend is.
[[maybe_unused]] const bool kSignalMode = [] {
  RunWatchSignalIfAsked();
  return false;
}();

}  // namespace

void RunWatchSignalIfAsked() {
  const char* mode = std::getenv(kWatchSignalEnv);
  if (mode == nullptr || std::string_view(mode) != "1") return;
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
  if (auto p = os::LookPath("wl-paste"); !p) return Fail(p.error());
  if (auto p = os::LookPath("wl-copy"); !p) return Fail(p.error());
  return std::make_unique<WaylandClipboard>();
}

Result<std::string> WaylandClipboard::Read() { return readClipboard({"--no-newline"}); }

Status WaylandClipboard::Write(const std::string& content) {
  os::Command c("wl-copy", {});
  c.Stdin = os::Stdio::kCapture;
  c.Input = content;
  return c.Run();
}

std::shared_ptr<TextStream> WaylandClipboard::Watch(const core::Context& ctx) {
  return tasks_.Start(ctx, [options = watchOptions_](const core::Context& ctx, TextStream& out) {
    std::vector<std::string> args = {"--watch"};
    for (auto& a : signalProgram()) args.push_back(std::move(a));
    os::Command watcher("wl-paste", args);
    watcher.Env = os::EnvironWith(kWatchSignalEnv, "1");
    watcher.Stdout = os::Stdio::kPipe;
    watcher.Ctx = ctx;
    if (!watcher.Start()) return;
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
    while (!cancelled) {
      size_t nl = buf.find('\n');
      if (nl == std::string::npos) {
        if (buf.size() >= kMaxLine) break;  // an over-long line ends the reading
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
      buf.erase(0, nl + 1);
      if (ctx.Cancelled()) {
        watcher.Signal(SIGKILL);
        cancelled = true;
        break;
      }
      if (sensitive) continue;
      const auto type = PickTextType(listTypes(ctx));
      if (!type) continue;
      // A text over the limit is not read whole: the read is cut off there
      // and gives nothing.
      std::string text = readClipboard({"--no-newline", "--type", *type}, &ctx, options.maxText);
      if (text.empty()) continue;
      if (!out.Send(std::move(text), ctx)) {
        cancelled = ctx.Cancelled();
        if (cancelled) watcher.Signal(SIGKILL);
      }
    }
    if (!cancelled) (void)watcher.Wait();
  });
}

}  // namespace vup::clipboard
