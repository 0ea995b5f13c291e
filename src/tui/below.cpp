#include "tui/below.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <vector>

#include "term/style.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace vup::tui {
namespace {

constexpr int kTabStop = 8;

// Display columns of the character `c`: wide ones two, combining marks none.
int columnsOf(uint32_t c) {
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return w < 0 ? 1 : w;
}

// Cuts `rows` to `room` with a mark in the last row when more is left.
// Adds the mark of `moreLines` lines not shown, in the last of `room` rows.
void fit(std::vector<std::string>& rows, int64_t room, int64_t moreLines, int64_t width) {
  const auto keep = static_cast<size_t>(std::max<int64_t>(room - 1, 0));
  if (rows.size() > keep) rows.resize(keep);
  const std::string mark =
      "... (" + std::to_string(moreLines) + " more line" + (moreLines == 1 ? "" : "s") + ")";
  if (room > 0) rows.push_back(term::CutToWidth(mark, static_cast<int>(width)));
}

std::string joined(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += "\n" + r;
  return out;
}

}  // namespace

std::string WrappedText(std::string_view value, int64_t rows, int64_t width) {
  if (rows <= 0) return "";
  width = std::max<int64_t>(width, 1);
  struct Row {
    std::string text;
    size_t line;  // the text's line it shows (part of)
  };
  std::vector<Row> out;
  // One row more than fits tells that the text goes on.
  const auto enough = static_cast<size_t>(rows) + 1;
  std::string row;
  int64_t col = 0;
  size_t line = 0;
  const auto endRow = [&] {
    out.push_back({std::move(row), line});
    row.clear();
    col = 0;
  };
  size_t i = 0;
  while (out.size() < enough) {
    if (i >= value.size()) {
      endRow();
      break;
    }
    if (value[i] == '\n') {
      endRow();
      ++line;
      ++i;
      continue;
    }
    if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (value[i] == '\t') {
      // To the next tab stop; a tab at the row's end goes no further.
      const int64_t to = std::min<int64_t>((col / kTabStop + 1) * kTabStop, width);
      if (to == col) {
        endRow();
        continue;
      }
      row.append(static_cast<size_t>(to - col), ' ');
      col = to;
      ++i;
      continue;
    }
    uint32_t c = 0;
    const size_t decoded = text::DecodeRune(value.data() + i, value.size() - i, c);
    const size_t n = decoded == 0 ? 1 : decoded;
    const std::string_view bytes = value.substr(i, n);
    std::string shown = text::ShowControls(bytes);
    // A control shown as "?" and a byte that is no UTF-8 take one column.
    const int cw = decoded == 0 || shown != bytes ? 1 : columnsOf(c);
    if (col + cw > width && col > 0) {
      endRow();  // the character starts the next row
      continue;
    }
    row += shown;
    col += cw;
    i += n;
  }
  std::vector<std::string> shownRows;
  if (out.size() <= static_cast<size_t>(rows)) {
    for (auto& r : out) shownRows.push_back(std::move(r.text));
    return joined(shownRows);
  }
  // The last row is the mark: the lines not shown whole are left.
  const size_t keep = static_cast<size_t>(rows) - 1;
  // A line feed at the end ends the last line; it opens none.
  const size_t lines =
      static_cast<size_t>(std::count(value.begin(), value.end(), '\n')) + (value.ends_with('\n') ? 0 : 1);
  size_t whole = 0;  // lines every row of which is shown
  if (keep > 0) whole = out[keep].line == out[keep - 1].line ? out[keep - 1].line : out[keep - 1].line + 1;
  for (size_t k = 0; k < keep; ++k) shownRows.push_back(std::move(out[k].text));
  fit(shownRows, rows, static_cast<int64_t>(lines - whole), width);
  return joined(shownRows);
}

std::string KeyList(int64_t rows, int64_t width) {
  static const char* const kKeys[] = {
      "Keys:",
      "  j/k, up/down     move",
      "  g/G, home/end    first/last row",
      "  pgup/pgdown      a page",
      "  /                filter the whole history (enter keeps it, esc clears it)",
      "  p                show/hide the whole text of the entry",
      "  ?                show/hide these keys",
      "  enter            copy the entry (with --pick: print it)",
      "  d                delete the entry (a pinned one asks first)",
      "  u                undo the last deletion",
      "  q, esc, ctrl+c   quit",
  };
  std::vector<std::string> out;
  for (const char* k : kKeys)
    out.push_back(term::CutToWidth(k, static_cast<int>(std::max<int64_t>(width, 1))));
  const auto total = static_cast<int64_t>(out.size());
  if (total > rows) {
    out.resize(static_cast<size_t>(std::max<int64_t>(rows - 1, 0)));
    fit(out, rows, total - static_cast<int64_t>(out.size()), width);
  }
  return joined(out);
}

}  // namespace vup::tui
