#pragma once

// The JSON text of strings, without building JSON values: for texts too long
// to copy (a patch, a streamed answer).

#include <string>
#include <string_view>

namespace quorl::json {

// Appends `text` as dump() (json/dump.hpp) writes a string holding it, quotes included, without
// copying it into a value first.
void append_quoted(std::string& out, std::string_view text);

// Appends the inside of the quoted form of `text`, which must be valid UTF-8. Escaping goes byte
// by byte, so a valid text may be escaped in slices cut anywhere, even inside a character, and
// the slices' results joined.
void append_escaped_valid(std::string& out, std::string_view text);

}  // namespace quorl::json
