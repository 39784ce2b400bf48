#pragma once
// The language server of one project root and one language: started on first use, thrown away
// when it stops answering, started afresh on the next use.
//
// Thread-safe. The server slot's lock is held while a server starts (initialize included), so
// concurrent first callers wait and then share the one server.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "modules/lsp/diagnostic.hpp"
#include "modules/lsp/language_config.hpp"
#include "modules/lsp/log_line.hpp"
#include "modules/lsp/lsp_server.hpp"

namespace korvane::lsp {

// How long diagnostics after an edit are awaited from a server that has published nothing yet.
// Its first analysis is part of its start: cold pyright and typescript-language-server took
// 9-10 s here, far beyond the row's diagnostics_wait, and discarding them at that point would
// start a cold server on every edit, so that their diagnostics never arrive.
inline constexpr std::chrono::seconds kColdDiagnosticsWait{30};

class LspSession {
 public:
  LspSession(const LanguageConfig& config, std::filesystem::path root,
             std::filesystem::path binary, LogLine log,
             std::chrono::milliseconds cold_diagnostics_wait = kColdDiagnosticsWait);

  const LanguageConfig& config() const { return config_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& binary() const { return binary_; }

  // The running server, started first when the slot is empty; null when the start failed (the
  // failure is printed as "lsp[{id}]: spawn failed for {root}: {error}").
  std::shared_ptr<LspServer> ensure_server();

  // Empties the slot and stops the server that was in it; callers still holding it keep the
  // process alive until they let go.
  void drop_server();

  // Opens (or re-sends) one file on the given server, for the warm-up; the document URI, or none
  // when the file cannot be read as UTF-8 text or the server refused it.
  std::optional<std::string> try_open(const std::shared_ptr<LspServer>& server,
                                      const std::filesystem::path& path);

  // The file's fresh diagnostics after an edit (its complete new text), or none; a server that
  // fails the update or publishes nothing within the row's wait (the cold wait when it has not
  // published anything yet, if that is longer) is dropped.
  std::optional<std::vector<Diagnostic>> diagnostics_for(const std::filesystem::path& path,
                                                         std::string_view text,
                                                         std::stop_token stop = {});

 private:
  const LanguageConfig& config_;
  const std::filesystem::path root_;
  const std::filesystem::path binary_;
  LogLine log_;
  const std::chrono::milliseconds cold_diagnostics_wait_;

  std::mutex server_mutex_;
  std::shared_ptr<LspServer> server_;
};

}  // namespace korvane::lsp
