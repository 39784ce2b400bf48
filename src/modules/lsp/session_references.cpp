// LspSession: settling a declaration by name, its references at a position, and one file's
// symbol tree for the overview.

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "files/file_io.hpp"
#include "json/read.hpp"
#include "modules/lsp/file_uri.hpp"
#include "modules/lsp/json_rpc_client.hpp"
#include "modules/lsp/lsp_session.hpp"
#include "modules/lsp/protocol.hpp"
#include "modules/lsp/source_file.hpp"
#include "text/ascii.hpp"

namespace korvane::lsp {

namespace fs = std::filesystem;
namespace json = quorl::json;

namespace {

// Whether outer's range holds inner's, and is not the same range.
bool strictly_encloses(const SymbolRange& outer, const SymbolRange& inner) {
  const auto before = [](uint32_t line_a, uint32_t column_a, uint32_t line_b, uint32_t column_b) {
    return line_a < line_b || (line_a == line_b && column_a <= column_b);
  };
  return outer != inner &&
         before(outer.start_line, outer.start_column, inner.start_line, inner.start_column) &&
         before(inner.end_line, inner.end_column, outer.end_line, outer.end_column);
}

// Leaves out every match that lies inside another match of the file ranked at least as well:
// a function's parameters and locals match its name (by name or by name path), and would make
// every lookup of the function by name ambiguous. A better match inside a worse one (method
// area in class ReadAreaTools, for the query area) stays.
void drop_nested_matches(std::vector<ScoredSymbol>& scored) {
  std::vector<bool> nested(scored.size(), false);
  for (size_t i = 0; i < scored.size(); ++i) {
    const ScoredSymbol& inner = scored[i];
    for (size_t j = 0; j < scored.size() && !nested[i]; ++j) {
      const ScoredSymbol& outer = scored[j];
      nested[i] = j != i && outer.rank <= inner.rank && outer.symbol.path == inner.symbol.path &&
                  strictly_encloses(outer.symbol.range, inner.symbol.range);
    }
  }
  size_t i = 0;
  std::erase_if(scored, [&](const ScoredSymbol&) { return nested[i++]; });
}

}  // namespace

tl::expected<ReferenceTargets, std::string> LspSession::resolve_reference_targets_once(
    std::string_view query, const std::optional<std::string>& kind,
    const std::optional<std::string>& filter, std::stop_token stop, Deadline deadline) {
  const auto server = ensure_server(deadline);
  if (!server) return tl::make_unexpected(unavailable_reason());
  ReferenceTargets found;
  std::vector<IndexedSymbol> symbols;
  if (!filter) {
    auto index = index_project_symbols(*server, stop, deadline);
    if (!index) return tl::make_unexpected(std::move(index.error()));
    // Without every file the one match found may not be the only one, and no match says
    // nothing: a pass cut short by the time limit or by a server that stopped fails.
    if (index->out_of_time || (index->server_stopped && !index->errors.empty())) {
      return tl::make_unexpected(std::move(index->errors.back()));
    }
    symbols = std::move(index->symbols);
    // A declaration in a file that could not be read is not among the matches: the file is named.
    found.errors = std::move(index->errors);
    found.indexed_files = index->indexed_files;
  } else {
    auto entry = index_file_symbols(*server, *filter, root_ / *filter, stop, deadline);
    if (!entry) return tl::make_unexpected(std::move(entry.error()));
    for (auto& s : entry->symbols) {
      if (s.path == *filter) symbols.push_back(std::move(s));
    }
    found.indexed_files = 1;
  }
  auto scored = score_symbols(symbols, query, std::nullopt);
  if (kind) {
    const std::string wanted = quorl::text::ascii_lowercase(*kind);
    std::erase_if(scored, [&](const ScoredSymbol& s) {
      return quorl::text::ascii_lowercase(s.symbol.kind) != wanted;
    });
  }
  drop_nested_matches(scored);
  // Without a kind preference every entry matches its kind, so this is rank, name, path.
  sort_scored_symbols(scored);
  found.matches.reserve(scored.size());
  for (const auto& s : scored) found.matches.push_back(to_symbol_match(s.symbol));
  return found;
}

tl::expected<PositionReferences, std::string> LspSession::find_references_at_position_once(
    std::string_view path, const std::optional<SymbolMatch>& target, uint32_t line, uint32_t column,
    size_t limit, bool include_declaration, std::stop_token stop, Deadline deadline) {
  const auto server = ensure_server(deadline);
  if (!server) return tl::make_unexpected(unavailable_reason());
  const fs::path file = root_ / fs::path(std::string(path));
  auto text = read_source_text(root_, file);
  if (!text) {
    return tl::make_unexpected(fmt::format("{}: read failed: {}", path, text.error().describe()));
  }
  const auto uri = file_uri_from_path(file);
  if (!uri) return tl::make_unexpected(fmt::format("{}: invalid file URI", path));

  // Files changed on disk since they were sent would be answered from their old text, and
  // files changed by commands from what the server loaded.
  refresh_open_documents(*server);
  // A server that adds what it is told while indexing to the round under way announces nothing
  // for it: told only once that round is over, it begins one of its own.
  if (config_.publishes_before_indexing) server->wait_while_indexing(deadline, stop);
  sync_changed_files(server, {}, deadline);
  if (auto opened = server->open_or_save(*uri, *text); !opened) {
    if (!server->alive()) discard_server(*server);
    return tl::make_unexpected(fmt::format("textDocument/references failed: {}", opened.error()));
  }
  // A server still loading the project answers from the files it has seen so far, as if that
  // were all.
  const auto first_analysis = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(waits_.cold_diagnostics, waits_.cold_request));
  if (!server->wait_for_first_analysis(std::min(LspServer::Clock::now() + first_analysis, deadline),
                                       stop) &&
      server->alive() && !stop.stop_requested() && LspServer::Clock::now() < deadline) {
    log_(
        fmt::format("lsp[{}]: the server had not finished its first analysis after {}ms \u2014 "
                    "asking it anyway",
                    config_.id, first_analysis.count()));
  }
  const auto timeout = request_limit(*server, "references");
  const auto ask = [&]() {
    const auto own_deadline = LspServer::Clock::now() + timeout;
    auto answer = server->request_references(*uri, line, column, include_declaration,
                                             std::min(own_deadline, deadline), stop);
    if (answer) server->note_answered("references");
    if (answer || stop.stop_requested()) return answer;
    if (answer.error() == kRequestTimedOut && deadline < own_deadline) {
      return decltype(answer)(tl::unexpect, "not answered within the call's time limit");
    }
    if (answer.error() == kRequestTimedOut) {
      // The request was cancelled; a live server that is slow on one request is kept.
      log_(
          fmt::format("lsp[{}]: references not answered within {}ms \u2014 cancelled, the "
                      "server is kept",
                      config_.id, timeout.count()));
      return decltype(answer)(tl::unexpect, fmt::format("timed out after {}ms", timeout.count()));
    }
    if (!server->alive()) discard_server(*server);
    return decltype(answer)(tl::unexpect, "failed: " + answer.error());
  };
  auto locations = ask();
  // A server still busy with its first analysis of the file (a cold one loads the whole project
  // first) answers with nothing; its diagnostics for the file say that the analysis is done.
  if (locations && locations->empty() && !server->has_analysed(*uri)) {
    std::chrono::milliseconds wait = diagnostics_limit(*server);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::min(deadline, LspServer::Clock::now()));
    if (deadline != kNoDeadline) wait = std::min(wait, left);
    if (!server->wait_for_diagnostics(*uri, wait, stop)) {
      return tl::make_unexpected(fmt::format(
          "textDocument/references: the server had not finished analysing {} after {}ms", path,
          wait.count()));
    }
    locations = ask();
  }
  if (!locations) {
    return tl::make_unexpected(fmt::format("textDocument/references {}", locations.error()));
  }

  PositionReferences found;
  found.target.path = std::string(path);
  found.target.symbol = target;
  if (!target) {
    if (auto at = symbol_at_position_with_server(*server, path, line, column, stop, deadline);
        at && *at) {
      found.target.symbol = to_symbol_match(**at);
    }
  }
  found.target.source = std::string(config_.id);
  found.target.line = line;
  found.target.column = column;
  // A server that loads a linked folder as well reports each reference in it twice, under two
  // names of one file; the resolved place is listed once.
  std::set<std::tuple<std::string, uint32_t, uint32_t>> listed;
  for (const auto& location : *locations) {
    auto reference = locate_reference(location);
    if (!reference || !listed.emplace(reference->path, reference->line, reference->column).second) {
      continue;
    }
    if (found.references.size() == limit) {
      found.limit_applied = true;
      break;
    }
    index_reference_location(*server, *reference, stop, deadline);
    found.references.push_back(std::move(*reference));
  }
  return found;
}

