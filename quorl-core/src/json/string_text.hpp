#pragma once

// UTF-8 checks and the JSON text of strings, without building JSON values: for texts too long
// to copy (a patch, a streamed answer).

#include <string>
#include <string_view>

namespace quorl::json {

// Whether to_valid_utf8 (json/debug_text.hpp) would give `text` back unchanged, without building
// the copy.
bool is_valid_utf8(std::string_view text);

// The length of the valid UTF-8 sequence that starts at `at` (1 to 4), or 0 when the bytes there
// do not start one; the rules are is_valid_utf8's.
std::size_t valid_utf8_sequence(std::string_view text, std::size_t at);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// Appends `text` as dump() (json/dump.hpp) writes a string holding it, quotes included, without
// copying it into a value first.
void append_quoted(std::string& out, std::string_view text);

// Appends the inside of the quoted form of `text`, which must be valid UTF-8. Escaping goes byte
// by byte, so a valid text may be escaped in slices cut anywhere, even inside a character, and
// the slices' results joined.
void append_escaped_valid(std::string& out, std::string_view text);

}  // namespace quorl::json
