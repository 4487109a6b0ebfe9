#pragma once
// One rule for writing outside text (device names, error notes, file names)
// into a line-based text such as the engine log or the diagnostics text:
// nothing in the result can end the line or steer a terminal.

#include <string>
#include <string_view>

namespace crvn {

// Writes the backslash as \\, line feed as \n, carriage return as \r, tab
// as \t, every other C0 control and DEL as \xHH, the UTF-8 forms of the C1
// controls U+0080..U+009F as \u00HH, LINE SEPARATOR and PARAGRAPH
// SEPARATOR as \u2028 and \u2029, and the bidirectional controls (U+061C,
// U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) as \uHHHH. Every other
// byte is kept as it is.
std::string escape_line_text(std::string_view text);

}  // namespace crvn
