#pragma once
// The one shared entry point of code intelligence: made once at start-up, it locates the server
// executable of every language and hands out one LspSession per (project root, language).
//
// Thread-safe; hold it through a shared handle.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/lsp/command_runs.hpp"
#include "modules/lsp/diagnostic.hpp"
#include "modules/lsp/language_config.hpp"
#include "modules/lsp/log_line.hpp"
#include "modules/lsp/lsp_session.hpp"
#include "modules/lsp/symbol_search.hpp"
#include "walk/git_environment.hpp"

namespace korvane::lsp {

// What executable discovery looks at, read from the environment once by the program's entry
// and replaced by tests.
struct ServerSearch {
  std::string path;                           // the PATH variable's value ("" when unset)
  std::optional<std::filesystem::path> home;  // HOME, when set
  // Where installers commonly put servers without adding them to PATH.
  std::vector<std::filesystem::path> system_dirs = {"/opt/homebrew/bin", "/usr/local/bin",
                                                    "/usr/bin"};

  static ServerSearch from_environment();
};

// The executable for command: the first executable file of that name in the directories of
// PATH, else the first existing file of that name in system_dirs, else the first existing
// well-known per-user install location (see the .cpp), else none.
std::optional<std::filesystem::path> find_server_executable(std::string_view command,
                                                            const ServerSearch& search);

// Why a language is not searched: "{command} not found", "no project marker found ({markers})".
std::string server_not_found_reason(const LanguageConfig& config);
std::string no_marker_reason(const LanguageConfig& config);

// How long one symbol tool call (search, references, overview) may take at most; when it has
// run out the call answers with what it has.
inline constexpr std::chrono::milliseconds kSymbolCallLimit{60'000};

class LspRegistry {
 public:
  // Locates each row's executable in table order and prints "lsp[{id}]: found {command} at
  // {path}" or "lsp[{id}]: {command} not found on PATH — {id} diagnostics and symbol search
  // disabled". Cannot fail. git says where the source walks find the user's global excludes;
  // waits are every session's, call_limit bounds each symbol tool call.
  explicit LspRegistry(const ServerSearch& search, LogLine log = stderr_log(),
                       walk::GitEnvironment git = {}, SessionWaits waits = {},
                       std::chrono::milliseconds call_limit = kSymbolCallLimit);

  // One entry per row of LANGUAGES; none where the executable was not found. Never changes.
  const std::map<std::string, std::optional<std::filesystem::path>, std::less<>>& binaries() const {
    return binaries_;
  }
  std::optional<std::filesystem::path> binary_for(std::string_view id) const;

  // The commands run in the projects of this registry's sessions: exec_command reports each, so
  // that the sessions look for files changed on disk only after a command.
  const std::shared_ptr<CommandRuns>& command_runs() const { return command_runs_; }

  // The session for root and the row's language, created (and announced with
  // "lsp[{id}]: new session for {root}") on first use; binary is ignored when it exists. Callers
  // pass the canonical root so that one project gets one session per language.
  std::shared_ptr<LspSession> session_for(const std::filesystem::path& root,
                                          const LanguageConfig& config,
                                          const std::filesystem::path& binary);

  // The edited file's fresh diagnostics from its language's server, or why they could not be
  // had (no server, nothing published in time, ...); none when no language serves the file (no
  // language claims the extension, no executable, the root cannot be resolved). Best-effort:
  // never fails the edit. file is absolute and canonical; text is its whole new content.
  std::optional<EditDiagnosticsResult> diagnostics_for(const std::filesystem::path& root,
                                                       const std::filesystem::path& file,
                                                       std::string_view text,
                                                       std::stop_token stop = {});

  // Declaration symbols matching the query (trimmed, at least 2 characters) in every language
  // of the project under root that has a server executable and a project marker, one language
  // after another; each language's best limit matches are merged and the best limit kept. Never
  // fails: the report's status, skips and failures say what was searched and what went wrong;
  // languages or files left when the call's time ran out make it "partial_index".
  // Prints its "lsp: symbol search ..." lines and one "lsp[{id}]: document-symbol index ..." line
  // per language that answered.
  SymbolSearchReport search_symbols(const std::filesystem::path& root, std::string_view query,
                                    const std::optional<std::string>& kind, size_t limit,
                                    std::stop_token stop = {});

  // The references of one declaration: the one at line and column of path when both are given,
  // else the one declaration whose name matches the query (optionally of kind, optionally only
  // in path) across the project's languages. Never fails: every outcome is a status of the
  // result. query is trimmed, path trimmed and non-blank when given, limit 1 to 200. The path is
  // resolved inside the root (links followed while they stay inside it) and answered for under
  // its resolved name. Candidates nested in a candidate of the same name are left out; an
  // ambiguous answer names at most kMaxReferenceCandidates of them and how many more there were.
  // Files a language could not index are named among the failures, one entry per language.
  FindReferencingSymbolsOutput find_references(std::optional<uint32_t> line,
                                               std::optional<uint32_t> column,
                                               const std::filesystem::path& root, std::string query,
                                               const std::optional<std::string>& kind,
                                               const std::optional<std::string>& path, size_t limit,
                                               bool include_declaration, std::stop_token stop = {});

  // One file's symbols grouped by kind, depth levels of nesting below the top (0 to 3). Never
  // fails: every outcome is a status of the result.
  GetSymbolsOverviewOutput symbols_overview(const std::filesystem::path& root, std::string path,
                                            uint32_t depth, std::stop_token stop = {});

 private:
  FindReferencingSymbolsOutput find_references_at_exact_position(
      const std::filesystem::path& root, std::string query, const std::string& path, uint32_t line,
      uint32_t column, size_t limit, bool include_declaration, std::stop_token stop,
      Deadline deadline);

  LogLine log_;
  const walk::GitEnvironment git_;
  const SessionWaits waits_;
  const std::chrono::milliseconds call_limit_;
  std::map<std::string, std::optional<std::filesystem::path>, std::less<>> binaries_;
  const std::shared_ptr<CommandRuns> command_runs_ = std::make_shared<CommandRuns>();
  std::mutex sessions_mutex_;
  std::map<std::pair<std::filesystem::path, std::string>, std::shared_ptr<LspSession>> sessions_;
};

}  // namespace korvane::lsp
