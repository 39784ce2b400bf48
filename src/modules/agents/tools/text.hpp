#pragma once

#include <string>
#include <string_view>

namespace korvane::agents::tools {

bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, each invalid sequence (a character cut at the end included) replaced
// by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace korvane::agents::tools
