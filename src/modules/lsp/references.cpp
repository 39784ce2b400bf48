/*
 * Builds the answers of the references lookup and the symbols overview from values already found,
 * without talking to a server. A lookup ends in references_report when its target was settled and
 * queried, else in references_error. The context of a line comes from content_around_line, which
 * reads the file and hands its text to lines_around; there byte_offset_of_column turns the
 * protocol's column into a byte offset, and capped_row cuts a long line around it. Nothing is kept
 * between calls.
 */
#include "modules/lsp/references.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include "text/utf8.hpp"

namespace korvane::lsp {

FindReferencingSymbolsOutput references_error(std::string query, std::string status,
                                              std::optional<SymbolSearchFailure> failure) {
  FindReferencingSymbolsOutput out;
  out.query = std::move(query);
  out.status = std::move(status);
  if (failure) out.failures.push_back(std::move(*failure));
  return out;
}

FindReferencingSymbolsOutput references_report(std::string query, PositionReferences found,
                                               std::vector<SymbolMatch> candidates,
                                               std::vector<SymbolSearchFailure> failures) {
  FindReferencingSymbolsOutput out;
  out.query = std::move(query);
  out.status = found.references.empty() ? "no_references" : "matches";
  ReferenceTarget& t = found.target;
  ReferenceTargetMatch target;
  if (t.symbol) {
    target.name = t.symbol->name;
    target.name_path = t.symbol->name_path;
    target.kind = t.symbol->kind;
    target.container = t.symbol->container;
  }
  target.path = std::move(t.path);
  target.line = t.line;
  target.column = t.column;
  target.source = std::move(t.source);
  out.target = std::move(target);
  for (auto& r : found.references) {
    std::optional<SymbolMatch> enclosing;
    if (r.symbol) enclosing = to_symbol_match(*r.symbol);
    out.references.push_back(SymbolReference{std::move(r.path), r.line, r.column,
                                             std::move(r.source), std::move(enclosing),
                                             std::move(r.context)});
  }
  out.candidates = std::move(candidates);
  out.failures = std::move(failures);
  out.limit_applied = found.limit_applied;
  return out;
}

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte offset in row (valid UTF-8) of the 1-based column counted in UTF-16 units, at most
// row's size.
size_t byte_offset_of_column(std::string_view row, uint32_t column) {
  // 64 bits keep units + 1 from wrapping. For a row of 'a', U+1F600 and 'b' with column 4, 'a'
  // brings units to 1 and the emoji to 3, so the loop stops at byte 5, where 'b' starts; column 3,
  // inside the emoji's pair, gives 5 too.
  uint64_t units = 0;
  size_t at = 0;
  while (at < row.size() && units + 1 < column) {
    const size_t before = at;
    const auto code_point = quorl::text::decode_utf8(row, at);
    if (!code_point) return before;
    units += *code_point > 0xFFFF ? 2 : 1;
  }
  return at;
}

// The row as the context shows it: whole when short, else cut to kMaxContextLineBytes at
// character boundaries, around the byte offset `focus` when the head would leave it out.
std::string capped_row(std::string_view row, std::optional<size_t> focus) {
  if (row.size() <= kMaxContextLineBytes) return std::string(row);
  size_t from = 0;
  // A quarter before the reference, the rest after it: what follows is its use.
  if (focus && *focus + kMaxContextLineBytes / 4 > kMaxContextLineBytes) {
    // Here focus is above 300 and the row longer than 400, so neither difference wraps. In a row
    // of 1000 bytes, focus 500 gives from 400; focus 950 would give 850, and the second bound
    // pulls it back to 600 so that 400 bytes are still shown.
    from = std::min(*focus - kMaxContextLineBytes / 4, row.size() - kMaxContextLineBytes);
    while (from < row.size() && is_continuation_byte(row[from])) ++from;
  }
  // An end that falls inside a character is moved back to that character's start, so the piece can
  // be shorter than the limit.
  size_t to = std::min(row.size(), from + kMaxContextLineBytes);
  while (to > from && to < row.size() && is_continuation_byte(row[to])) --to;
  const std::string_view kept = row.substr(from, to - from);
  if (from == 0) {
    return fmt::format("{} \u2026 [line cut: {} of {} bytes shown]", kept, kept.size(), row.size());
  }
  return fmt::format("\u2026 {} \u2026 [line cut: bytes {}-{} of {} shown]", kept, from + 1, to,
                     row.size());
}

}  // namespace

std::optional<std::string> content_around_line(const std::filesystem::path& file, uint32_t line,
                                               uint32_t radius, uint32_t column) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole text is checked, so a bad byte far from the wanted line also gives none.
  if (in.bad() || !quorl::text::is_valid_utf8(text)) return std::nullopt;
  return lines_around(text, line, radius, column);
}

std::string lines_around(std::string_view text, uint32_t line, uint32_t radius, uint32_t column) {
  const uint64_t first = line > radius ? uint64_t{line} - radius : 0;
  const uint64_t last = uint64_t{line} + radius;
  std::vector<std::string> rows;
  uint64_t number = 1;
  for (size_t start = 0; start < text.size() && number <= last; ++number) {
    const size_t end = text.find('\n', start);
    std::string_view row(text.data() + start,
                         (end == std::string::npos ? text.size() : end) - start);
    if (end != std::string::npos && row.ends_with('\r')) row.remove_suffix(1);
    if (number >= first) {
      std::optional<size_t> focus;
      if (number == line && column > 0) focus = byte_offset_of_column(row, column);
      rows.push_back(fmt::format("{}: {}", number, capped_row(row, focus)));
    }
    // A text ending in a line feed leaves start at its size, so no empty last row is added.
    start = end == std::string::npos ? text.size() : end + 1;
  }
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    out += rows[i];
  }
  return out;
}

std::vector<SymbolOverviewGroup> group_overview_symbols(const std::vector<IndexedSymbolTree>& nodes,
                                                        uint32_t depth) {
  std::map<std::string, std::vector<SymbolOverviewEntry>> by_kind;  // ordered by kind bytes
  for (const auto& node : nodes) {
    SymbolOverviewEntry entry{node.symbol.name, std::string(node.symbol.kind), node.symbol.line,
                              node.symbol.column, std::nullopt};
    // Depth falls by one per level, so 0 lists these nodes alone and 1 adds their direct children.
    if (depth > 0) {
      auto children = group_overview_symbols(node.children, depth - 1);
      if (!children.empty()) entry.children = std::move(children);
    }
    // The map copies the kind as its key before push_back takes the entry over.
    by_kind[entry.kind].push_back(std::move(entry));
  }
  std::vector<SymbolOverviewGroup> groups;
  groups.reserve(by_kind.size());
  for (auto& [kind, entries] : by_kind) groups.push_back({kind, std::move(entries)});
  return groups;
}

GetSymbolsOverviewOutput unsupported_overview(std::string path, std::string reason) {
  GetSymbolsOverviewOutput out;
  out.path = std::move(path);
  out.status = "unsupported_language";
  out.failures.push_back({"workspace", std::move(reason)});
  return out;
}

}  // namespace korvane::lsp
