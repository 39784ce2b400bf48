// LspRegistry: the references lookup (by name across the project's languages, or at an exact
// position) and the per-file symbols overview.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "modules/lsp/lsp_registry.hpp"
#include "process/os_error.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace korvane::lsp {
namespace {

namespace fs = std::filesystem;

std::string canonicalize_failure(const std::error_code& ec) {
  return fmt::format("failed to canonicalize project root: {}", process::os_error_text(ec.value()));
}

bool names_regular_file(const fs::path& path) {
  // With ec, a missing or unreachable path counts as no regular file instead of throwing; a link
  // is followed to its target.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The row claiming the file's extension, or why there is none: "file has no extension",
// "unsupported file extension".
tl::expected<const LanguageConfig*, std::string> language_of(const fs::path& file) {
  const std::string name = file.filename().native();
  const auto extension = file_extension(name);
  if (!extension || !quorl::text::is_valid_utf8(*extension)) {
    return tl::make_unexpected(std::string("file has no extension"));
  }
  const LanguageConfig* config = lookup_by_extension(*extension);
  if (config == nullptr) return tl::make_unexpected(std::string("unsupported file extension"));
  return config;
}

// The name below the root of a path resolve_project_path gave. A link inside the root leads to
// its target: a file reached through a linked folder is asked for under the one name its server
// knows it by.
std::string project_label(const fs::path& root, const fs::path& resolved) {
  return label_text(strip_root(root, resolved).value_or(resolved));
}

}  // namespace

// Goes from a name to one declaration, then asks that declaration's server for its references.
// Each usable language is searched in turn, the matches are put in one ranking, and the lookup
// goes on only when exactly one of them is exact. A path narrows the search to that file and its
// language; with both line and column as well, the search by name is skipped and the position
// itself is asked about.
FindReferencingSymbolsOutput LspRegistry::find_references(std::optional<uint32_t> line,
                                                          std::optional<uint32_t> column,
                                                          const fs::path& root, std::string query,
                                                          const std::optional<std::string>& kind,
                                                          const std::optional<std::string>& path,
                                                          size_t limit, bool include_declaration,
                                                          std::stop_token stop) {
  // One deadline covers the whole call, so time spent searching for the name is taken from the
  // references request.
  const Deadline deadline = std::chrono::steady_clock::now() + call_limit_;
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) {
    return references_error(std::move(query), "workspace_error",
                            SymbolSearchFailure{"workspace", canonicalize_failure(ec)});
  }
  std::optional<std::string> filter;
  const LanguageConfig* filter_language = nullptr;
  if (path) {
    const auto resolved = resolve_project_path(canonical, *path);
    if (!resolved) {
      return references_error(std::move(query), "workspace_error",
                              SymbolSearchFailure{"workspace", resolved.error()});
    }
    if (!names_regular_file(*resolved)) {
      return references_error(std::move(query), "not_file", std::nullopt);
    }
    // A line without a column, or the reverse, is ignored and the lookup goes by name, as it does
    // when there is no path.
    if (line && column) {
      return find_references_at_exact_position(canonical, std::move(query), *path, *line, *column,
                                               limit, include_declaration, stop, deadline);
    }
    // By name: every language that has a server, claims the filter's extension and has a
    // project marker.
    auto language = language_of(*resolved);
    if (!language) return references_error(std::move(query), "unsupported_language", std::nullopt);
    filter_language = *language;
    filter = project_label(canonical, *resolved);
  }
  std::vector<std::pair<const LanguageConfig*, fs::path>> taken;
  for (const auto& row : LANGUAGES) {
    const auto binary = binary_for(row.id);
    if (!binary) continue;
    // Compared by address: the row lookup_by_extension gives must be the element of LANGUAGES
    // itself, not a copy.
    if (filter_language != nullptr && filter_language != &row) continue;
    if (!project_has_language(canonical, row)) continue;
    taken.emplace_back(&row, *binary);
  }
  // Reached with a filter too, when its language has no server or the project lacks its marker.
  if (taken.empty())
    return references_error(std::move(query), "unsupported_language", std::nullopt);

