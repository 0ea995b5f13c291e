#include "service/monitor.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "core/stream.hpp"
#include "database/codec.hpp"
#include "os/output.hpp"
#include "os/signals.hpp"
#include "text/text.hpp"

namespace vup::service {

namespace {

constexpr size_t kPreviewBytes = 50;

std::string formatPause(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// What ended, in the words of the backend in use.
std::string watchName(clipboard::DisplayServer server) {
  return server == clipboard::DisplayServerWayland ? "wl-paste --watch" : "the X11 clipboard watch";
}

Error watchFailed(clipboard::DisplayServer server, int restarts) {
  std::string text = "clipboard watch failed: " + watchName(server) + " ended " +
                     std::to_string(restarts + 1) + " times in a row shortly after it started";
  if (server == clipboard::DisplayServerWayland) {
    text += " (the compositor may lack the data-control protocol that wl-paste --watch needs)";
  } else {
    text += " (the X server may have gone away)";
  }
  return Error(text);
}

}  // namespace

Monitor::Monitor(const config::Config& cfg, database::Database& db,
                 std::unique_ptr<clipboard::Clipboard> clipboard, clipboard::DisplayServer server,
                 RestartPolicy restart)
    : cfg_(cfg), db_(db), clipboard_(std::move(clipboard)), server_(server), restart_(restart) {}

Result<std::unique_ptr<Monitor>> NewMonitor(const config::Config& cfg, database::Database& db,
                                            const ClipboardFactory& newClipboard) {
  auto cb = newClipboard();
  if (!cb) return Fail(Wrap("failed to initialize clipboard", cb.error()));
  return std::make_unique<Monitor>(cfg, db, std::move(*cb), clipboard::Detect());
}

Status Monitor::Run() {
  core::Context ctx;
  struct CancelOnReturn {
    const core::Context& ctx;
    ~CancelOnReturn() { ctx.Cancel(); }
  } cancelOnReturn{ctx};

  auto signals = os::SignalStream::Notify({SIGTERM, SIGINT});
  if (!signals) return Fail(signals.error());

  // Receives one signal and cancels; the shutdown is announced once the
  // watch has ended, after the last change it reported. When Run returns for
  // another reason, the thread's stop request ends the wait.
  std::atomic<bool> signalled{false};
  std::jthread signalTask([ctx, sig = *signals, &signalled](std::stop_token stop) {
    if (sig->Receive(stop)) {
      signalled = true;
      ctx.Cancel();
    }
  });
  auto shutDown = [&] {
    if (signalled) sayOut("\nShutting down...\n");
    return Status{};
  };

  sayOut("Clipboard monitor started. Press Ctrl+C to stop.\n");

  clipboard::WatchOptions options;
  options.maxText = maxStorableText();
  if (onReady_) {
    auto once = std::make_shared<std::once_flag>();
    options.onWatching = [once, onReady = onReady_] { std::call_once(*once, onReady); };
  }
  clipboard_->SetWatchOptions(std::move(options));

  using Clock = std::chrono::steady_clock;
  int quickRestarts = 0;
  std::chrono::milliseconds pause = restart_.firstPause;
  while (true) {
    const auto started = Clock::now();
    auto changes = clipboard_->Watch(ctx);
    std::string text;
    core::Got got;
    while ((got = changes->Receive(ctx, text)) == core::Got::kValue) {
      if (auto ok = handleChange(text); !ok) {
        sayErr("Error handling clipboard change: " + ok.error().Text() + "\n");
      }
    }
    if (got == core::Got::kCancelled || ctx.Cancelled()) {
      // The process may end as soon as Run returns, and a display library
      // torn down by the exit under a thread still closing its connection
      // crashes: the watch closes its stream only after letting go of the
      // display server, so its end is waited for here.
      while (changes->Receive()) {
      }
      return shutDown();
    }

    // The watch ended by itself.
    if (Clock::now() - started >= restart_.healthy) {
      quickRestarts = 0;
      pause = restart_.firstPause;
    }
    if (quickRestarts >= restart_.maxQuickRestarts) return Fail(watchFailed(server_, quickRestarts));
    ++quickRestarts;
    sayErr("Clipboard watch ended: " + watchName(server_) + " stopped; restarting it in " +
           formatPause(pause) + "\n");
    if (ctx.WaitFor(pause)) return shutDown();
    pause = std::min(pause * 2, restart_.maxPause);
  }
}

size_t Monitor::maxStorableText() const {
  // The text alone, without the line's other fields, already fills the line.
  size_t limit = database::kMaxLineBytes;
  if (cfg_.MaxEntrySize > 0 && static_cast<uint64_t>(cfg_.MaxEntrySize) < limit) {
    limit = static_cast<size_t>(cfg_.MaxEntrySize);
  }
  return limit;
}

Status Monitor::handleChange(const std::string& content) {
  if (content.empty()) return {};
  if (paused_ && paused_()) return {};
  if (cfg_.MaxEntrySize > 0 && static_cast<int64_t>(content.size()) > cfg_.MaxEntrySize) return {};

  // The duplicate test runs in the store, under its lock, against the newest
  // entry of the file as it is now: another process may have added or
  // deleted entries since this one last looked.
  database::AddOptions options;
  options.dedupeAll = cfg_.Dedupe == "all";
  options.maxEntries = cfg_.MaxEntries > 0 ? static_cast<size_t>(cfg_.MaxEntries) : 0;
  if (newSyncIdentity_) options.sync = newSyncIdentity_();
  auto added = db_.AddIfNew(content, options);
  if (!added) return Fail(added.error());
  const database::EntryRef& entry = *added;
  if (!entry) return {};
  if (syncRecorded_) syncRecorded_(*entry);

  sayOut("Added [" + entry->ID + "]: " + addedPreview(content) + "\n");
  return {};
}

std::string addedPreview(std::string_view content) {
  return text::ShowControls(replaceNewlines(text::PreviewHead(content, kPreviewBytes)));
}

std::string replaceNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n')
      out.push_back(' ');
    else if (c != '\r')
      out.push_back(c);
  }
  return out;
}

}  // namespace vup::service
