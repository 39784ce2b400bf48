// LspSession: settling a declaration by name, its references at a position, and one file's
// symbol tree for the overview.

#include <fmt/format.h>

#include <algorithm>

#include "json/read.hpp"
#include "modules/agents/ascii_text.hpp"
#include "modules/agents/tools/file_io.hpp"
#include "modules/lsp/file_uri.hpp"
#include "modules/lsp/json_rpc_client.hpp"
#include "modules/lsp/lsp_session.hpp"
#include "modules/lsp/protocol.hpp"

namespace korvane::lsp {

namespace fs = std::filesystem;
namespace json = quorl::json;

tl::expected<std::vector<SymbolMatch>, std::string> LspSession::resolve_reference_targets(
    std::string_view query, const std::optional<std::string>& kind,
    const std::optional<std::string>& filter, std::stop_token stop) {
  const auto server = ensure_server();
  if (!server) return tl::make_unexpected(std::string("language server unavailable"));
  std::vector<IndexedSymbol> symbols;
  if (!filter) {
    auto index = index_project_symbols(*server, stop);
    if (!index) return tl::make_unexpected(std::move(index.error()));
    symbols = std::move(index->symbols);
  } else {
    auto entry = index_file_symbols(*server, *filter, root_ / *filter, stop);
    if (!entry) return tl::make_unexpected(std::move(entry.error()));
    for (auto& s : entry->symbols) {
      if (s.path == *filter) symbols.push_back(std::move(s));
    }
  }
  auto scored = score_symbols(symbols, query, std::nullopt);
  if (kind) {
    const std::string wanted = agents::ascii_lowercase(*kind);
    std::erase_if(scored, [&](const ScoredSymbol& s) {
      return agents::ascii_lowercase(s.symbol.kind) != wanted;
    });
  }
  // Without a kind preference every entry matches its kind, so this is rank, name, path.
  sort_scored_symbols(scored);
  std::vector<SymbolMatch> matches;
  matches.reserve(scored.size());
  for (const auto& s : scored) matches.push_back(to_symbol_match(s.symbol));
  return matches;
}

tl::expected<PositionReferences, std::string> LspSession::find_references_at_position(
    std::string_view path, const std::optional<SymbolMatch>& target, uint32_t line, uint32_t column,
    size_t limit, bool include_declaration, std::stop_token stop) {
  const auto server = ensure_server();
  if (!server) return tl::make_unexpected(std::string("language server unavailable"));
  const fs::path file = root_ / fs::path(std::string(path));
  auto text = agents::tools::read_utf8(file);
  if (!text) return tl::make_unexpected(fmt::format("{}: read failed: {}", path, text.error()));
  const auto uri = file_uri_from_path(file);
  if (!uri) return tl::make_unexpected(fmt::format("{}: invalid file URI", path));
  const auto timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(config_.request_timeout);
  auto locations = server->references(*uri, *text, line, column, include_declaration,
                                      LspServer::Clock::now() + timeout, stop);
  if (!locations) {
    if (locations.error() == kRequestTimedOut) {
      return tl::make_unexpected(
          fmt::format("textDocument/references timed out after {}ms", timeout.count()));
    }
    return tl::make_unexpected(
        fmt::format("textDocument/references failed: {}", locations.error()));
  }

  PositionReferences found;
  found.target.path = std::string(path);
  found.target.symbol = target;
  if (!target) {
    if (auto at = symbol_at_position_with_server(*server, path, line, column, stop); at && *at) {
      found.target.symbol = to_symbol_match(**at);
    }
  }
  found.target.source = std::string(config_.id);
  found.target.line = line;
  found.target.column = column;
  found.limit_applied = locations->size() > limit;
  const size_t kept = std::min(limit, locations->size());
  for (size_t i = 0; i < kept; ++i) {
    found.references.push_back(index_reference_location(*server, (*locations)[i], stop));
  }
  return found;
}

tl::expected<std::optional<IndexedSymbol>, std::string> LspSession::symbol_at_position_with_server(
    LspServer& server, std::string_view path, uint32_t line, uint32_t column,
    std::stop_token stop) {
  auto entry = index_file_symbols(server, path, root_ / fs::path(std::string(path)), stop);
  if (!entry) return tl::make_unexpected(std::move(entry.error()));
  return smallest_enclosing_symbol(entry->tree, line, column);
}

IndexedReference LspSession::index_reference_location(LspServer& server,
                                                      const quorl::json::Value& location,
                                                      std::stop_token stop) {
  IndexedReference reference;
  reference.source = std::string(config_.id);
  // An entry that is no Location keeps what can be read of it: its uri text, if any.
  const auto read = json::from_value<LspLocation>(location);
  LspLocation loc = read ? *read : LspLocation{};
  if (!read && location.is_object() && location.contains("uri") && location["uri"].is_string()) {
    loc.uri = location["uri"].get<std::string>();
  }
  reference.line = one_based(loc.range.start.line);
  reference.column = one_based(loc.range.start.character);
  const auto file = file_path_from_uri(loc.uri);
  if (!file) {
    reference.path = loc.uri;
    return reference;
  }
  const auto relative = strip_root(root_, *file);
  if (!relative) {
    reference.path = file->string();
    return reference;
  }
  reference.path = label_text(*relative);
  if (auto at = symbol_at_position_with_server(server, reference.path, reference.line,
                                               reference.column, stop)) {
    reference.symbol = std::move(*at);
  }
  reference.context = content_around_line(*file, reference.line, 1);
  return reference;
}

tl::expected<std::vector<IndexedSymbolTree>, std::string> LspSession::file_symbols_overview(
    std::string_view path, std::stop_token stop) {
  const auto server = ensure_server();
  if (!server) return tl::make_unexpected(std::string("language server unavailable"));
  auto entry = index_file_symbols(*server, path, root_ / fs::path(std::string(path)), stop);
  if (!entry) return tl::make_unexpected(std::move(entry.error()));
  return std::move(entry->tree);
}

}  // namespace korvane::lsp
