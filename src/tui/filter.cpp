/*
 * Turns keys of the filter line and of the picker into changes of the model's query, rows, title
 * and cursor. An edit of the query goes through applyFilter, which on the first one saves the
 * whole list and its title; restoreFull brings them back once the query is empty or Escape is
 * pressed. With a database the rows come from m.search, advanced slice by slice and completed by
 * finish before a key acts on them; without one the saved list is matched in one go.
 */
#include "tui/filter.hpp"

#include <algorithm>
#include <cstdint>

#include "search/live.hpp"
#include "search/search.hpp"
#include "text/text.hpp"
#include "tui/styles.hpp"

namespace vup::tui {
namespace {

constexpr std::string_view kFilterHint = "  enter/arrows keep  esc clear";
constexpr std::string_view kPickerHint = "  type to filter";

// Key names are not text: without this check "left" or "f1" would be added to the query letter by
// letter.
bool isNamedKey(const std::string& key) {
  static const char* const kNames[] = {"up",   "down",   "left",   "right",  "home", "end",
                                       "pgup", "pgdown", "insert", "delete", "f1",   "f2",
                                       "f3",   "f4",     "esc",    "enter",  "tab",  "backspace"};
  for (const char* n : kNames) {
    if (key == n) return true;
  }
  return key.starts_with("ctrl+") || key.starts_with("alt+") || key.starts_with("shift+");
}

// Text that may go into the filter: no control characters.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so UTF-8 text stays whole; a pasted "a", tab, "b" becomes "ab".
    if (u >= 0x20 && u != 0x7f) out += c;
  }
  return out;
}

// Steps back over continuation bytes to the lead byte: "aé" is 61 C3 A9, so the cut moves from 2
// to 1 and "a" is left.
void dropLastCharacter(std::string& s) {
  if (s.empty()) return;
  size_t cut = s.size() - 1;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
}

// The full list, less the entries deleted while it was filtered.
std::vector<database::EntryRef> stillStored(const Model& m) {
  if (m.db == nullptr) return m.full;
  std::vector<database::EntryRef> out;
  for (const auto& e : m.full) {
    // The ID alone does not prove that the entry is still there, since IDs are reused.
    auto now = m.db->Get(e->ID);
    if (now && *now == e) out.push_back(e);
  }
  return out;
}

void restoreFull(Model& m) {
  if (!m.filtered) return;
  auto rows = stillStored(m);
  // Needs m.full, so it comes before the clear below: 12 saved and 11 still stored gives
  // "Clipboard History (11 entries)", while equal sizes keep the saved title.
  m.title = rows.size() == m.full.size() ? m.fullTitle
                                         : "Clipboard History (" + std::to_string(rows.size()) + " entries)";
  m.entries = std::move(rows);
  m.full.clear();
  m.filtered = false;
  m.search = search::LiveSearch();
  m.found = 0;
  m.cursor = 0;
}

// 65536 bytes, against 1048576 in the model's default slice; a smaller sliceBytes still wins in
// applyFilter.
constexpr size_t kFirstSlice = size_t{64} << 10;

std::string inQuotes(const std::string& query) { return "'" + text::ShowControls(query) + "'"; }

// The rows and the title of the answer so far.
void showAnswer(Model& m) {
  if (m.db != nullptr) {
    m.entries = m.search.Newest(m.limit);
    m.found = m.search.Count();
  }
  m.title = m.db != nullptr && !m.search.Done()
                ? "Searching for " + inQuotes(m.filter) + " (" + std::to_string(m.found) + " found so far)"
                : "Search results for " + inQuotes(m.filter) + " (" + std::to_string(m.found) + " found)";
  // A shorter answer pulls the cursor to its last row, and no rows give 0, not -1.
  m.cursor = std::min<int64_t>(m.cursor, std::max<int64_t>(static_cast<int64_t>(m.entries.size()) - 1, 0));
}

void applyFilter(Model& m) {
  if (m.filter.empty()) return restoreFull(m);
  if (!m.filtered) {
    // Saved on the first edit only: while filtered, m.entries holds matches, and saving those
    // would lose the full list.
    m.full = m.entries;
    m.fullTitle = m.title;
    m.filtered = true;
    m.search = search::LiveSearch(m.db);
  }
  m.cursor = 0;
  if (m.db != nullptr) {
    // A small first slice: the key is drawn at once, and a small history
    // is answered with it.
    m.search.SetQuery(m.filter);
    m.search.Step(std::min(m.sliceBytes, kFirstSlice));
  } else {
    std::vector<database::EntryRef> rows;
    search::Matcher matcher(m.filter);
    m.found = 0;
    for (const auto& e : m.full) {
      if (!matcher.Value(e->Value)) continue;
      ++m.found;
      // Matches past the limit still count: 5 matches with a limit of 2 give 2 rows and "(5
      // found)".
      if (m.limit <= 0 || static_cast<int64_t>(rows.size()) < m.limit) rows.push_back(e);
    }
    m.entries = std::move(rows);
  }
  showAnswer(m);
}

// Completes the answer before a key acts on its rows.
void finish(Model& m) {
  if (!filterWorking(m)) return;
  m.search.Step(SIZE_MAX);
  showAnswer(m);
}

// A key typed or pasted into the filter: its printable text joins the query.
void typeIntoFilter(Model& m, const std::string& key) {
  std::string text;
  if (key.size() >= 2 && key.front() == '[' && key.back() == ']') {
    text = printable(std::string_view(key).substr(1, key.size() - 2));  // pasted
  } else if (!isNamedKey(key)) {
    text = printable(key);
  }
  if (!text.empty()) {
    m.filter += text;
    applyFilter(m);
  }
}

}  // namespace

