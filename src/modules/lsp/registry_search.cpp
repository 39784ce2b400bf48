// LspRegistry: the project-wide symbol search over every language the project holds.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include "modules/lsp/lsp_registry.hpp"
#include "process/os_error.hpp"

namespace korvane::lsp {
namespace {

namespace fs = std::filesystem;

// Clamps at the largest uint64_t instead of wrapping. The test subtracts so that it cannot
// overflow itself: with a two below the maximum, b = 2 still fits exactly, while b = 3 exceeds the
// gap of 2 and gives the maximum.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

std::string joined(std::span<const std::string_view> parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The debug forms the log lines use: None / Some("class"), ["go", "python"].
std::string optional_debug(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : "None";
}

std::string list_debug(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", ids[i]);
  }
  return out + "]";
}

}  // namespace

std::string no_marker_reason(const LanguageConfig& config) {
  return fmt::format("no project marker found ({})", joined(config.markers, ", "));
}

std::string server_not_found_reason(const LanguageConfig& config) {
  return fmt::format("{} not found", config.command);
}

// Settles which languages can be searched, asks their sessions one after another, then merges,
// ranks and cuts the matches. Trouble is told through the report's status and failures, so a
// language that fails does not hide what the others found.
SymbolSearchReport LspRegistry::search_symbols(const fs::path& root, std::string_view query,
                                               const std::optional<std::string>& kind, size_t limit,
                                               std::stop_token stop) {
  SymbolSearchReport report;
  std::error_code ec;
  // The error_code form reports a missing root here instead of throwing. The marker check and the
  // session lookup below both get this resolved path, not the one passed in.
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) {
    report.status = "workspace_error";
    report.failures.push_back({"workspace", fmt::format("failed to canonicalize project root: {}",
                                                        process::os_error_text(ec.value()))});
    return report;
  }

  std::vector<std::pair<const LanguageConfig*, fs::path>> queried;
  for (const auto& row : LANGUAGES) {
    const auto binary = binary_for(row.id);
    // The binary is tested before the markers, so a language lacking both is reported as "not
    // found", not as lacking a marker.
    if (!binary) {
      report.languages_skipped.push_back({std::string(row.id), server_not_found_reason(row)});
    } else if (!project_has_language(canonical, row)) {
      report.languages_skipped.push_back({std::string(row.id), no_marker_reason(row)});
    } else {
      queried.emplace_back(&row, *binary);
      report.languages_queried.emplace_back(row.id);
    }
  }
  // Past this return queried holds at least one row, which the comparison with failed at the end
  // relies on.
  if (queried.empty()) {
    log_(fmt::format("lsp: symbol search '{}' \u2014 no LSP-enabled languages detected in project",
                     query));
    report.status = "no_supported_languages";
    return report;
  }

  const auto start = std::chrono::steady_clock::now();
  // One deadline covers the whole call: time spent on an early row is lost to the rows after it.
  const Deadline deadline = start + call_limit_;
  log_(fmt::format("lsp: symbol search query='{}' kind={} limit={} languages={}", query,
                   optional_debug(kind), limit, list_debug(report.languages_queried)));
  // Counts the languages that gave nothing because of an error. It can be lower than the number of
  // failures, which also holds partial errors and languages not reached.
  size_t failed = 0;
  std::vector<SymbolMatch> candidates;
  for (const auto& [row, binary] : queried) {
    const std::string id(row->id);
    // A language the time did not reach is no failure of its own.
    if (std::chrono::steady_clock::now() >= deadline) {
      report.failures.push_back({id, "not searched: the call's time limit ran out"});
      continue;
    }
    auto found =
        session_for(canonical, *row, binary)->search_symbols(query, kind, limit, stop, deadline);
    if (!found) {
      ++failed;
      report.failures.push_back({id, std::move(found.error())});
      continue;
    }
    report.indexed_files = saturating_add(report.indexed_files, found->indexed_files);
    report.cache_hits = saturating_add(report.cache_hits, found->cache_hits);
    report.kind_filter_relaxed = report.kind_filter_relaxed || found->kind_filter_relaxed;
    report.limit_applied = report.limit_applied || found->limit_applied;
    if (!found->errors.empty()) {
      // Errors alone do not make a language failed: with 3 files indexed and 1 unreadable, the
      // failure is listed but failed stays as it was. Running out of time does not count either.
      if (found->indexed_files == 0 && found->matches.empty() && !found->out_of_time) ++failed;
      report.failures.push_back({id, unindexed_files_reason(found->errors)});
    }
    log_(
        fmt::format("lsp[{}]: document-symbol index returned {} matches ({} indexed files, {} "
                    "cache hits)",
                    id, found->matches.size(), found->indexed_files, found->cache_hits));
    for (const auto& symbol : found->matches) candidates.push_back(to_symbol_match(symbol));
  }

  // Sorted across languages before the cut, so the limit drops the lowest ranked matches, not
  // those of the languages asked last.
  sort_symbol_matches(candidates, query, kind);
  // The limit went to each session separately, so the merged list can exceed it: with a limit of
  // 10, two languages giving 7 each make 14, and 4 are dropped.
  if (candidates.size() > limit) {
    candidates.resize(limit);
    report.limit_applied = true;
  }
  report.symbols = std::move(candidates);
  if (!report.symbols.empty()) {
    // A failure beside matches lowers the status to partial_index.
    report.status = report.failures.empty() ? "matches" : "partial_index";
  } else if (failed == queried.size()) {
    // Needs every queried language to have failed. If one of two fails and the other is not
    // reached, failed is 1 against 2 and the status is partial_index.
    report.status = "index_failed";
  } else {
    report.status = report.failures.empty() ? "no_matches" : "partial_index";
  }
  log_(fmt::format("lsp: symbol search returned {} matches across {} language(s) ({}ms)",
                   report.symbols.size(), queried.size(),
                   std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count()));
  return report;
}

}  // namespace korvane::lsp
