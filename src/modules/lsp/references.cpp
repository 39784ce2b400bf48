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

std::optional<std::string> content_around_line(const std::filesystem::path& file, uint32_t line,
                                               uint32_t radius) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !quorl::text::is_valid_utf8(text)) return std::nullopt;
  return lines_around(text, line, radius);
}

std::string lines_around(std::string_view text, uint32_t line, uint32_t radius) {
  const uint64_t first = line > radius ? uint64_t{line} - radius : 0;
  const uint64_t last = uint64_t{line} + radius;
  std::vector<std::string> rows;
  uint64_t number = 1;
  for (size_t start = 0; start < text.size() && number <= last; ++number) {
    const size_t end = text.find('\n', start);
    std::string_view row(text.data() + start,
                         (end == std::string::npos ? text.size() : end) - start);
    if (end != std::string::npos && row.ends_with('\r')) row.remove_suffix(1);
    if (number >= first) rows.push_back(fmt::format("{}: {}", number, row));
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
    if (depth > 0) {
      auto children = group_overview_symbols(node.children, depth - 1);
      if (!children.empty()) entry.children = std::move(children);
    }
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
