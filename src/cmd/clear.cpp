// `vup --clear`: removes every entry of the history (lines that are no
// entries stay). On a terminal it asks first; without
// one it needs --yes, so a script cannot wipe the history by accident.
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "cmd/root.hpp"
#include "os/output.hpp"
#include "text/text.hpp"

namespace vup::cmd {

bool clearFlag = false;
bool yesFlag = false;

namespace {

std::string entries(size_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

// One answer line from the terminal on standard input; an answer starting
// with y or Y agrees. End of input, or an answer of kMaxAnswer bytes or more,
// does not. The whole line is read, however long, so nothing of it is left
// for the shell to run.
constexpr size_t kMaxAnswer = 64;

bool confirmed() {
  char first = 0;
  size_t len = 0;  // bytes of the answer, its line feed not counted
  char buf[kMaxAnswer];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (len == 0) first = buf[0];
    const bool end = buf[n - 1] == '\n';
    len += static_cast<size_t>(n) - (end ? 1 : 0);
    if (end) break;
  }
  return len > 0 && len < kMaxAnswer && (first == 'y' || first == 'Y');
}

}  // namespace

void clearHistory(const Session& session) {
  auto db = session.LoadStore();
  if (db->Count() == 0) {
    sayOut("No clipboard entries found\n");
    return;
  }
  const size_t pinned = db->PinnedCount();
  if (db->Count() == pinned) {
    sayOut("No entries to remove, kept " + std::to_string(pinned) + " pinned\n");
    return;
  }
  if (!yesFlag) {
    if (::isatty(STDIN_FILENO) != 1) {
      fatal(
          "Refusing to clear the history without confirmation: standard input is not a terminal (use "
          "--yes)\n");
    }
    sayErr("Remove all " + entries(db->Count() - pinned) +
           (pinned > 0 ? " (not the " + std::to_string(pinned) + " pinned)" : "") +
           " from the history? [y/N] ");
    if (!confirmed()) {
      sayOut("Nothing removed\n");
      return;
    }
  }
  // With a synced history, the identities of what goes, for the other devices.
  // (Only the identities are kept, one entry at a time.)
  std::vector<database::Entry> synced;
  if (session.sync) {
    (void)db->ForEachNewest(0, [&](const database::Entry& e) {
      if (e.Sync.empty()) return true;
      database::Entry s;
      s.Sync = e.Sync;
      synced.push_back(std::move(s));
      return true;
    });
  }
  auto removed = db->Clear();
  if (!removed) fatal("Error clearing history: " + text::ShowError(removed.error()) + "\n");
  const size_t kept = db->PinnedCount();
  if (*removed == 0) {
    sayOut(kept > 0 ? "No entries to remove, kept " + std::to_string(kept) + " pinned\n"
                    : std::string("No clipboard entries found\n"));
    return;
  }
  sayOut("Removed " + entries(*removed) + (kept > 0 ? ", kept " + std::to_string(kept) + " pinned" : "") +
         "\n");
  if (!synced.empty()) {
    // Entries the clear keeps are no deletion.
    std::unordered_set<std::string> stay;
    (void)db->ForEachNewest(0, [&](const database::Entry& e) {
      if (!e.Sync.empty()) stay.insert(e.Sync);
      return true;
    });
    std::erase_if(synced, [&](const database::Entry& s) { return stay.contains(s.Sync); });
    session.Deleted(synced, /*cleared=*/true);
  }
}

}  // namespace vup::cmd
