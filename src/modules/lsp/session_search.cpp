// LspSession: symbol search over the session's index, and the workspace/symbol fallback with
// its warm-up for servers whose document symbols gave nothing.

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "modules/lsp/file_uri.hpp"
#include "modules/lsp/json_rpc_client.hpp"
#include "modules/lsp/lsp_session.hpp"
#include "text/utf8.hpp"

namespace korvane::lsp {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A regular file (links not followed) with one of the row's extensions that its skip_file keeps.
bool is_source_file(const fs::directory_entry& entry, const LanguageConfig& config) {
  std::error_code ec;
  const auto status = entry.symlink_status(ec);
  if (ec || !fs::is_regular_file(status)) return false;
  return has_row_extension(config, entry.path().filename().native()) &&
         !config.skip_file(entry.path());
}

}  // namespace

// Answers from the index whenever at least one file could be indexed. Failures of single files
// travel in result.errors beside the matches; an error is returned only when there is no server,
// the files can't be listed, or the fallback itself fails.
tl::expected<SessionSymbolSearch, std::string> LspSession::search_symbols_once(
    std::string_view query, const std::optional<std::string>& kind, size_t limit,
    std::stop_token stop, Deadline deadline) {
  const auto server = ensure_server(deadline);
  if (!server) return tl::make_unexpected(unavailable_reason());
  auto index = index_project_symbols(*server, stop, deadline);
  if (!index) return tl::make_unexpected(std::move(index.error()));
  auto scored = score_symbols(index->symbols, query, kind);
  // A server that stopped answering was discarded, and no time is left after the limit.
  if (scored.empty() && index->indexed_files == 0 && !index->errors.empty() &&
      !index->server_stopped && !index->out_of_time) {
    // An index that worked but holds no match is a valid empty answer and does not come here. The
    // shared pointer is passed on, not a reference, because the fallback may have to discard this
    // server.
    auto fallback = workspace_symbol_fallback(server, std::string(query), stop, deadline);
    if (!fallback) return tl::make_unexpected(std::move(fallback.error()));
    // The server's own idea of a match is not taken over: its symbols go through the same scoring
    // as indexed ones, which drops those that don't fit the query.
    scored = score_symbols(*fallback, query, kind);
  }
  SessionSymbolSearch result;
  // The kind filter has to run before the cut, or the limit would count symbols that are then
  // removed. With limit 10, kind "class" and 12 functions plus 3 classes scored, 3 matches come
  // back and limit_applied is false.
  result.kind_filter_relaxed = apply_soft_kind_filter(scored, kind);
  sort_scored_symbols(scored);
  const size_t kept = std::min(limit, scored.size());
  result.limit_applied = scored.size() > limit;
  result.matches.reserve(kept);
  for (size_t i = 0; i < kept; ++i) result.matches.push_back(std::move(scored[i].symbol));
  // After a fallback this is still 0 and the errors are kept, so the caller can see why the index
  // gave nothing even when matches are present.
  result.indexed_files = index->indexed_files;
  result.cache_hits = index->cache_hits;
  result.errors = std::move(index->errors);
  result.out_of_time = index->out_of_time;
  return result;
}

tl::expected<std::vector<IndexedSymbol>, std::string> LspSession::workspace_symbol_fallback(
    const std::shared_ptr<LspServer>& server, const std::string& query, std::stop_token stop,
    Deadline deadline) {
  // With no document open the server may not have loaded a project to search yet, so one file per
  // workspace is opened first.
  if (server->open_document_count() == 0) warm_up(server, stop, deadline);
  const auto timeout = request_limit(*server, "workspaceSymbol");
  // Set after the warm-up, so the wait there does not eat into the request's own limit. It does
  // use up the caller's deadline.
  const auto own_deadline = Clock::now() + timeout;
  auto answer = server->workspace_symbol(query, std::min(own_deadline, deadline), stop);
  if (answer) server->note_answered("workspaceSymbol");
  if (!answer) {
    // Our caller gave up; the server did nothing wrong.
    if (stop.stop_requested()) return tl::make_unexpected(answer.error());
    // Tells which of the two deadlines ended the wait. With a limit of 30 s and 5 s left to the
    // caller, the caller's came first, so the message must not say that the server used up its 30
    // s.
    if (answer.error() == kRequestTimedOut && deadline < own_deadline) {
      return tl::make_unexpected(
          std::string("workspace/symbol not answered within the call's time limit"));
    }
    if (answer.error() == kRequestTimedOut) {
      // Cancelled; a live server that is slow on one request is kept.
      log_(
          fmt::format("lsp[{}]: workspace_symbol not answered within {}ms \u2014 cancelled, the "
                      "server is kept",
                      config_.id, timeout.count()));
      return tl::make_unexpected(
          fmt::format("workspace/symbol timed out after {}ms", timeout.count()));
    }
    log_(fmt::format("lsp[{}]: workspace_symbol failed: {}", config_.id, answer.error()));
    // An error answer from a live server is no reason to restart it; one whose process or
    // connection has ended is dropped.
    if (!server->alive()) discard_server(server);
    return tl::make_unexpected(fmt::format("workspace/symbol failed: {}", answer.error()));
  }
  std::vector<IndexedSymbol> symbols;
  for (const auto& entry : *answer) {
    // Entries that can't be read, or whose URI names no file, are left out without failing the
    // rest.
    if (auto symbol = indexed_symbol_from_symbol_information(entry)) {
      symbols.push_back(std::move(*symbol));
    }
  }
  return symbols;
}

