#include "modules/lsp/lsp_session.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "modules/lsp/file_uri.hpp"
#include "modules/lsp/source_file.hpp"

namespace korvane::lsp {

LspSession::LspSession(const LanguageConfig& config, std::filesystem::path root,
                       std::filesystem::path binary, LogLine log, SessionWaits waits,
                       walk::GitEnvironment git)
    : config_(config),
      root_(std::move(root)),
      binary_(std::move(binary)),
      log_(std::move(log)),
      waits_(waits),
      git_(std::move(git)) {}

std::shared_ptr<LspServer> LspSession::ensure_server() {
  std::shared_ptr<LspServer> dead;
  {
    std::lock_guard lock(server_mutex_);
    if (server_ && server_->alive()) return server_;
    if (server_) {
      // Handing it out would fail every later request; its successor starts below.
      log_(fmt::format("lsp[{}]: server for {} has stopped — discarding it", config_.id,
                       root_.string()));
      dead = std::move(server_);
      server_.reset();
      count_failure_locked();
    }
  }
  if (dead) {
    {
      std::lock_guard lock(symbol_cache_mutex_);
      symbol_cache_.clear();
    }
    dead->shutdown();
    dead.reset();
  }
  std::lock_guard lock(server_mutex_);
  if (server_) return server_;
  if (failures_ >= kMaxServerFailures) return nullptr;
  const bool first = !started_any_;
  started_any_ = true;
  auto started = LspServer::spawn(config_, binary_, root_, log_,
                                  first ? waits_.cold_initialize : waits_.initialize);
  if (!started) {
    log_(fmt::format("lsp[{}]: spawn failed for {}: {}", config_.id, root_.string(),
                     started.error()));
    count_failure_locked();
    return nullptr;
  }
  server_ = std::move(*started);
  if (first) {
    std::lock_guard first_lock(first_mutex_);
    first_server_ = server_;
  }
  return server_;
}

void LspSession::drop_server() {
  std::shared_ptr<LspServer> server;
  {
    std::lock_guard lock(server_mutex_);
    server = std::move(server_);
    server_.reset();
  }
  {
    std::lock_guard lock(symbol_cache_mutex_);
    symbol_cache_.clear();
  }
  if (server) server->shutdown();
}

void LspSession::discard_server(const std::shared_ptr<LspServer>& failed) {
  if (failed) discard_server(*failed);
}

void LspSession::discard_server(const LspServer& failed) {
  std::shared_ptr<LspServer> taken;
  {
    std::lock_guard lock(server_mutex_);
    if (server_.get() != &failed) return;
    taken = std::move(server_);
    server_.reset();
    count_failure_locked();
  }
  {
    std::lock_guard lock(symbol_cache_mutex_);
    symbol_cache_.clear();
  }
  taken->shutdown();
}

std::chrono::milliseconds LspSession::request_limit(const LspServer& server,
                                                    std::string_view kind) {
  const auto usual = std::max(
      std::chrono::duration_cast<std::chrono::milliseconds>(config_.request_timeout),
      waits_.request);
  std::lock_guard lock(first_mutex_);
  if (first_server_.lock().get() != &server || cold_kinds_used_.contains(kind)) return usual;
  cold_kinds_used_.emplace(kind);
  return std::max(usual, waits_.cold_request);
}

void LspSession::refresh_open_documents(LspServer& server) {
  for (const auto& [uri, hash] : server.open_documents()) {
    const auto file = file_path_from_uri(uri);
    if (!file) continue;
    const auto text = read_source_text(root_, *file);
    if (!text || content_hash(*text) != hash) server.close_document(uri);
  }
}

void LspSession::count_failure_locked() {
  if (++failures_ != kMaxServerFailures) return;
  log_(fmt::format("lsp[{}]: {} failed {} times for {} \u2014 not starting it again in this run",
                   config_.id, config_.command, failures_, root_.string()));
}

std::optional<std::string> LspSession::try_open(const std::shared_ptr<LspServer>& server,
                                                const std::filesystem::path& path) {
  const auto text = read_source_text(root_, path);
  if (!text) return std::nullopt;
  const auto uri = file_uri_from_path(path);
  if (!uri) return std::nullopt;
  log_(fmt::format("lsp[{}]: warm-up didOpen {}", config_.id, *uri));
  if (auto opened = server->open_or_save(*uri, *text); !opened) {
    log_(fmt::format("lsp[{}]: warm-up open failed: {}", config_.id, opened.error()));
    return std::nullopt;
  }
  return uri;
}

std::chrono::milliseconds LspSession::diagnostics_limit(const std::shared_ptr<LspServer>& server) {
  std::chrono::milliseconds wait = std::max<std::chrono::milliseconds>(config_.diagnostics_wait,
                                                                        waits_.diagnostics);
  if (!server->has_published()) {
    std::lock_guard lock(first_mutex_);
    if (first_server_.lock() == server) wait = std::max(wait, waits_.cold_diagnostics);
  }
  return wait;
}

std::optional<std::vector<Diagnostic>> LspSession::diagnostics_for(
    const std::filesystem::path& path, std::string_view text, std::stop_token stop) {
  const auto server = ensure_server();
  if (!server) return std::nullopt;
  const auto uri = file_uri_from_path(path);
  if (!uri) return std::nullopt;
  if (auto opened = server->open_or_save(*uri, text); !opened) {
    log_(fmt::format("lsp[{}]: open_or_save failed for {}: {}", config_.id, *uri, opened.error()));
    discard_server(server);
    return std::nullopt;
  }
  auto diagnostics = server->wait_for_diagnostics(*uri, diagnostics_limit(server), stop);
  if (!diagnostics) {
    if (stop.stop_requested()) return std::nullopt;  // our caller gave up, the server did not
    log_(fmt::format("lsp[{}]: diagnostics timeout for {} \u2014 discarding server (may be dead)",
                     config_.id, *uri));
    discard_server(server);
  }
  return diagnostics;
}

}  // namespace korvane::lsp