  std::vector<SymbolMatch> candidates;
  std::vector<SymbolSearchFailure> failures;
  size_t failed = 0;  // languages that could not be searched at all
  for (const auto& [row, binary] : taken) {
    // Once time is up the loop still runs through the remaining languages, so that each is named
    // in failures and counted in failed.
    if (std::chrono::steady_clock::now() >= deadline) {
      ++failed;
      failures.push_back({std::string(row->id), "not searched: the call's time limit ran out"});
      continue;
    }
    auto found = session_for(canonical, *row, binary)
                     ->resolve_reference_targets(query, kind, filter, stop, deadline);
    if (!found) {
      ++failed;
      failures.push_back({std::string(row->id), std::move(found.error())});
      continue;
    }
    if (!found->errors.empty()) {
      // Files that could not be indexed are reported even when others gave matches. The language
      // counts as failed just when it indexed no file and matched nothing, since then its silence
      // does not show that the name is missing.
      if (found->indexed_files == 0 && found->matches.empty()) ++failed;
      failures.push_back({std::string(row->id), unindexed_files_reason(found->errors)});
    }
    candidates.insert(candidates.end(), std::make_move_iterator(found->matches.begin()),
                      std::make_move_iterator(found->matches.end()));
  }
  const std::string lowered = quorl::text::ascii_lowercase(query);
  // Smaller keys come first: exactness decides, then the rank against the lowercased query. The
  // lambda reads query by reference, so query may be moved away only after the sort and
  // exact_matches.
  const auto key = [&](const SymbolMatch& m) {
    return std::pair{exactness(m.name, m.name_path, m.kind, query), symbol_match_rank(m, lowered)};
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const SymbolMatch& a, const SymbolMatch& b) {
                     const auto ka = key(a);
                     const auto kb = key(b);
                     // Equal keys fall back to name, then path; what is still equal keeps the
                     // order of LANGUAGES and of each session's list.
                     if (ka != kb) return ka < kb;
                     if (a.name != b.name) return a.name < b.name;
                     return a.path < b.path;
                   });
  // Only a declaration the query names exactly is a target; a loose match is a candidate.
  auto exact = exact_matches(candidates, query);

  if (candidates.empty()) {
    // Of three languages, three failed gives references_failed, but two failed and one searched
    // without a match gives target_not_found; failures then names the two.
    auto out = references_error(std::move(query),
                                failed == taken.size() ? "references_failed" : "target_not_found",
                                std::nullopt);
    out.failures = std::move(failures);
    return out;
  }
  // No exact match is treated like several: even a single loose candidate is offered for choice,
  // not taken as the target.
  if (exact.size() != 1) {
    auto out = references_error(std::move(query), "ambiguous_target", std::nullopt);
    // The list is already sorted, so the cut drops the worst: of 73 candidates the first 50 stay
    // and omitted is 23. The count must be taken before the resize.
    if (candidates.size() > kMaxReferenceCandidates) {
      out.omitted = candidates.size() - kMaxReferenceCandidates;
      candidates.resize(kMaxReferenceCandidates);
    }
    out.candidates = std::move(candidates);
    out.failures = std::move(failures);
    return out;
  }
  candidates = std::move(exact);
  const SymbolMatch target = candidates.front();
  // The source of a match is read as a language id, which leads back to the row and binary its
  // session was opened with.
  const auto language = std::find_if(taken.begin(), taken.end(),
                                     [&](const auto& t) { return t.first->id == target.source; });
  if (language == taken.end()) {
    return references_error(
        std::move(query), "references_failed",
        SymbolSearchFailure{target.source, "resolved target language is no longer available"});
  }
  auto found = session_for(canonical, *language->first, language->second)
                   ->find_references_at_position(target.path, target, target.line, target.column,
                                                 limit, include_declaration, stop, deadline);
  if (!found) {
    return references_error(std::move(query), "references_failed",
                            SymbolSearchFailure{target.source, std::move(found.error())});
  }
  // Failures of other languages stay in the report, so a match does not hide that the search may
  // have been incomplete.
  return references_report(std::move(query), std::move(*found), std::move(candidates),
                           std::move(failures));
}

