#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::agents::tools {

// Plain text of an HTML document for a reader: scripts, styles and hidden content dropped,
// block elements on lines of their own (paragraphs and headings apart by a blank line), list
// items with "* " or "N. ", table cells joined by " | ", a link's target in parentheses after
// its text, preformatted text kept as it is; other text wrapped at `width` characters. The text
// ends with a line feed unless it is empty.
//
// Nullopt when the document is nested too deeply to parse in reasonable time: the parser's cost
// grows with the square of the nesting depth.
std::optional<std::string> render_html_text(std::string_view html, std::size_t width);

// True when the markup's nesting may exceed `limit` elements. Counts open elements from the
// tags alone, the way the parser would close them, erring on the high side.
bool nesting_may_exceed(std::string_view html, std::size_t limit);

}  // namespace korvane::agents::tools
