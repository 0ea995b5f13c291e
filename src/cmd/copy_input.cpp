// `vup --copy -`: standard input onto the clipboard and into the history in
// one step, recorded as the monitor records a copy.
#include <unistd.h>

#include "clipboard/clipboard.hpp"
#include "cmd/root.hpp"
#include "cmd/service.hpp"
#include "database/codec.hpp"
#include "os/input.hpp"
#include "os/output.hpp"
#include "service/pause.hpp"
#include "sync/outbox.hpp"
#include "text/json.hpp"
#include "text/text.hpp"

namespace vup::cmd {
namespace {

// The shortest line the store writes around a value: the ID, the member
// names and the shortest time.
constexpr size_t kLineOverhead = 56;

std::string lineLimitText() {
  return "a history line is read back only below 1 MiB (" + std::to_string(database::kMaxLineBytes) +
         " bytes)";
}

// Whether the text is to be recorded by the pause file's word, as the
// monitor decides it: not while paused, and not the one text a skip-next
// mark takes (taken here, so that a monitor that sees the same text on the
// clipboard drops it too). Says why on standard error when not.
bool recordingAllowed(const std::string& content) {
  const std::string path = getPauseFile();
  auto pause = service::ReadPause(path);
  if (!pause) {
    sayErr("Not recorded: " + text::ShowError(pause.error()) +
           " (a pause file that cannot be read counts as a pause)\n");
    return false;
  }
  const int64_t now = service::NowUnix();
  if (pause->PausedAt(now)) {
    sayErr("Not recorded: recording is paused (vup service resume)\n");
    return false;
  }
  if (pause->skipNext || pause->SkippedAt(now)) {
    auto taken = service::TakeSkipNext(path, content, now);
    if (!taken) {
      sayErr("Not recorded: " + text::ShowError(taken.error()) + " (the text was to be skipped)\n");
      return false;
    }
    if (*taken) {
      sayErr("Skipped one text (vup service pause --next)\n");
      return false;
    }
  }
  return true;
}

}  // namespace

void copyFromInput(const Session& session, const std::string& source) {
  if (source != "-") fatal("Give \"-\" to --copy: it copies standard input\n");

  // The longest text the store could keep; one byte more is refused unread.
  size_t limit = database::kMaxLineBytes;
  const config::Config& cfg = session.cfg;
  const bool byEntrySize = cfg.MaxEntrySize > 0 && static_cast<uint64_t>(cfg.MaxEntrySize) < limit;
  if (byEntrySize) limit = static_cast<size_t>(cfg.MaxEntrySize);
  auto in = os::ReadBounded(STDIN_FILENO, limit, "standard input");
  if (!in) fatal("Error reading standard input: " + text::ShowError(in.error()) + "\n");
  if (in->over) {
    fatal("Not copied: standard input holds more than " + std::to_string(limit) + " bytes" +
          (byEntrySize ? ", larger than maxEntrySize (" + std::to_string(limit) + " bytes)"
                       : "; " + lineLimitText()) +
          "\n");
  }
  std::string content = std::move(in->data);
  if (content.empty()) fatal("Not copied: standard input is empty\n");
  // Characters that JSON escapes take up to six bytes each in the line.
  if (content.size() * 6 + 2 + kLineOverhead >= database::kMaxLineBytes) {
    const size_t line = text::EscapeJSONString(content).size() + kLineOverhead;
    if (line >= database::kMaxLineBytes) {
      fatal("Not copied: a text of " + std::to_string(content.size()) +
            " bytes, whose history line would be " + std::to_string(line) + " bytes; " + lineLimitText() +
            "\n");
    }
  }

  // Nothing is recorded unless the text is on the clipboard: the write
  // comes first. A monitor that records the copy before this process does
  // leaves it nothing to add (the store's duplicate test, under its lock).
  auto cb = clipboard::NewForCopy(session.cfg.Clipboard == "osc52" || osc52Flag);
  if (!cb) fatal("Error initializing clipboard: " + text::ShowError(cb.error()) + "\n");
  if (auto st = (*cb)->Write(content); !st)
    fatal("Error writing to clipboard: " + text::ShowError(st.error()) + "\n");
  const std::string confirmation = copyConfirmation(**cb, content);

  if (recordingAllowed(content)) {
    auto db = session.LoadStore();
    database::AddOptions options;
    options.dedupeAll = cfg.Dedupe == "all";
    options.maxEntries = cfg.MaxEntries > 0 ? static_cast<size_t>(cfg.MaxEntries) : 0;
    options.maxAge = cfg.MaxAge;
    if (session.sync) options.sync = sync::Outbox::NewIdentity();
    auto added = db->AddIfNew(content, options);
    if (!added) {
      sayOut(confirmation);
      fatal("Error recording entry: " + text::ShowError(added.error()) + "\n");
    }
    if (*added && session.sync) {
      if (auto ok = session.sync->Recorded(**added); !ok) {
        sayErr("Error telling the other devices of the entry: " + text::ShowError(ok.error()) + "\n");
      }
    }
  }
  sayOut(confirmation);
}

}  // namespace vup::cmd