tl::expected<std::optional<IndexedSymbol>, std::string> LspSession::symbol_at_position_with_server(
    LspServer& server, std::string_view path, uint32_t line, uint32_t column, std::stop_token stop,
    Deadline deadline) {
  auto entry =
      index_file_symbols(server, path, root_ / fs::path(std::string(path)), stop, deadline);
  if (!entry) return tl::make_unexpected(std::move(entry.error()));
  return smallest_enclosing_symbol(entry->tree, line, column);
}

std::optional<IndexedReference> LspSession::locate_reference(
    const quorl::json::Value& location) const {
  IndexedReference reference;
  reference.source = std::string(config_.id);
  const auto read = json::from_value<LspLocation>(location);
  if (!read) return std::nullopt;
  reference.line = one_based(read->range.start.line);
  reference.column = one_based(read->range.start.character);
  // Judged by where the path really leads: a ".." or a link in what the server sent must not
  // take a reference, its context or its enclosing symbol outside the project.
  const auto file = file_path_from_uri(read->uri);
  if (!file) return std::nullopt;
  std::error_code ec;
  const fs::path canonical = fs::canonical(*file, ec);
  if (ec) return std::nullopt;
  const auto relative = strip_root(root_, canonical);
  if (!relative || relative->empty()) return std::nullopt;
  reference.path = label_text(*relative);
  reference.file = canonical;
  return reference;
}

void LspSession::index_reference_location(LspServer& server, IndexedReference& reference,
                                          std::stop_token stop, Deadline deadline) {
  // A server that was discarded, or time that ran out, leaves the symbol out, not the reference.
  if (server.alive() && LspServer::Clock::now() < deadline) {
    if (auto at = symbol_at_position_with_server(server, reference.path, reference.line,
                                                 reference.column, stop, deadline)) {
      reference.symbol = std::move(*at);
    }
  }
  if (const auto text = read_source_text(root_, reference.file)) {
    reference.context = lines_around(*text, reference.line, 1, reference.column);
  }
}

tl::expected<std::vector<IndexedSymbolTree>, std::string> LspSession::file_symbols_overview_once(
    std::string_view path, std::stop_token stop, Deadline deadline) {
  const auto server = ensure_server(deadline);
  if (!server) return tl::make_unexpected(unavailable_reason());
  refresh_open_documents(*server);
  auto entry =
      index_file_symbols(*server, path, root_ / fs::path(std::string(path)), stop, deadline);
  if (!entry) return tl::make_unexpected(std::move(entry.error()));
  return std::move(entry->tree);
}

}  // namespace korvane::lsp
