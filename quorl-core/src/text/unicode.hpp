#pragma once

// Unicode white space and case mapping of UTF-8 text.

#include <string>
#include <string_view>
#include <vector>

namespace quorl::text {

// `text` without leading and trailing Unicode White_Space (ASCII blanks and controls
// U+0009..U+000D, U+0085, no-break and typographic spaces, line and paragraph separators).
// Bytes that are not valid UTF-8 count as non-space.
std::string_view trim_unicode_whitespace(std::string_view text);

// The pieces of `text` between runs of that white space, in order; none is empty.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// `text` (UTF-8) with the full Unicode lowercase mapping, final sigma included. Text the
// library cannot map, or any text when ICU cannot be loaded, comes back unchanged. ICU is
// loaded by the first call.
std::string unicode_lowercase(std::string_view text);

}  // namespace quorl::text
