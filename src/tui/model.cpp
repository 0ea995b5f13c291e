#include "tui/model.hpp"

#include <algorithm>

#include "search/search.hpp"
#include "tui/filter.hpp"

namespace vup::tui {

namespace {

using term::Cmd;

// Deletes the entry of the row under the cursor (the row goes also when the
// store no longer holds that entry).
void deleteRow(Model& m) {
  auto count = static_cast<int64_t>(m.entries.size());
  if (count == 0 || m.cursor < 0 || m.cursor >= count || m.db == nullptr) return;
  const database::EntryRef row = m.entries[static_cast<size_t>(m.cursor)];
  // Only the entry the row shows is deleted: when the stored entry under
  // its ID is gone or is another one now (IDs are reused), the file stays
  // as it is and the row, which shows nothing stored any more, goes. A
  // deletion that could not be written leaves the list as it is; neither
  // is reported.
  if (auto st = m.db->DeleteExact(*row); !st && !st.error().Is(database::ErrNotFound)) {
    return;
  } else if (st) {
    // A synced entry is deleted on the other devices too.
    if (m.onDeleted) m.onDeleted(*row);
    // Its place in the full list, for "u".
    const auto& list = m.filtered ? m.full : m.entries;
    const auto at = std::find(list.begin(), list.end(), row);
    m.deleted.push_back({*row, static_cast<size_t>(at - list.begin())});
  }
  m.notice.clear();
  if (m.filtered) return filterAfterDelete(m);  // the filter's answer anew, the cursor where it was
  m.entries.erase(m.entries.begin() + m.cursor);
  count = static_cast<int64_t>(m.entries.size());
  if (m.cursor >= count && m.cursor > 0) --m.cursor;
  m.title = "Clipboard History (" + std::to_string(count) + " entries)";
}

// Puts back the latest deletion: in the store (and, synced, on the other
// devices), and in the list at its place.
void undo(Model& m) {
  if (m.deleted.empty() || m.db == nullptr) return;
  database::Entry e = m.deleted.back().entry;
  const size_t index = m.deleted.back().index;
  e.Sync = m.undo.identity ? m.undo.identity(e) : std::string();
  database::AddOptions options;
  options.dedupeAll = m.undo.dedupeAll;
  auto restored = m.db->Restore({e}, options);
  if (!restored) {
    m.notice = "Could not undo the deletion: " + restored.error().Text();
    return;
  }
  m.deleted.pop_back();
  m.notice.clear();
  const database::EntryRef back = restored->front();
  if (m.undo.onRestored) {
    if (auto told = m.undo.onRestored(*back); !told) {
      m.notice = "Put back here, but not told to the other devices: " + told.error().Text();
    }
  }
  auto& list = m.filtered ? m.full : m.entries;
  std::erase(list, back);  // with dedupe "all" it may be a row already
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(index, list.size())), back);
  if (m.filtered) {
    filterAfterDelete(m);
    const auto at = std::find(m.entries.begin(), m.entries.end(), back);
    if (at != m.entries.end()) m.cursor = at - m.entries.begin();
    return;
  }
  m.cursor = std::find(m.entries.begin(), m.entries.end(), back) - m.entries.begin();
  m.title = "Clipboard History (" + std::to_string(m.entries.size()) + " entries)";
}

void apply(Model& m, const std::string& name, Cmd& cmd) {
  std::string key = name;
  if (m.confirming) {
    // The question "d" asked on a pinned row: "y" deletes, any other key
    // keeps the entry (Ctrl+C still quits).
    const database::EntryRef asked = std::move(m.confirming);
    m.confirming = nullptr;
    if (key == "y" && m.cursor >= 0 && m.cursor < static_cast<int64_t>(m.entries.size()) &&
        m.entries[static_cast<size_t>(m.cursor)] == asked) {
      deleteRow(m);
    }
    if (key != "ctrl+c") return;
  }
  if (m.picker) {
    if (pickerKey(m, key)) return;
  } else if (filterKey(m, key, cmd)) {
    return;
  }
  auto count = static_cast<int64_t>(m.entries.size());
  if (key == "esc" && m.keys) {
    m.keys = false;
  } else if (key == "q" || key == "esc" || key == "ctrl+c") {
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
    m.keys = false;
  } else if (key == "?") {
    m.keys = !m.keys;
    m.preview = false;
  } else if (key == "u") {
    undo(m);
  } else if (key == "d") {
    if (count == 0 || m.cursor < 0 || m.cursor >= count || m.db == nullptr) return;
    if (m.entries[static_cast<size_t>(m.cursor)]->Pinned) {
      m.confirming = m.entries[static_cast<size_t>(m.cursor)];
      return;
    }
    deleteRow(m);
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