// Asks about the given position without looking for a name, so no symbol is passed to the session
// and the report has no candidates. The root is expected to be canonical already, as
// find_references passes it. Unlike the search by name, this asks for no project marker, and the
// reason for an unsupported file is put in failures.
FindReferencingSymbolsOutput LspRegistry::find_references_at_exact_position(
    const fs::path& root, std::string query, const std::string& path, uint32_t line,
    uint32_t column, size_t limit, bool include_declaration, std::stop_token stop,
    Deadline deadline) {
  const auto resolved = resolve_project_path(root, path);
  if (!resolved) {
    return references_error(std::move(query), "workspace_error",
                            SymbolSearchFailure{"workspace", resolved.error()});
  }
  if (!names_regular_file(*resolved))
    return references_error(std::move(query), "not_file", std::nullopt);
  const auto language = language_of(*resolved);
  if (!language) {
    return references_error(std::move(query), "unsupported_language",
                            SymbolSearchFailure{"workspace", language.error()});
  }
  const LanguageConfig& row = **language;
  const auto binary = binary_for(row.id);
  if (!binary) {
    return references_error(std::move(query), "unsupported_language",
                            SymbolSearchFailure{std::string(row.id), server_not_found_reason(row)});
  }
  auto found =
      session_for(root, row, *binary)
          ->find_references_at_position(project_label(root, *resolved), std::nullopt, line, column,
                                        limit, include_declaration, stop, deadline);
  if (!found) {
    return references_error(std::move(query), "references_failed",
                            SymbolSearchFailure{std::string(row.id), std::move(found.error())});
  }
  return references_report(std::move(query), std::move(*found), {}, {});
}

// Resolves the path to a language and its server, asks for the file's symbol tree and groups it by
// kind. Besides a server, the language's project marker is required here.
GetSymbolsOverviewOutput LspRegistry::symbols_overview(const fs::path& root, std::string path,
                                                       uint32_t depth, std::stop_token stop) {
  const Deadline deadline = std::chrono::steady_clock::now() + call_limit_;
  GetSymbolsOverviewOutput out;
  // Moves path and out away, so it may run once and its result must be returned at once.
  const auto fail = [&](std::string status, std::optional<SymbolSearchFailure> failure) {
    out.path = std::move(path);
    out.status = std::move(status);
    if (failure) out.failures.push_back(std::move(*failure));
    return std::move(out);
  };
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec)
    return fail("workspace_error", SymbolSearchFailure{"workspace", canonicalize_failure(ec)});
  const auto resolved = resolve_project_path(canonical, path);
  if (!resolved) return fail("workspace_error", SymbolSearchFailure{"workspace", resolved.error()});
  if (!names_regular_file(*resolved)) return fail("not_file", std::nullopt);
  const auto language = language_of(*resolved);
  if (!language) return unsupported_overview(std::move(path), language.error());
  const LanguageConfig& row = **language;
  const auto binary = binary_for(row.id);
  if (!binary) return unsupported_overview(std::move(path), server_not_found_reason(row));
  if (!project_has_language(canonical, row)) {
    return unsupported_overview(std::move(path), no_marker_reason(row));
  }
  auto tree = session_for(canonical, row, *binary)
                  ->file_symbols_overview(project_label(canonical, *resolved), stop, deadline);
  // Set before the check, so a failed index also names its language; the earlier exits leave
  // source empty.
  out.source = std::string(row.id);
  if (!tree) {
    return fail("index_failed", SymbolSearchFailure{std::string(row.id), std::move(tree.error())});
  }
  out.path = std::move(path);
  out.status = tree->empty() ? "no_matches" : "matches";
  out.symbols = group_overview_symbols(*tree, depth);
  return out;
}

}  // namespace korvane::lsp
