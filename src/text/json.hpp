// JSON text for the files vup writes: strings escaped the way the history
// file and the configuration file need them (the HTML-safe style): \" \\ \n
// \r \t \b \f, other control bytes as \u00xx, <, > and & as \u003c, \u003e,
// \u0026, U+2028 and U+2029 as \u2028 and \u2029, each byte that is not part
// of valid UTF-8 as \ufffd; every other character as its UTF-8 bytes.
#pragma once

#include <string>
#include <string_view>

namespace vup::text {

// `s` as a quoted JSON string: EscapeJSONString("a<b") == "\"a\\u003cb\"".
std::string EscapeJSONString(std::string_view s);

// Appends `s` as a quoted JSON string to `out`.
void AppendJSONString(std::string& out, std::string_view s);

// Length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when
// the first byte does not begin one (overlong forms, surrogates and code
// points above U+10FFFF are invalid). `s` must not be empty.
int ValidUTF8Length(std::string_view s);

}  // namespace vup::text
