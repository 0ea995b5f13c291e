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
#include "service/pause.hpp"
#include "text/json.hpp"
#include "text/preview.hpp"

namespace vup::service {

namespace {

std::string formatPause(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// What ended, in the words of the backend in use.
std::string watchName(clipboard::DisplayServer server) {
  return server == clipboard::DisplayServerWayland ? "wl-paste --watch" : "the X11 clipboard watch";
}

Error watchFailed(clipboard::DisplayServer server, int restarts, const std::string& why) {
  std::string text = "clipboard watch failed: " + watchName(server) + " ended " +
                     std::to_string(restarts + 1) + " times in a row shortly after it started" + why;
  if (server == clipboard::DisplayServerWayland) {
    text += " (the compositor may lack the data-control protocol that wl-paste --watch needs)";
  } else {
    text += " (the X server may have gone away)";
  }
  return Error(text);
}

// The shortest line the store writes around a value: the ID, the member
// names and the shortest time ("2024-03-07T09:05:31Z").
constexpr size_t kLineOverhead = 56;

std::string lineLimitText() {
  return "a history line is read back only below 1 MiB (" + std::to_string(database::kMaxLineBytes) +
         " bytes)";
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
  options.signalProgram = signalProgram_;
  options.reportEmptied = cfg_.KeepClipboard;
  // A read that the backend gave up at its bound: one line, as for a text
  // refused here.
  const bool byEntrySize = options.maxText != database::kMaxLineBytes;
  options.onTooLong = [limit = options.maxText, byEntrySize, state = state_] {
    if (state)
      state->Refused("text of more than " + std::to_string(limit) + " bytes, over " +
                     (byEntrySize ? std::string("maxEntrySize") : std::string("a history line's limit")));
    sayErr("Not recorded: a text of more than " + std::to_string(limit) + " bytes" +
           (byEntrySize ? ", larger than maxEntrySize (" + std::to_string(limit) + " bytes)"
                        : "; " + lineLimitText()) +
           "; the clipboard was read no further\n");
  };
  // Why the last watch ended, as its backend knows it.
  struct Ended {
    std::mutex mu;
    std::string why;
  };
  auto ended = std::make_shared<Ended>();
  options.onEnded = [ended](const std::string& why) {
    std::lock_guard lock(ended->mu);
    ended->why = why;
  };
  auto takeWhy = [ended] {
    std::lock_guard lock(ended->mu);
    std::string why = std::move(ended->why);
    ended->why.clear();
    return why.empty() ? std::string() : " (" + why + ")";
  };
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
      if (text.empty()) {
        if (cfg_.KeepClipboard) offerAgain();
        continue;
      }
      if (!held_ || text != *held_) offeredAgain_ = false;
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
    const std::string why = takeWhy();
    if (quickRestarts >= restart_.maxQuickRestarts) return Fail(watchFailed(server_, quickRestarts, why));
    ++quickRestarts;
    sayErr("Clipboard watch ended: " + watchName(server_) + " stopped" + why + "; restarting it in " +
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

void Monitor::offerAgain() {
  if (!held_ || offeredAgain_) return;
  offeredAgain_ = true;
  if (!pauseFile_.empty()) {
    auto pause = ReadPause(pauseFile_);
    if (!pause || pause->PausedAt(NowUnix())) return;
  }
  // The history as it is now: a text deleted since, or passed by a newer
  // entry, is not brought back.
  database::EntryRef newest;
  {
    std::unique_lock<std::mutex> store;
    if (storeLock_ != nullptr) store = std::unique_lock(*storeLock_);
    if (auto ok = db_.Refresh(); !ok) return;
    newest = db_.MostRecent();
  }
  if (!newest || newest->Value != *held_) return;
  if (auto ok = clipboard_->Offer(*held_); !ok) {
    sayErr("Error keeping the clipboard: " + ok.error().Text() + "\n");
    return;
  }
  sayOut("Kept on the clipboard [" + newest->ID + "]: " + text::AddedPreview(*held_) + "\n");
}

Status Monitor::handleChange(const std::string& content) {
  if (content.empty()) return {};
  held_.reset();
  const auto refuse = [&](std::string why) {
    if (state_) state_->Refused(std::move(why));
  };
  PauseState pause;
  if (!pauseFile_.empty()) {
    auto read = ReadPause(pauseFile_);
    if (!read) {
      // Not knowing whether the user paused is no reason to record.
      sayErr("Not recorded: " + read.error().Text() +
             " (a pause file that cannot be read counts as a pause)\n");
      refuse("the pause file cannot be read, which counts as a pause");
      return {};
    }
    pause = *read;
    if (pause.PausedAt(NowUnix())) {
      refuse("recording paused");
      return {};
    }
  }
  const std::string size = std::to_string(content.size());
  if (cfg_.MaxEntrySize > 0 && static_cast<int64_t>(content.size()) > cfg_.MaxEntrySize) {
    sayErr("Not recorded: a text of " + size + " bytes, larger than maxEntrySize (" +
           std::to_string(cfg_.MaxEntrySize) + " bytes)\n");
    refuse("text of " + size + " bytes, over maxEntrySize (" + std::to_string(cfg_.MaxEntrySize) + ")");
    return {};
  }
  // Characters that JSON escapes take up to six bytes each in the line.
  if (content.size() * 6 + 2 + kLineOverhead >= database::kMaxLineBytes) {
    const size_t line = text::EscapeJSONString(content).size() + kLineOverhead;
    if (line >= database::kMaxLineBytes) {
      sayErr("Not recorded: a text of " + size + " bytes, whose history line would be " +
             std::to_string(line) + " bytes; " + lineLimitText() + "\n");
      refuse("text of " + size + " bytes, too long for a history line");
      return {};
    }
  }
  if (pause.skipNext || pause.SkippedAt(NowUnix())) {
    // The mark is for a text that would be recorded: not for a repeat of
    // the newest entry. Another monitor may have taken it for this text.
    database::EntryRef newest;
    {
      std::unique_lock<std::mutex> held;
      if (storeLock_ != nullptr) held = std::unique_lock(*storeLock_);
      newest = db_.MostRecent();
    }
    if (!newest || newest->Value != content) {
      auto taken = TakeSkipNext(pauseFile_, content, NowUnix());
      if (!taken) {
        sayErr("Not recorded: " + taken.error().Text() + " (the text was to be skipped)\n");
        return {};
      }
      if (*taken) {
        if (pause.skipNext) sayErr("Skipped one text (vup service pause --next)\n");
        refuse("skipped once (vup service pause --next)");
        return {};
      }
    }
  }

  // The duplicate test runs in the store, under its lock, against the newest
  // entry of the file as it is now: another process may have added or
  // deleted entries since this one last looked.
  database::AddOptions options;
  options.dedupeAll = cfg_.Dedupe == "all";
  options.maxEntries = cfg_.MaxEntries > 0 ? static_cast<size_t>(cfg_.MaxEntries) : 0;
  options.maxAge = cfg_.MaxAge;
  if (newSyncIdentity_) options.sync = newSyncIdentity_();
  std::unique_lock<std::mutex> held;
  if (storeLock_ != nullptr) held = std::unique_lock(*storeLock_);
  auto added = db_.AddIfNew(content, options);
  if (held.owns_lock()) held.unlock();
  if (!added) {
    refuse(added.error().Text());
    return Fail(added.error());
  }
  const database::EntryRef& entry = *added;
  held_ = content;
  if (!entry) return {};
  if (state_) state_->Recorded();
  if (syncRecorded_) syncRecorded_(*entry);

  sayOut("Added [" + entry->ID + "]: " + text::AddedPreview(content) + "\n");
  return {};
}

}  // namespace vup::service
