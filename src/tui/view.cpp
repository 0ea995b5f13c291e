// Drawing the browser: title, a window of rows around the cursor, the
// position line and the help line.
#include <utf8proc.h>

#include <algorithm>

#include "text/text.hpp"
#include "text/time.hpp"
#include "text/utf8.hpp"
#include "tui/below.hpp"
#include "tui/filter.hpp"
#include "tui/model.hpp"
#include "tui/styles.hpp"

namespace vup::tui {

namespace {

constexpr std::string_view kHelp = "\n  j/k up/down  enter select  d delete  q quit";
// A picker's keys: every printable key filters.
constexpr std::string_view kPickerHelp = "\n  up/down, ctrl+j/k move  enter pick  esc quit";

// White space as Unicode defines it (the White_Space property).
bool isSpace(utf8proc_int32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the character at `s[i]`; its length, or 0 when it is not valid UTF-8.
size_t decodeAt(std::string_view s, size_t i, utf8proc_int32_t& cp) {
  uint32_t r = 0;
  const size_t n = text::DecodeRune(s.data() + i, s.size() - i, r);
  cp = static_cast<utf8proc_int32_t>(r);
  return n;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    utf8proc_int32_t cp;
    size_t n = decodeAt(s, 0, cp);
    if (n == 0 || !isSpace(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last character starts at most three continuation bytes back.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    utf8proc_int32_t cp;
    size_t n = decodeAt(s, start, cp);
    if (n == 0 || start + n != s.size() || !isSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

namespace {

// Steps 1 to 3 of the preview: line breaks and tabs to spaces, carriage
// returns dropped, runs of spaces collapsed, white space trimmed.
std::string collapseAndTrim(std::string_view s) {
  std::string t;
  t.reserve(s.size());
  for (char c : s) {
    if (c == '\r') continue;
    char out = (c == '\n' || c == '\t') ? ' ' : c;
    // Collapsing pairs until none is left is collapsing every run of spaces.
    if (out == ' ' && !t.empty() && t.back() == ' ') continue;
    t += out;
  }
  return std::string(trimSpace(t));
}

}  // namespace

std::string cleanPreview(std::string_view s, int64_t maxLen) {
  // Texts may be megabytes long and only the first maxLen bytes are shown.
  // The preview of a prefix that ends on a character boundary is a prefix of
  // the whole text's preview, so once it is longer than maxLen its first
  // maxLen - 3 bytes are final; otherwise a longer prefix is tried.
  size_t len = static_cast<size_t>(std::max<int64_t>(maxLen, 0)) * 2 + 64;
  std::string r;
  while (true) {
    size_t cut = std::min(len, s.size());
    while (cut < s.size() && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    r = collapseAndTrim(s.substr(0, cut));
    if (cut == s.size() || static_cast<int64_t>(r.size()) > maxLen) break;
    len *= 2;
  }
  if (static_cast<int64_t>(r.size()) <= maxLen) return r;
  std::string out(text::CutAtCharacter(r, static_cast<size_t>(std::max<int64_t>(maxLen - 3, 0))));
  out += "...";
  return out;
}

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
    out += (here ? IDStyleSelected : IDStyle).Render(text::ShowControls(e.ID), p);
    out += ' ';
    out += (here ? DateTimeStyleSelected : DateTimeStyle).Render(text::FormatShort(e.DateTime), p);
    out += e.Pinned ? " * " : "  ";  // a pinned entry is marked as in the plain list
    out += (here ? ContentStyleSelected : ContentStyle)
               .Render(text::ShowControls(cleanPreview(e.Value, maxContentWidth)), p);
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
