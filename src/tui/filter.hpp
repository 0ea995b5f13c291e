// The browser's filter line: "/" opens it at the bottom of the list, what is
// typed there filters the whole history as a search does (ignoring case,
// newest first, at most the list's limit), live with each key. Backspace
// edits; Enter or an arrow leaves the line and keeps the filtered list;
// Escape clears the filter and brings the full list back. PgUp and PgDn
// move the cursor by a page. Keys other than these keep their meaning while
// the line is closed.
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

// The filter line with a leading line feed while it is open, else "".
std::string filterView(const Model& m, term::ColorProfile p);

// Rows the view shows at most for the model's height.
int64_t visibleRows(const Model& m);

}  // namespace vup::tui
