#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quorl::json {

// Compact JSON text (no whitespace, members in stored order, non-ASCII written as UTF-8).
// Never throws: invalid UTF-8 inside strings is written as U+FFFD.
std::string dump(const Value& value);

// Appends `text` as dump() writes a string holding it, quotes included, without copying it into
// a Value first.
void append_quoted(std::string& out, std::string_view text);

// Appends the inside of the quoted form of `text`, which must be valid UTF-8 (see
// is_valid_utf8). Escaping goes byte by byte, so a valid text may be escaped in slices cut
// anywhere, even inside a character, and the slices' results joined.
void append_escaped_valid(std::string& out, std::string_view text);

}  // namespace quorl::json
