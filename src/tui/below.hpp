// What the list shows below itself on request: the whole text of an entry
// ("p") and every key ("?"), each cut to the rows the terminal leaves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vup::tui {

// The text `value` as rows of at most `width` columns, each row after a
// "\n": lines wrapped at the width (between whole characters; a wide one
// that does not fit starts the next row), tabs expanded to the next
// multiple of 8 columns, a carriage return before a line feed dropped,
// other control characters shown as "?". When the rows do not fit in
// `rows`, the last one given is a mark saying how many lines are left.
// Reads `value` only as far as it is shown (and counts the line feeds of
// the rest).
std::string WrappedText(std::string_view value, int64_t rows, int64_t width);

// Every key of the list, one a row, each cut to `width` columns, and cut
// with a mark like WrappedText to `rows`.
std::string KeyList(int64_t rows, int64_t width);

}  // namespace vup::tui
