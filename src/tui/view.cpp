// Drawing the browser: title, a window of rows around the cursor, the
// position line and the help line.
#include <algorithm>

#include "text/preview.hpp"
#include "text/text.hpp"
#include "text/time.hpp"
#include "tui/below.hpp"
#include "tui/filter.hpp"
#include "tui/model.hpp"
#include "tui/styles.hpp"

namespace vup::tui {

namespace {

constexpr std::string_view kHelp = "\n  j/k up/down  enter select  d delete  q quit";
// A picker's keys: every printable key filters.
constexpr std::string_view kPickerHelp = "\n  up/down, ctrl+j/k move  enter pick  esc quit";

}  // namespace

namespace {

int64_t lineCount(std::string_view s) {
  return static_cast<int64_t>(std::count(s.begin(), s.end(), '\n')) + 1;
}

}  // namespace

std::string Model::View() const { return View(profile ? *profile : term::OutputProfile()); }

std::string Model::View(term::ColorProfile p) const {
  if (entries.empty()) return NoResultsStyle.Render(emptyText(*this), p) + filterView(*this, p);

  auto count = static_cast<int64_t>(entries.size());
  // The title may hold a search text, and IDs are whatever the file says:
  // both are shown, never acted on.
  std::string out = TitleStyle.Render(text::ShowControls(title), p) + "\n";

  int64_t maxVisible = height < 1 ? 10 : std::max<int64_t>(height - 6, 5);
  // With the preview or the keys open the list gives them half of its rows.
  if (preview || keys) maxVisible = std::max<int64_t>(maxVisible / 2, 3);
  int64_t start = 0, end = count;
  if (count > maxVisible) {
    start = std::max<int64_t>(cursor - maxVisible / 2, 0);
    end = start + maxVisible;
    if (end > count) {
      end = count;
      start = std::max<int64_t>(count - maxVisible, 0);
    }
  }
  int64_t maxContentWidth = width < 1 ? 60 : std::max<int64_t>(width - 30, 20);

  for (int64_t i = start; i < end; ++i) {
    const auto& e = *entries[static_cast<size_t>(i)];
    bool here = i == cursor;
    out += here ? CursorStyle.Render("> ", p) : std::string("  ");
    out += (here ? IDStyleSelected : IDStyle).Render(text::ShowID(e.ID), p);
    out += ' ';
    out += (here ? DateTimeStyleSelected : DateTimeStyle).Render(text::FormatShort(e.DateTime), p);
    out += e.Pinned ? " * " : "  ";  // a pinned entry is marked as in the plain list
    out +=
        (here ? ContentStyleSelected : ContentStyle).Render(text::ListPreview(e.Value, maxContentWidth), p);
    out += '\n';
  }
  if (count > maxVisible) {
    std::string scrollInfo =
        "(" + std::to_string(start + 1) + "-" + std::to_string(end) + " of " + std::to_string(count) + ")";
    out += DateTimeStyle.Render(scrollInfo, p) + "\n";
  }
  out += HelpStyle.Render(picker ? kPickerHelp : kHelp, p);
  out += filterView(*this, p);
  if (confirming) {
    out += "\n" +
           CursorStyle.Render("Delete the pinned entry " + text::ShowControls(confirming->ID) + "? (y/n)", p);
  } else if (!notice.empty()) {
    out += "\n" + term::CutToWidth(text::ShowControls(notice), static_cast<int>(width < 1 ? 80 : width));
  }
  const int64_t rows = height < 1 ? 10 : height - lineCount(out);
  const int64_t cols = width < 1 ? 80 : width;
  if (keys) {
    out += KeyList(rows, cols);
  } else if (preview && cursor >= 0 && cursor < count) {
    out += WrappedText(entries[static_cast<size_t>(cursor)]->Value, rows, cols);
  }
  return out;
}

}  // namespace vup::tui
