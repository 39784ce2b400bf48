#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "modules/settings/providers/unicode_trim.hpp"

namespace korvane::agents::tools {

bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, each invalid sequence (a character cut at the end included) replaced
// by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// `text` (UTF-8) with the full Unicode lowercase mapping, final sigma included. Text the
// library cannot map, or any text when ICU cannot be loaded, comes back unchanged. ICU is
// loaded by the first call.
std::string unicode_lowercase(std::string_view text);

// `text` without leading and trailing Unicode white space.
inline std::string_view trim_whitespace(std::string_view text) {
  return settings::providers::trim_unicode_whitespace(text);
}

// The words of `text` split at runs of Unicode white space.
inline std::vector<std::string_view> split_whitespace(std::string_view text) {
  return settings::providers::split_unicode_whitespace(text);
}

}  // namespace korvane::agents::tools
