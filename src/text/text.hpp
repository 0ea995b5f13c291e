// Text for people: previews of clipboard texts that are safe to print on a
// terminal, and quoting of a text with escapes for what cannot be shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vup::text {

// The longest prefix of `s` of at most `maxBytes` bytes that does not end
// inside a UTF-8 character. A byte that is not part of valid UTF-8 counts as
// a character of its own.
std::string_view CutAtCharacter(std::string_view s, size_t maxBytes);

// `s` with every character that would act on a terminal instead of being
// shown replaced by one "?": C0 controls other than tab, DEL, and C1
// controls (U+0080..U+009F, and the bytes 0x80..0x9F where they are not part
// of valid UTF-8). Every other byte is kept, so the result is never longer.
std::string ShowControls(std::string_view s);

// The text of `e` for a person: as ShowControls shows it, but the line
// feeds and tabs of the parts that are vup's own layout (Error::Laid) are
// kept, so a message of several lines keeps its lines while a line feed of
// a path or an ID in it is shown as "?".
std::string ShowError(const Error& e);

// The head of `s` for a one-line preview: `s` itself when it is at most
// `maxBytes` long, else its longest whole-character prefix within `maxBytes`
// followed by "...". Nothing is replaced.
std::string PreviewHead(std::string_view s, size_t maxBytes);

// `s` in double quotes with escapes for everything that is not printable:
// \" and \\, \a \b \f \n \r \t \v, \xNN for other control bytes and for bytes
// that are not valid UTF-8, \uNNNN or \UNNNNNNNN for unprintable characters
// (white space other than the ASCII space, format characters, ...).
std::string Quote(std::string_view s);

}  // namespace vup::text
