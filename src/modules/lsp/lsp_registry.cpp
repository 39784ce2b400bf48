/*
 * Locates each language's server executable at construction, then routes an edited file to a
 * session by its extension. Discovery fills binaries_, which is not written afterwards and so is
 * read without a lock. Sessions are created on demand under sessions_mutex_, keyed by root and
 * language id. An edit passes through extension, table row, executable and canonical root, and a
 * miss at any of these ends it with an empty result.
 */
#include "modules/lsp/lsp_registry.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "text/utf8.hpp"

namespace korvane::lsp {
namespace {

namespace fs = std::filesystem;

// A directory can pass access with X_OK, where that bit means search permission, so the
// regular-file test is needed as well. Errors read as false.
bool is_executable_file(const fs::path& candidate) {
  std::error_code ec;
  return fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0;
}

bool path_exists(const fs::path& candidate) {
  std::error_code ec;
  return fs::exists(candidate, ec) && !ec;
}

// entry/"bin"/command for each entry of dir, in listing order; unreadable entries are passed over.
std::optional<fs::path> first_in_entries(const fs::path& dir, std::string_view command) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A missing dir sets ec, so the loop never starts, and a failed increment ends it. Nothing is
  // sorted: with v18 and v20 both holding the command, whichever is listed first wins.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path candidate = it->path() / "bin" / command;
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

ServerSearch ServerSearch::from_environment() {
  ServerSearch search;
  if (const char* path = std::getenv("PATH")) search.path = path;
  if (const char* home = std::getenv("HOME")) search.home = fs::path(home);
  return search;
}

std::optional<fs::path> find_server_executable(std::string_view command,
                                               const ServerSearch& search) {
  std::string_view dirs = search.path;
  // For "/a::/b" this tries /a, skips the empty entry, then tries /b.
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(std::string(dir)) / command;
      if (is_executable_file(candidate)) return candidate;
    }
    // The last entry has no colon, and npos + 1 wraps to 0, so without this break the same entry
    // would be tried forever.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  // These are only checked for existence.
  for (const auto& dir : search.system_dirs) {
    const fs::path candidate = dir / command;
    if (path_exists(candidate)) return candidate;
  }
  if (!search.home) return std::nullopt;
  const fs::path& home = *search.home;
  if (const fs::path c = home / ".cargo/bin" / command; path_exists(c)) return c;
  if (auto c = first_in_entries(home / ".rustup/toolchains", command)) return c;
  if (const fs::path c = home / "go/bin" / command; path_exists(c)) return c;
  if (const fs::path c = home / ".volta/bin" / command; path_exists(c)) return c;
  if (auto c = first_in_entries(home / ".nvm/versions/node", command)) return c;
  if (const fs::path c = home / ".pyenv/shims" / command; path_exists(c)) return c;
  return std::nullopt;
}

LspRegistry::LspRegistry(const ServerSearch& search, LogLine log, walk::GitEnvironment git,
                         SessionWaits waits, std::chrono::milliseconds call_limit)
    : log_(std::move(log)), git_(std::move(git)), waits_(waits), call_limit_(call_limit) {
  // The search is not repeated, so a server installed after this loop stays unknown to this
  // registry.
  for (const auto& row : LANGUAGES) {
    auto found = find_server_executable(row.command, search);
    if (found) {
      log_(fmt::format("lsp[{}]: found {} at {}", row.id, row.command, found->string()));
    } else {
      log_(fmt::format(
          "lsp[{}]: {} not found on PATH \u2014 {} diagnostics and symbol search disabled", row.id,
          row.command, row.id));
    }
    binaries_.emplace(std::string(row.id), std::move(found));
  }
}

std::optional<fs::path> LspRegistry::binary_for(std::string_view id) const {
  // An unknown id and a row whose executable was not found give the same empty result.
  const auto it = binaries_.find(id);
  return it == binaries_.end() ? std::nullopt : it->second;
}

std::shared_ptr<LspSession> LspRegistry::session_for(const fs::path& root,
                                                     const LanguageConfig& config,
                                                     const fs::path& binary) {
  // Held across lookup and creation, so two threads asking for the same key cannot each build a
  // session.
  std::lock_guard lock(sessions_mutex_);
  // A new key gets a null pointer here; should construction throw, the null stays and the next
  // call tries again.
  auto& session = sessions_[{root, std::string(config.id)}];
  if (!session) {
    log_(fmt::format("lsp[{}]: new session for {}", config.id, root.string()));
    session = std::make_shared<LspSession>(config, root, binary, log_, waits_, git_, command_runs_);
  }
  return session;
}

std::optional<EditDiagnosticsResult> LspRegistry::diagnostics_for(const fs::path& root,
                                                                  const fs::path& file,
                                                                  std::string_view text,
                                                                  std::stop_token stop) {
  // A named copy, because extension is a view into it.
  const std::string name = file.filename().native();
  const auto extension = file_extension(name);
  if (!extension || !quorl::text::is_valid_utf8(*extension)) return std::nullopt;
  const LanguageConfig* config = lookup_by_extension(*extension);
  if (config == nullptr) return std::nullopt;
  const auto binary = binary_for(config->id);
  if (!binary) return std::nullopt;
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // The registry's lock is already released when the session starts its work, so a slow server
  // does not block other session lookups.
  return session_for(canonical_root, *config, *binary)->diagnostics_for(file, text, stop);
}

}  // namespace korvane::lsp
