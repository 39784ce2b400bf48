#include "modules/lsp/text_position.hpp"

#include <algorithm>
#include <limits>

#include "text/utf8.hpp"

namespace korvane::lsp {
namespace {

// The length in bytes of the line break at at, or 0.
size_t break_length(std::string_view text, size_t at, LineBreaks breaks) {
  const char c = text[at];
  if (c == '\n') return 1;
  if (breaks == LineBreaks::kLineFeed) return 0;
  if (c == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
  if (breaks == LineBreaks::kUnicode && c == '\xE2' && at + 2 < text.size() &&
      text[at + 1] == '\x80' && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
    return 3;
  }
  return 0;
}

// Moves past the character at `at`, adding its UTF-16 units to `units`; a byte that starts no
// character counts as one.
size_t step(std::string_view text, size_t at, uint64_t& units) {
  size_t next = at;
  const auto code_point = quorl::text::decode_utf8(text, next);
  if (!code_point) {
    ++units;
    return at + 1;
  }
  units += *code_point > 0xFFFF ? 2 : 1;
  return next;
}

uint32_t saturated(uint64_t value) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

LinePositions::LinePositions(std::string_view text, LineBreaks breaks) : text_(text) {
  server_line_starts_.push_back(0);
  for (size_t at = 0; at < text.size();) {
    const size_t length = break_length(text, at, breaks);
    if (length == 0) {
      ++at;
      continue;
    }
    // A lone LF ends lines alike for both counts; anything else shifts them.
    identity_ = identity_ && length == 1 && text[at] == '\n';
    server_line_ends_.push_back(at);
    at += length;
    server_line_starts_.push_back(at);
  }
  server_line_ends_.push_back(text.size());
}

TextPosition LinePositions::map(uint32_t line, uint32_t column) const {
  if (identity_ || line == 0) return {line, column};
  const size_t lines = server_line_starts_.size();
  uint64_t beyond = 0;
  size_t index = line - 1;
  if (index >= lines) {
    beyond = index - (lines - 1);
    index = lines - 1;
  }
  // Walk the column's UTF-16 units along the server's line, stopping at its end.
  size_t at = server_line_starts_[index];
  const size_t end = server_line_ends_[index];
  uint64_t units = 0;
  while (at < end && units + 1 < column) at = step(text_.substr(0, end), at, units);
  // The same byte as read_file counts it.
  const size_t line_start = at == 0 ? 0 : text_.rfind('\n', at - 1);
  const size_t from = line_start == std::string_view::npos || at == 0 ? 0 : line_start + 1;
  const uint64_t read_line =
      1 + static_cast<uint64_t>(
              std::count(text_.begin(), text_.begin() + static_cast<ptrdiff_t>(from), '\n'));
  uint64_t read_column = 1;
  for (size_t i = from; i < at;) i = step(text_.substr(0, at), i, read_column);
  if (beyond > 0) return {saturated(read_line + beyond), column};
  return {saturated(read_line), saturated(read_column)};
}

}  // namespace korvane::lsp
