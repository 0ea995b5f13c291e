#include "clipboard/wayland.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <thread>

#include "platform/process.hpp"

namespace vup::clipboard {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

// True when the current offer carries the password hint.
bool offerIsSecret() {
  platform::Command c("wl-paste", {"--list-types"});
  c.Stdout = platform::Stdio::kCapture;
  c.Stderr = platform::Stdio::kCapture;
  c.Timeout = kWaylandReadTimeout;
  if (!c.Run()) return false;
  const std::string& types = c.CapturedOut();
  size_t start = 0;
  while (start < types.size()) {
    size_t end = types.find('\n', start);
    if (end == std::string::npos) end = types.size();
    if (types.compare(start, end - start, kPasswordHintType) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string readClipboard() {
  platform::Command c("wl-paste", {"--no-newline"});
  c.Stdout = platform::Stdio::kCapture;
  c.Stderr = platform::Stdio::kCapture;
  c.Timeout = kWaylandReadTimeout;
  if (!c.Run()) return std::string();
  return c.CapturedOut();
}

}  // namespace

Result<std::unique_ptr<WaylandClipboard>> NewWayland() {
  if (auto p = platform::LookPath("wl-paste"); !p) return Fail(p.error());
  if (auto p = platform::LookPath("wl-copy"); !p) return Fail(p.error());
  return std::make_unique<WaylandClipboard>();
}

Result<std::string> WaylandClipboard::Read() { return readClipboard(); }

Status WaylandClipboard::Write(const std::string& content) {
  platform::Command c("wl-copy", {});
  c.Stdin = platform::Stdio::kCapture;
  c.Input = content;
  return c.Run();
}

std::shared_ptr<TextStream> WaylandClipboard::Watch(const platform::Context& ctx) {
  auto out = std::make_shared<TextStream>();
  std::thread([out, ctx] {
    platform::Command watcher("wl-paste", {"--watch", "echo", "x"});
    watcher.Stdout = platform::Stdio::kPipe;
    watcher.Ctx = ctx;
    if (!watcher.Start()) {
      out->Close();
      return;
    }
    std::string buf;
    bool cancelled = false;
    char chunk[4096];
    while (!cancelled) {
      size_t nl = buf.find('\n');
      if (nl == std::string::npos) {
        if (buf.size() >= kMaxLine) break;  // an over-long line ends the reading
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
      buf.erase(0, nl + 1);
      if (ctx.Cancelled()) {
        watcher.Signal(SIGKILL);
        cancelled = true;
        break;
      }
      if (offerIsSecret()) continue;
      std::string text = readClipboard();
      if (text.empty()) continue;
      if (!out->Send(std::move(text), ctx)) {
        cancelled = ctx.Cancelled();
        if (cancelled) watcher.Signal(SIGKILL);
      }
    }
    if (!cancelled) (void)watcher.Wait();
    out->Close();
  }).detach();
  return out;
}

}  // namespace vup::clipboard
