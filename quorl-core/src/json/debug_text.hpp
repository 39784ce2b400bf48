#pragma once

#include <string>
#include <string_view>

namespace quorl::json {

// Quotes text the way diagnostic renderings and reader messages show it: double quotes around,
// backslash before `\` and `"`, \t \r \n \0 for those controls, and \u{hex} for other
// unprintable characters and combining marks. Invalid UTF-8 shows as U+FFFD.
std::string debug_quote(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD; valid text comes back unchanged.
std::string to_valid_utf8(std::string_view text);

}  // namespace quorl::json
