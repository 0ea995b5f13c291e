#include "tui/model.hpp"

#include "search/search.hpp"
#include "tui/filter.hpp"

namespace vup::tui {

namespace {

using term::Cmd;

void apply(Model& m, const std::string& key, Cmd& cmd) {
  if (filterKey(m, key, cmd)) return;
  auto count = static_cast<int64_t>(m.entries.size());
  if (key == "q" || key == "esc" || key == "ctrl+c") {
    m.quitting = true;
    cmd = Cmd::Quit;
  } else if (key == "enter") {
    if (count > 0 && m.cursor >= 0 && m.cursor < count) m.selected = m.entries[m.cursor];
    cmd = Cmd::Quit;
  } else if (key == "up" || key == "k") {
    if (m.cursor > 0) --m.cursor;
  } else if (key == "down" || key == "j") {
    if (m.cursor < count - 1) ++m.cursor;
  } else if (key == "home" || key == "g") {
    m.cursor = 0;
  } else if (key == "end" || key == "G") {
    m.cursor = count - 1;
  } else if (key == "p") {
    m.preview = !m.preview;
  } else if (key == "d") {
    if (count == 0 || m.cursor < 0 || m.cursor >= count || m.db == nullptr) return;
    // Only the entry the row shows is deleted: when the stored entry under
    // its ID is gone or is another one now (IDs are reused), the file stays
    // as it is and the row, which shows nothing stored any more, goes. A
    // deletion that could not be written leaves the list as it is; neither
    // is reported.
    if (auto st = m.db->DeleteExact(*m.entries[m.cursor]); !st && !st.error().Is(database::ErrNotFound)) {
      return;
    } else if (st && m.onDeleted) {
      m.onDeleted(*m.entries[m.cursor]);
    }
    if (m.filtered) return filterAfterDelete(m);  // the filter's answer anew, the cursor where it was
    m.entries.erase(m.entries.begin() + m.cursor);
    count = static_cast<int64_t>(m.entries.size());
    if (m.cursor >= count && m.cursor > 0) --m.cursor;
    m.title = "Clipboard History (" + std::to_string(count) + " entries)";
  }
}

std::pair<Model, Cmd> update(Model m, const term::Msg& msg) {
  Cmd cmd = Cmd::None;
  if (auto* k = std::get_if<term::KeyMsg>(&msg)) {
    apply(m, k->name, cmd);
  } else if (auto* ws = std::get_if<term::WindowSizeMsg>(&msg)) {
    m.width = ws->width;
    m.height = ws->height;
  } else if (std::holds_alternative<term::TickMsg>(msg)) {
    if (!filterTick(m)) search::Prepare();  // the tick Init asked for
  }
  if (cmd == Cmd::None && filterWorking(m)) cmd = Cmd::Work;
  return {std::move(m), cmd};
}

}  // namespace

std::pair<Model, Cmd> Model::Update(const term::Msg& msg) const& { return update(*this, msg); }

std::pair<Model, Cmd> Model::Update(const term::Msg& msg) && { return update(std::move(*this), msg); }

Model New(std::vector<database::EntryRef> entries, database::Database* db, std::string title, int64_t limit) {
  Model m;
  m.limit = limit;
  m.entries = std::move(entries);
  m.db = db;
  m.title = std::move(title);
  return m;
}

}  // namespace vup::tui
