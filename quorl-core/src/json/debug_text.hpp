#pragma once

#include <string>
#include <string_view>

namespace quorl::json {

// Quotes text the way diagnostic renderings and reader messages show it: double quotes around,
// backslash before `\` and `"`, \t \r \n \0 for those controls, and \u{hex} for other
// unprintable characters and combining marks. Invalid UTF-8 shows as U+FFFD.
std::string debug_quote(std::string_view text);

// The backslash escape debug_quote writes for `"`, `\`, tab, CR and LF; empty for any other
// character.
std::string_view backslash_escape(char32_t c);

}  // namespace quorl::json
