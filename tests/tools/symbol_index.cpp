// Prints a project's symbol index for one language, one symbol a line as
// name|name_path|kind|path|line:col, in index order. The language server is found as the
// program finds it (PATH, then the usual install places). Per-file errors go to standard error.
// Every source file is opened first and its diagnostics awaited (at most a minute each), so
// that a cold server has finished its first analysis before the timed requests.
//
//   symbol-index ROOT LANGUAGE

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "modules/lsp/language_config.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "modules/lsp/lsp_session.hpp"
#include "walk/git_environment.hpp"

int main(int argc, char** argv) {
  namespace lsp = korvane::lsp;
  if (argc != 3) {
    std::cerr << "usage: symbol-index ROOT LANGUAGE\n";
    return 2;
  }
  const lsp::LanguageConfig* config = nullptr;
  for (const auto& row : lsp::LANGUAGES) {
    if (row.id == argv[2]) config = &row;
  }
  if (config == nullptr) {
    std::cerr << "unknown language: " << argv[2] << "\n";
    return 2;
  }
  std::error_code ec;
  const auto root = std::filesystem::canonical(argv[1], ec);
  if (ec) {
    std::cerr << argv[1] << ": " << ec.message() << "\n";
    return 1;
  }
  const auto binary =
      lsp::find_server_executable(config->command, lsp::ServerSearch::from_environment());
  if (!binary) {
    std::cerr << config->command << " not found\n";
    return 1;
  }
  lsp::LspSession session(*config, root, *binary, lsp::stderr_log(), lsp::SessionWaits{},
                          korvane::walk::GitEnvironment::from_environment());
  const auto server = session.ensure_server();
  if (!server) return 1;
  if (const auto files = session.collect_source_files()) {
    for (const auto& file : *files) {
      if (const auto uri = session.try_open(server, file)) {
        server->wait_for_diagnostics(*uri, std::chrono::minutes(1));
      }
    }
  }
  const auto index = session.index_project_symbols(*server);
  session.drop_server();
  if (!index) {
    std::cerr << index.error() << "\n";
    return 1;
  }
  for (const auto& error : index->errors) std::cerr << error << "\n";
  for (const auto& s : index->symbols) {
    std::cout << fmt::format("{}|{}|{}|{}|{}:{}\n", s.name, s.name_path, s.kind, s.path, s.line,
                             s.column);
  }
  return 0;
}
