// How an entry looks on one line. Each place that shows an entry beside
// others has its rule here, and only here: the plain listing's (also the
// copy confirmation's, and that of everything else that shows an entry on
// one line: completions, the picker formats, doctor), the list's rows, and
// the monitor's "Added" line. Every rule cuts at whole characters, counts
// bytes, and leaves no control character in what it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vup::text {

// The previews' lengths, in bytes before "...".
inline constexpr size_t kListingPreviewBytes = 60;  // vup -l, --format tsv, completions
inline constexpr size_t kCopiedPreviewBytes = 50;   // "Copied to clipboard: ..."
inline constexpr size_t kAddedPreviewBytes = 50;    // the monitor's "Added [ID]: ..."

// `s` on one line with its length unchanged: line feed, carriage return and
// tab each become one space, every other control character (ShowControls)
// one "?".
std::string OneLine(std::string_view s);

// An ID as it is shown in a listing: every control character, tab, line
// feed and carriage return included, as "?", so that a hand-edited ID
// cannot shift the columns after it.
std::string ShowID(std::string_view id);

// The plain listing's preview: the first `maxBytes` bytes of `value` (cut at
// a whole character) and "..." when it is longer, through OneLine. The
// value "a\tb\r\nc\u0085d" reads "a b  c?d".
std::string PlainPreview(std::string_view value, size_t maxBytes = kListingPreviewBytes);

// The monitor's "Added" line: the first kAddedPreviewBytes bytes and "..."
// when longer; a line feed becomes a space, a carriage return goes, a tab
// stays, and every other control character is "?".
std::string AddedPreview(std::string_view value);

// A row of the list, at most `maxLen` (>= 3) bytes: line breaks and tabs
// become spaces (carriage returns vanish), runs of spaces collapse, Unicode
// white space is trimmed at both ends, and every other control character is
// "?"; a longer result is cut to its longest whole-character prefix of at
// most maxLen - 3 bytes and "...". Only a prefix of a long value is read.
std::string ListPreview(std::string_view value, int64_t maxLen);

}  // namespace vup::text