// A height not yet reported counts as 10 rows; 24 gives 18, and 8 gives the minimum of 5.
int64_t visibleRows(const Model& m) { return m.height < 1 ? 10 : std::max<int64_t>(m.height - 6, 5); }

// While this holds, the model's update asks the loop for another tick, which keeps the slices
// coming.
bool filterWorking(const Model& m) { return m.filtered && m.db != nullptr && !m.search.Done(); }

bool filterTick(Model& m) {
  if (!filterWorking(m)) return false;
  m.search.Step(m.sliceBytes);
  showAnswer(m);
  return true;
}

// Searches again in one step, so the cursor is held against the final rows: from 4 it goes to 3
// when 4 rows are left.
void filterAfterDelete(Model& m) {
  if (!m.filtered || m.db == nullptr) return;
  const int64_t cursor = m.cursor;
  m.search.Reset();
  m.search.Step(SIZE_MAX);
  showAnswer(m);
  m.cursor = std::min<int64_t>(cursor, std::max<int64_t>(static_cast<int64_t>(m.entries.size()) - 1, 0));
}

std::string emptyText(const Model& m) {
  if (!m.filtered) return "No clipboard entries found";
  // Asked before the text below, as an unfinished search with no rows yet may still find some.
  if (filterWorking(m)) return "Searching for " + inQuotes(m.filter) + "...";
  return "No match for " + inQuotes(m.filter);
}

bool filterKey(Model& m, const std::string& key, term::Cmd& cmd) {
  const bool leaves = key == "enter" || key == "up" || key == "down" || key == "pgup" || key == "pgdown";
  // With the line open, just the keys that leave it need the complete answer; typing must not wait
  // for it. With it closed, other keys may act on a row. Escape and Ctrl+C use no row. The count
  // below is read afterwards because finish can change the rows.
  if (key != "ctrl+c" && key != "esc" && (m.filtering ? leaves : key != "/")) finish(m);
  const auto count = static_cast<int64_t>(m.entries.size());
  if (!m.filtering) {
    if (key == "/") {
      m.filtering = true;
      // The search's tables, unless the tick after the first frame made
      // them: while the line opens, not on the first key typed into it.
      search::Prepare();
      return true;
    }
    if (key == "pgup") {
      m.cursor = std::max<int64_t>(m.cursor - visibleRows(m), 0);
      return true;
    }
    if (key == "pgdown") {
      // Without the check an empty list would put the cursor at -1.
      if (count > 0) m.cursor = std::min<int64_t>(m.cursor + visibleRows(m), count - 1);
      return true;
    }
    return false;
  }
  if (key == "ctrl+c") return false;
  if (key == "esc") {
    m.filter.clear();
    m.filtering = false;
    restoreFull(m);
    return true;
  }
  if (key == "enter") {
    // Enter just closes the line here; a second Enter reaches the browser and picks the row.
    m.filtering = false;
    return true;
  }
  if (key == "up" || key == "down" || key == "pgup" || key == "pgdown") {
    // Cleared before the call below, which would otherwise come back to this branch without end.
    m.filtering = false;
    return filterKey(m, key, cmd);  // the page keys; the arrows move as usual
  }
  if (key == "backspace") {
    if (m.filter.empty()) return true;
    dropLastCharacter(m.filter);
    applyFilter(m);
    return true;
  }
  typeIntoFilter(m, key);
  return true;
}

// Renames `key` in place, so that the caller, which handles the key after false, sees "up" or
// "down" too.
bool pickerKey(Model& m, std::string& key) {
  if (key == "ctrl+j" || key == "ctrl+n") key = "down";
  if (key == "ctrl+k" || key == "ctrl+p") key = "up";
  if (key == "up" || key == "down" || key == "home" || key == "end" || key == "enter" || key == "pgup" ||
      key == "pgdown") {
    finish(m);
  }
  if (key == "esc" || key == "ctrl+c" || key == "up" || key == "down" || key == "home" || key == "end" ||
      key == "enter") {
    return false;
  }
  const auto count = static_cast<int64_t>(m.entries.size());
  if (key == "pgup") {
    m.cursor = std::max<int64_t>(m.cursor - visibleRows(m), 0);
  } else if (key == "pgdown") {
    if (count > 0) m.cursor = std::min<int64_t>(m.cursor + visibleRows(m), count - 1);
  } else if (key == "backspace" || key == "ctrl+u") {
    if (m.filter.empty()) return true;
    if (key == "ctrl+u") {
      m.filter.clear();
    } else {
      dropLastCharacter(m.filter);
    }
    // A query emptied by either key brings the full list back through applyFilter.
    applyFilter(m);
  } else {
    typeIntoFilter(m, key);
  }
  return true;
}

std::string filterView(const Model& m, term::ColorProfile p) {
  if (m.picker) {
    return "\n" + CursorStyle.Render("/", p) + ContentStyleSelected.Render(text::ShowControls(m.filter), p) +
           DateTimeStyle.Render(m.filter.empty() ? kPickerHint : "", p);
  }
  if (!m.filtering) return "";
  return "\n" + CursorStyle.Render("/", p) + ContentStyleSelected.Render(m.filter, p) +
         DateTimeStyle.Render(kFilterHint, p);
}

}  // namespace vup::tui
