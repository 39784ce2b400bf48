#pragma once
// The language servers scripts/setup.sh installs, for the tests that talk to real ones.

#include <string>
#include <utility>
#include <vector>

#include "modules/lsp/lsp_registry.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

namespace korvane::lsp::lsp_testing {

// This process's search, with the checkout's npm-installed servers first on PATH.
inline ServerSearch installed_servers() {
  ServerSearch search = ServerSearch::from_environment();
  search.path = KORVANE_SOURCE_DIR "/.deps/npm/node_modules/.bin:" + search.path;
  return search;
}

// A cold server answers requests only after its first analysis, which on a busy machine takes
// longer than the request limit; the diagnostics of each source file wait for that analysis.
inline void wait_for_first_analysis(LspRegistry& registry, const korvane::test::TempDir& dir,
                                    const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [name, content] : files) {
    if (lookup_by_extension(file_extension(name).value_or("")) == nullptr) continue;
    registry.diagnostics_for(dir.path(), dir / name, content);
  }
}

}  // namespace korvane::lsp::lsp_testing
