#include "service/monitor.hpp"

#include <signal.h>

#include <thread>

#include "platform/output.hpp"
#include "platform/signals.hpp"
#include "platform/stream.hpp"

namespace vup::service {

namespace {
constexpr size_t kPreviewBytes = 50;
}

Monitor::Monitor(const config::Config& cfg, database::Database& db,
                 std::unique_ptr<clipboard::Clipboard> clipboard)
    : cfg_(cfg), db_(db), clipboard_(std::move(clipboard)) {}

Result<std::unique_ptr<Monitor>> NewMonitor(const config::Config& cfg, database::Database& db,
                                            const ClipboardFactory& newClipboard) {
  auto cb = newClipboard();
  if (!cb) return Fail(Wrap("failed to initialize clipboard", cb.error()));
  return std::make_unique<Monitor>(cfg, db, std::move(*cb));
}

Status Monitor::Run() {
  platform::Context ctx;
  struct CancelOnReturn {
    const platform::Context& ctx;
    ~CancelOnReturn() { ctx.Cancel(); }
  } cancelOnReturn{ctx};

  auto signals = platform::SignalStream::Notify({SIGTERM, SIGINT});
  if (!signals) return Fail(signals.error());

  // Receives one signal, announces the shutdown and cancels. When Run
  // returns for another reason, the thread's stop request ends the wait.
  std::jthread signalTask([ctx, sig = *signals](std::stop_token stop) {
    if (sig->Receive(stop)) {
      sayOut("\nShutting down...\n");
      ctx.Cancel();
    }
  });

  sayOut("Clipboard monitor started. Press Ctrl+C to stop.\n");

  auto changes = clipboard_->Watch(ctx);
  std::string text;
  while (true) {
    const platform::Got got = changes->Receive(ctx, text);
    if (got != platform::Got::kValue) break;
    if (auto ok = handleChange(text); !ok) {
      sayErr("Error handling clipboard change: " + ok.error().Text() + "\n");
    }
  }
  return {};
}

Status Monitor::handleChange(const std::string& content) {
  if (content.empty()) return {};
  if (cfg_.MaxEntrySize > 0 && static_cast<int64_t>(content.size()) > cfg_.MaxEntrySize) return {};

  // The duplicate test runs in the store, under its lock, against the newest
  // entry of the file as it is now: another process may have added or
  // deleted entries since this one last looked.
  auto added = db_.AddIfNew(content);
  if (!added) return Fail(added.error());
  const database::EntryRef& entry = *added;
  if (!entry) return {};

  std::string preview = content.size() > kPreviewBytes
                            ? content.substr(0, kPreviewBytes) + "..."
                            : content;
  sayOut("Added [" + entry->ID + "]: " + replaceNewlines(preview) + "\n");
  return {};
}

std::string replaceNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n') out.push_back(' ');
    else if (c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace vup::service
