#pragma once

#include <string_view>

namespace korvane::settings::providers {

// `text` without leading and trailing Unicode White_Space (ASCII blanks and controls
// U+0009..U+000D, U+0085, no-break and typographic spaces, line and paragraph separators).
// Bytes that are not valid UTF-8 count as non-space.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace korvane::settings::providers
