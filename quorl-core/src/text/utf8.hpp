#pragma once

// UTF-8 as the program reads it: strict (no overlong forms, no surrogates, nothing above
// U+10FFFF), and repaired the way the Unicode standard recommends, one U+FFFD for each maximal
// invalid prefix (a character cut at the end included).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorl::text {

// Decodes the sequence at `at` (which must be inside `text`) and moves `at` past it; when the
// bytes there are invalid, returns nullopt and moves `at` past the maximal invalid prefix.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at);

bool is_valid_utf8(std::string_view text);

// The length of the valid sequence that starts at `at` (1 to 4), or 0 when the bytes there do
// not start one.
std::size_t valid_utf8_sequence(std::string_view text, std::size_t at);

// `text` with each invalid sequence replaced by U+FFFD; valid text comes back unchanged.
std::string to_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// The number of code points of valid UTF-8 text (its bytes that do not continue a sequence).
std::size_t count_code_points(std::string_view text);

}  // namespace quorl::text
