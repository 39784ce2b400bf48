#pragma once

#include <string>
#include <string_view>

namespace korvane::agents::tools {

bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, each invalid sequence (a character cut at the end included) replaced
// by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// `text` without leading and trailing white space (ASCII and the Unicode space characters).
std::string_view trim_whitespace(std::string_view text);

}  // namespace korvane::agents::tools
