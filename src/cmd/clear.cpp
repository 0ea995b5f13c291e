// `vup --clear`: removes every entry of the history (lines that are no
// entries stay). On a terminal it asks first; without
// one it needs --yes, so a script cannot wipe the history by accident.
#include <unistd.h>

#include <cerrno>

#include "cmd/root.hpp"
#include "os/output.hpp"

namespace vup::cmd {

bool clearFlag = false;
bool yesFlag = false;

namespace {

std::string entries(size_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

// One answer line from the terminal on standard input; an answer starting
// with y or Y agrees. End of input, or a line longer than any answer, does not.
bool confirmed() {
  char buf[64];
  size_t len = 0;
  while (len < sizeof buf) {
    const ssize_t n = ::read(STDIN_FILENO, buf + len, sizeof buf - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
    if (buf[len - 1] == '\n') break;
  }
  return len > 0 && (buf[0] == 'y' || buf[0] == 'Y');
}

}  // namespace

void clearHistory() {
  auto db = loadDatabase();
  if (db->Count() == 0) {
    sayOut("No clipboard entries found\n");
    return;
  }
  if (!yesFlag) {
    if (::isatty(STDIN_FILENO) != 1) {
      fatal(
          "Refusing to clear the history without confirmation: standard input is not a terminal (use "
          "--yes)\n");
    }
    sayErr("Remove all " + entries(db->Count()) + " from the history? [y/N] ");
    if (!confirmed()) {
      sayOut("Nothing removed\n");
      return;
    }
  }
  auto removed = db->Clear();
  if (!removed) fatal("Error clearing history: " + removed.error().Text() + "\n");
  if (*removed == 0) {
    sayOut("No clipboard entries found\n");
    return;
  }
  sayOut("Removed " + entries(*removed) + "\n");
}

}  // namespace vup::cmd
