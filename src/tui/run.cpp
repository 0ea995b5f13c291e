#include "tui/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "term/terminal.hpp"
#include "tui/model.hpp"

namespace vup::tui {

Result<database::EntryRef> Run(std::vector<database::EntryRef> entries, database::Database* db,
                               std::string title, int64_t limit, OnDeleted onDeleted) {
  Model m = New(std::move(entries), db, std::move(title), limit);
  m.onDeleted = std::move(onDeleted);
  auto final = term::RunProgram(std::move(m));
  if (!final) return Fail(final.error());
  return final->Selected();
}

Result<database::EntryRef> Pick(std::vector<database::EntryRef> entries, database::Database* db,
                                std::string title, int64_t limit, OnDeleted onDeleted) {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return Fail(Wrap("could not open a new TTY", ErrnoError("open /dev/tty", errno)));
  Model m = New(std::move(entries), db, std::move(title), limit);
  m.onDeleted = std::move(onDeleted);
  m.profile = term::DetectColorProfile(true, [](const char* name) { return std::getenv(name); });
  term::LoopOptions opts;
  opts.inputFd = tty;
  opts.outputFd = tty;
  opts.eraseOnEnd = true;
  auto final = term::RunProgram(std::move(m), opts);
  ::close(tty);
  if (!final) return Fail(final.error());
  return final->Selected();
}

}  // namespace vup::tui
