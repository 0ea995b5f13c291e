// The browser's filter line: "/" opens it at the bottom of the list, what is
// typed there filters the whole history as a search does (ignoring case,
// newest first, at most the list's limit), live with each key. The title
// counts every match ("Search results for 'ab' (N found)"); with none the
// list says "No match for 'ab'". Backspace edits; Enter or an arrow leaves
// the line and keeps the filtered list; Escape clears the filter and brings
// the full list back. PgUp and PgDn move the cursor by a page. Keys other
// than these keep their meaning while the line is closed; "d" in a filtered
// list keeps the filter and its title.
//
// The search (search::LiveSearch) narrows as the query grows and runs in
// slices: a key shows at once, the answer follows slice by slice between
// keys (the model asks the loop for ticks), so no key waits for a search of
// a large history. A key that acts on the rows (Enter, an arrow, "d"...)
// first completes the answer it acts on.
#pragma once

#include <string>

#include "term/style.hpp"
#include "term/terminal.hpp"
#include "tui/model.hpp"

namespace vup::tui {

// Handles `key` when it belongs to the filter line or the page keys; false
// when the browser's own keys should handle it (an arrow also closes the
// line first).
bool filterKey(Model& m, const std::string& key, term::Cmd& cmd);

// The keys of a picker (Model::picker): printable keys and pastes go to
// the filter from the first key, Backspace edits it and Ctrl+U clears it,
// PgUp/PgDn move by a page; true for these and for every other key a picker
// ignores. "ctrl+j"/"ctrl+n" and "ctrl+k"/"ctrl+p" become "down" and "up".
// False, with the filter's answer complete, for the keys the browser acts
// on: the arrows, Home, End, Enter, Escape and Ctrl+C.
bool pickerKey(Model& m, std::string& key);

// The filter line with a leading line feed while it is open (always in a
// picker), else "".
std::string filterView(const Model& m, term::ColorProfile p);

// Rows the view shows at most for the model's height.
int64_t visibleRows(const Model& m);

// A slice of the filter's search, for a TickMsg; false when there is none
// to do.
bool filterTick(Model& m);
// Whether the filter's search is still under way.
bool filterWorking(const Model& m);
// After "d" removed a row of a filtered list: the filter's answer anew, on
// the history as it is now, with its title.
void filterAfterDelete(Model& m);

// What the view says when there are no rows.
std::string emptyText(const Model& m);

}  // namespace vup::tui
