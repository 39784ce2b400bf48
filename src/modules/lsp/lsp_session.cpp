#include "modules/lsp/lsp_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "modules/lsp/file_uri.hpp"
#include "modules/lsp/utf8.hpp"

namespace korvane::lsp {

LspSession::LspSession(const LanguageConfig& config, std::filesystem::path root,
                       std::filesystem::path binary, LogLine log,
                       std::chrono::milliseconds cold_diagnostics_wait, walk::GitEnvironment git)
    : config_(config),
      root_(std::move(root)),
      binary_(std::move(binary)),
      log_(std::move(log)),
      cold_diagnostics_wait_(cold_diagnostics_wait),
      git_(std::move(git)) {}

std::shared_ptr<LspServer> LspSession::ensure_server() {
  std::lock_guard lock(server_mutex_);
  if (server_) return server_;
  auto started = LspServer::spawn(config_, binary_, root_, log_);
  if (!started) {
    log_(fmt::format("lsp[{}]: spawn failed for {}: {}", config_.id, root_.string(),
                     started.error()));
    return nullptr;
  }
  server_ = std::move(*started);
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

std::optional<std::string> LspSession::try_open(const std::shared_ptr<LspServer>& server,
                                                const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !valid_utf8(text)) return std::nullopt;
  const auto uri = file_uri_from_path(path);
  if (!uri) return std::nullopt;
  log_(fmt::format("lsp[{}]: warm-up didOpen {}", config_.id, *uri));
  if (auto opened = server->open_or_save(*uri, text); !opened) {
    log_(fmt::format("lsp[{}]: warm-up open failed: {}", config_.id, opened.error()));
    return std::nullopt;
  }
  return uri;
}

std::optional<std::vector<Diagnostic>> LspSession::diagnostics_for(
    const std::filesystem::path& path, std::string_view text, std::stop_token stop) {
  const auto server = ensure_server();
  if (!server) return std::nullopt;
  const auto uri = file_uri_from_path(path);
  if (!uri) return std::nullopt;
  if (auto opened = server->open_or_save(*uri, text); !opened) {
    log_(fmt::format("lsp[{}]: open_or_save failed for {}: {}", config_.id, *uri, opened.error()));
    drop_server();
    return std::nullopt;
  }
  std::chrono::milliseconds wait = config_.diagnostics_wait;
  if (!server->has_published()) wait = std::max(wait, cold_diagnostics_wait_);
  auto diagnostics = server->wait_for_diagnostics(*uri, wait, stop);
  if (!diagnostics) {
    if (stop.stop_requested()) return std::nullopt;  // our caller gave up, the server did not
    log_(fmt::format("lsp[{}]: diagnostics timeout for {} \u2014 discarding server (may be dead)",
                     config_.id, *uri));
    drop_server();
  }
  return diagnostics;
}

}  // namespace korvane::lsp