// Opens one file in each workspace root and takes the diagnostics for it as the sign that the
// workspace is loaded. Nothing is returned: a warm-up that fails or runs out of time still lets
// the request go ahead.
void LspSession::warm_up(const std::shared_ptr<LspServer>& server, std::stop_token stop,
                         Deadline deadline) {
  const auto roots = discover_workspace_roots(root_);
  log_(fmt::format("lsp[{}]: warm-up scanning {} workspace root(s)", config_.id, roots.size()));
  std::vector<std::string> opened;
  for (const auto& workspace : roots) {
    if (auto uri = open_entrypoint(server, workspace)) opened.push_back(std::move(*uri));
  }
  if (opened.empty()) {
    log_(fmt::format(
        "lsp[{}]: warm-up skipped (no {} file found)", config_.id,
        config_.extensions.empty() ? std::string_view("source") : config_.extensions.front()));
    return;
  }
  log_(fmt::format("lsp[{}]: warm-up opened {} workspace(s)", config_.id, opened.size()));
  auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(config_.warmup_budget);
  // The wait is cut to what the caller has left: a budget of 20 s with 3 s to go becomes 3 s. A
  // deadline already passed gives 0 instead of a negative budget.
  if (deadline != kNoDeadline) {
    budget = std::min(
        budget,
        std::max(std::chrono::milliseconds(0),
                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
  }
  wait_for_all_loaded(*server, opened, budget, log_, stop);
}

// Tries the configured entry files in their order, then one source file from each source
// directory. A candidate that can't be opened moves the search on to the next, and nullopt means
// that this root takes no part in the wait.
std::optional<std::string> LspSession::open_entrypoint(const std::shared_ptr<LspServer>& server,
                                                       const fs::path& workspace_root) {
  for (const auto entry : config_.entry_files) {
    if (auto uri = try_open(server, workspace_root / entry)) return uri;
  }
  for (const auto dir : config_.source_dirs) {
    if (const auto file = find_source_file(workspace_root / dir, config_)) {
      if (auto uri = try_open(server, *file)) return uri;
    }
  }
  return std::nullopt;
}

// The root itself comes first, with or without a package.json. Below it, only direct children of
// apps and packages that hold a package.json count.
std::vector<fs::path> discover_workspace_roots(const fs::path& root) {
  std::vector<fs::path> roots{root};
  for (const char* group : {"apps", "packages"}) {
    std::error_code ec;
    fs::directory_iterator it(root / group, ec);
    // A project without this folder is normal, so it is passed over silently.
    if (ec) continue;
    // An error while reading the next entry ends this listing.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      // The link itself is judged, not its target, so a linked directory does not become a root.
      const auto status = it->symlink_status(entry_ec);
      if (entry_ec || !fs::is_directory(status)) continue;
      const bool has_package = fs::exists(it->path() / "package.json", entry_ec);
      if (!entry_ec && has_package) roots.push_back(it->path());
    }
  }
  return roots;
}

// Depth-first with its own stack. Subdirectories are only pushed while a directory is listed, so a
// source file directly in it wins over deeper ones. Which of several is found depends on the
// listing order.
std::optional<fs::path> find_source_file(const fs::path& dir, const LanguageConfig& config) {
  // dir has depth 0 and directories at depth 3 are still listed but not entered further:
  // dir/a/b/c/x can be found, dir/a/b/c/d/x can't.
  constexpr int kMaxDepth = 3;
  std::vector<std::pair<fs::path, int>> stack{{dir, 0}};
  while (!stack.empty()) {
    auto [current, depth] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) continue;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (is_source_file(*it, config)) return it->path();
      std::error_code type_ec;
      const auto status = it->symlink_status(type_ec);
      if (type_ec || !fs::is_directory(status) || depth >= kMaxDepth) continue;
      if (!is_skipped_dir_name(quorl::text::to_valid_utf8(it->path().filename().native()))) {
        stack.emplace_back(it->path(), depth + 1);
      }
    }
  }
  return std::nullopt;
}

// All files share one budget and are waited for in turn. With 10000 ms, a first file that takes
// 4000 ms leaves up to 6000 ms for the second.
void wait_for_all_loaded(LspServer& server, const std::vector<std::string>& uris,
                         std::chrono::milliseconds budget, const LogLine& log,
                         std::stop_token stop) {
  const std::string_view id = server.config().id;
  const auto start = Clock::now();
  for (size_t i = 0; i < uris.size(); ++i) {
    const auto used = Clock::now() - start;
    // Keeps budget - used from going negative in the wait below.
    if (used > budget) {
      log(fmt::format("lsp[{}]: warm-up wait budget exhausted; {} of {} workspaces not loaded", id,
                      uris.size() - i, uris.size()));
      return;
    }
    const auto loaded = server.wait_for_diagnostics(uris[i], budget - used, stop);
    // The time shown runs from the start of the whole wait, not of this file's.
    log(fmt::format("lsp[{}]: warm-up {} {} ({}ms)", id, loaded ? "loaded" : "timed out on",
                    uris[i], elapsed_ms(start)));
  }
  log(fmt::format("lsp[{}]: warm-up complete ({}ms)", id, elapsed_ms(start)));
}

}  // namespace korvane::lsp
