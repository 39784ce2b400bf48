// LspSession: telling the server about source files that changed on disk behind its back.

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "modules/lsp/dependency_files.hpp"
#include "modules/lsp/file_uri.hpp"
#include "modules/lsp/lsp_session.hpp"
#include "modules/lsp/python_interpreter.hpp"
#include "walk/wildmatch.hpp"

namespace korvane::lsp {
namespace {

namespace fs = std::filesystem;

// File times are coarser than the clock, and a file written while the server started may have
// been read before or after the write.
constexpr auto kStartMargin = std::chrono::seconds(2);

enum ChangeType { kCreated = 1, kChanged = 2, kDeleted = 3 };

// Whether the row's server leaves `file` (below `root`) out of its index: it would start no work
// for a change to it.
bool unindexed(const LanguageConfig& config, const fs::path& root, const fs::path& file,
               uintmax_t size) {
  if (config.max_indexed_bytes > 0 && size > config.max_indexed_bytes) return true;
  if (config.unindexed_files.empty()) return false;
  const std::string below = file.lexically_relative(root).generic_string();
  for (const auto pattern : config.unindexed_files) {
    if (walk::wildmatch(pattern, below, walk::WildFlags::kPathname)) return true;
  }
  return false;
}

}  // namespace

std::optional<LspSession::FileStamp> LspSession::file_stamp(const fs::path& file) {
  std::error_code time_ec;
  std::error_code size_ec;
  FileStamp stamp{fs::last_write_time(file, time_ec), fs::file_size(file, size_ec)};
  if (time_ec) return std::nullopt;
  if (size_ec) {
    // A folder among an interpreter's site entries: its time alone tells of a change.
    std::error_code type_ec;
    if (!fs::is_directory(file, type_ec)) return std::nullopt;
    stamp.size = 0;
  }
  return stamp;
}

bool LspSession::sync_changed_files(const std::shared_ptr<LspServer>& server,
                                    std::string_view except_uri, Deadline deadline) {
  std::lock_guard lock(seen_mutex_);
  const bool new_server = seen_server_.lock() != server;
  uint64_t commands_seen = commands_seen_;
  // Files the tools edit reach the server through the tools; nothing else changes them but
  // commands. A new server is looked at once, so that what later commands delete is known.
  if (commands_ && !commands_->changed_since(commands_seen) && !new_server) return false;
  // The server loads the files indexing leaves out too, such as Go's tests.
  auto files = collect_source_files(/*with_skipped_files=*/true);
  if (!files) return false;
  // What commands install reaches the server as sources do; a tracked vendor folder is in both.
  auto dependencies = dependency_files(config_, root_);
  if (config_.watches_default_interpreter) {
    // The interpreter the server found itself is asked once per server, as the server asked it.
    if (new_server) {
      interpreter_sites_.clear();
      if (config_.configured_dependency_folders == nullptr ||
          config_.configured_dependency_folders(root_).empty()) {
        interpreter_sites_ = default_interpreter_sites(root_);
      }
    }
    const auto entries = site_entries(interpreter_sites_);
    dependencies.insert(dependencies.end(), entries.begin(), entries.end());
    sort_by_bytes(dependencies);
  }
  files->insert(files->end(), dependencies.begin(), dependencies.end());
  sort_by_bytes(*files);
  std::set<std::string> dependency_uris;
  for (const auto& file : dependencies) {
    if (auto uri = file_uri_from_path(file)) dependency_uris.insert(std::move(*uri));
  }
  bool dependencies_changed = false;
  commands_seen_ = commands_seen;
  if (new_server) {
    seen_server_ = server;
    seen_files_.clear();
  }
  const auto since = server->started_at() - kStartMargin;
  // An open document is read from what it was sent, not from disk (refresh_open_documents closes
  // those that no longer match their file).
  std::set<std::string> open;
  for (auto& [uri, hash] : server->open_documents()) open.insert(std::move(uri));
  std::map<std::string, FileStamp> now;
  LspServer::Json changes = LspServer::Json::array();
  const auto change = [&](const std::string& uri, ChangeType type) {
    changes.push_back({{"uri", uri}, {"type", static_cast<int>(type)}});
    if (!new_server && (dependency_uris.contains(uri) || seen_dependencies_.contains(uri))) {
      dependencies_changed = true;
    }
  };
  for (const auto& file : *files) {
    const auto stamp = file_stamp(file);
    if (!stamp) continue;
    auto uri = file_uri_from_path(file);
    if (!uri) continue;
    const auto seen = seen_files_.find(*uri);
    // Known from now on all the same, so that a later look tells what changed after.
    if (*uri != except_uri && !unindexed(config_, root_, file, stamp->size) &&
        !open.contains(*uri)) {
      if (new_server) {
        if (stamp->modified >= since) change(*uri, kChanged);
      } else if (seen == seen_files_.end()) {
        change(*uri, kCreated);
      } else if (seen->second != *stamp) {
        change(*uri, kChanged);
      }
    }
    now.emplace(std::move(*uri), *stamp);
  }
  for (const auto& [uri, stamp] : seen_files_) {
    if (now.contains(uri)) continue;
    const auto file = file_path_from_uri(uri);
    if (!file || !unindexed(config_, root_, *file, stamp.size)) change(uri, kDeleted);
  }
  seen_files_ = std::move(now);
  seen_dependencies_ = std::move(dependency_uris);
  if (changes.empty()) return false;
  // A server that cannot be told has stopped; the request that follows finds that out.
  if (!server->files_changed(std::move(changes))) return false;
  if (dependencies_changed) server->note_dependencies_told();
  if (dependencies_changed && !config_.dependencies_command.empty()) {
    const auto limit = LspServer::Clock::now() + std::chrono::seconds(config_.request_timeout);
    const auto ran = server->execute_command(std::string(config_.dependencies_command),
                                             LspServer::Json::array(), std::min(deadline, limit));
    if (!ran) {
      log_(fmt::format("lsp[{}]: {} failed: {}", config_.id, config_.dependencies_command,
                       ran.error()));
    }
  }
  return true;
}

}  // namespace korvane::lsp
