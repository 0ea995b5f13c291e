// Opens the browser on a history file and prints the outcome, for the tests
// that drive it in a real terminal:
//   browser_driver HISTORY [PIDFILE]
// prints "selected ID", "none" or "error: TEXT" (then exits 1).
#include <unistd.h>

#include <string>

#include "database/database.hpp"
#include "os/output.hpp"
#include "tui/run.hpp"

int main(int argc, char** argv) {
  using namespace vup;
  if (argc < 2) fatal("usage: browser_driver HISTORY [PIDFILE]\n");
  if (argc > 2) {
    FILE* f = std::fopen(argv[2], "w");
    if (f == nullptr) fatal("cannot write the pid file\n");
    std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
    std::fclose(f);
  }
  auto db = database::Database::Load(argv[1]);
  if (!db) fatal("Error loading database: " + db.error().Text() + "\n");
  auto entries = (*db)->List(0);
  std::string title = "Clipboard History (" + std::to_string(entries.size()) + " entries)";
  auto picked = tui::Run(std::move(entries), db->get(), title);
  if (!picked) fatal("error: " + picked.error().Text() + "\n");
  sayOut(*picked ? "selected " + (*picked)->ID + "\n" : std::string("none\n"));
  return 0;
}
