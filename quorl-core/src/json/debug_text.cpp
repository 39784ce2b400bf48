/*
 * Renders text for diagnostics one code point at a time, choosing between a short escape, a hex
 * escape and the original bytes. The loop relies on decode_utf8 moving the index past what it
 * read, after a failure too, or it would not end.
 */
#include "json/debug_text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "text/utf8.hpp"

namespace quorl::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_combining(char32_t c) {
  return (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE20 && c <= 0xFE2F);
}

// The last test matches the two final code points of each plane: 0x1FFFE and 0x1FFFF both give
// 0xFFFE under the mask.
bool is_unprintable(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0xAD ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF || (c >= 0xE000 && c <= 0xF8FF) ||
         (c & 0xFFFE) == 0xFFFE;
}

}  // namespace

std::string_view backslash_escape(char32_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    default:
      return {};
  }
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    auto cp = quorl::text::decode_utf8(text, i);
    if (!cp) {
      out.append(kReplacement);
      continue;
    }
    char32_t c = *cp;
    if (const std::string_view escape = backslash_escape(c); !escape.empty()) {
      out += escape;
      continue;
    }
    if (c == '\0') {
      out += "\\0";
      continue;
    }
    if (is_unprintable(c) || is_combining(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace quorl::json
