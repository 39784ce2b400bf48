#pragma once

#include <string_view>

#include "json/debug_text.hpp"

namespace korvane::lsp {

// Whether the bytes are well-formed UTF-8.
inline bool valid_utf8(std::string_view text) { return quorl::json::to_valid_utf8(text) == text; }

}  // namespace korvane::lsp
