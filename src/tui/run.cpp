/*
 * Starts the terminal loop on a list and returns the entry picked in it, a null reference when it
 * was left without a pick, or the loop's error. The list is drawn on the loop's default terminal
 * files, on /dev/tty for the picker, or first as a bare title while the entries load. For the
 * last, LoadingList stands in front of the Model: it loads on its first message other than a size,
 * then passes messages on.
 */
#include "tui/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <variant>

#include "term/terminal.hpp"
#include "text/text.hpp"
#include "tui/model.hpp"
#include "tui/styles.hpp"

namespace vup::tui {

Result<database::EntryRef> Run(std::vector<database::EntryRef> entries, database::Database* db,
                               std::string title, int64_t limit, OnDeleted onDeleted, Undo undo) {
  Model m = New(std::move(entries), db, std::move(title), limit);
  m.onDeleted = std::move(onDeleted);
  m.undo = std::move(undo);
  auto final = term::RunProgram(std::move(m));
  if (!final) return Fail(final.error());
  return final->Selected();
}

Result<database::EntryRef> Pick(std::vector<database::EntryRef> entries, database::Database* db,
                                std::string title, int64_t limit, OnDeleted onDeleted) {
  // Leaves standard input and output free for other use, such as a pipe.
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return Fail(Wrap("could not open a new TTY", ErrnoError("open /dev/tty", errno)));
  Model m = New(std::move(entries), db, std::move(title), limit);
  m.onDeleted = std::move(onDeleted);
  m.picker = true;
  // Set here because an unset profile means standard output's, and the picker draws on the tty.
  m.profile = term::DetectColorProfile(true, [](const char* name) { return std::getenv(name); });
  term::LoopOptions opts;
  opts.inputFd = tty;
  opts.outputFd = tty;
  opts.eraseOnEnd = true;
  opts.belowCursor = true;
  // The tty is closed before the result is checked, so a failed loop releases it too.
  auto final = term::RunProgram(std::move(m), opts);
  ::close(tty);
  if (!final) return Fail(final.error());
  return final->Selected();
}

// Asks for a tick, so that loading can start without a key press.
term::Cmd LoadingList::Init() const { return term::Cmd::Work; }

std::pair<LoadingList, term::Cmd> LoadingList::Update(const term::Msg& msg) && {
  if (!list && !empty) {
    if (const auto* ws = std::get_if<term::WindowSizeMsg>(&msg)) {
      // Kept for the model still to be made, which would otherwise have width and height 0 until
      // the next size message.
      size = *ws;
      return {std::move(*this), term::Cmd::Work};
    }
    Listing l = load();
    load = nullptr;
    if (l.entries.empty()) {
      empty = true;
      return {std::move(*this), term::Cmd::Quit};
    }
    // The model holds a bare pointer to the database, so this object must own it as long as the
    // list exists.
    db = std::move(l.db);
    Model m = New(std::move(l.entries), db.get(), std::move(l.title), limit);
    m.onDeleted = std::move(onDeleted);
    m.undo = std::move(undo);
    m.profile = profile;
    if (size) m = std::move(m).Update(*size).first;
    list.emplace(std::move(m));
  }
  if (empty) return {std::move(*this), term::Cmd::Quit};
  // The message that set off the loading is handled as well, so a key pressed early is not lost.
  auto [next, cmd] = std::move(*list).Update(msg);
  list.emplace(std::move(next));
  return {std::move(*this), cmd};
}

std::string LoadingList::View() const {
  if (list) return list->View();
  if (empty) return "";
  const term::ColorProfile p = profile ? *profile : term::OutputProfile();
  return TitleStyle.Render(text::ShowControls(title), p) + "\n";
}

Result<database::EntryRef> RunLoading(std::function<Listing()> load, std::string title, int64_t limit,
                                      OnDeleted onDeleted, Undo undo, bool* empty) {
  LoadingList m;
  m.load = std::move(load);
  m.title = std::move(title);
  m.limit = limit;
  m.onDeleted = std::move(onDeleted);
  m.undo = std::move(undo);
  auto final = term::RunProgram(std::move(m));
  if (!final) return Fail(final.error());
  *empty = final->empty;
  // No list means nothing was loaded or the loop ended before loading; `empty` tells which.
  if (!final->list) return database::EntryRef{};
  database::EntryRef chosen = final->list->Selected();
  // The model goes before the database it points to; `chosen` is a shared reference and outlasts
  // both.
  final->list.reset();
  final->db.reset();
  return chosen;
}

}  // namespace vup::tui
