#pragma once
// The language servers scripts/setup.sh installs, for the tests that talk to real ones.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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

// How long the publication relay holds back what a late server publishes: longer than the
// 1.5 s of silence once read as "unchanged", well within the 3 s a warm edit waits.
inline constexpr int kPublicationsHeldMs = 1600;

// This process's search, with the command's installed server behind the publication relay, which
// holds back each of its publications for held_ms, as a loaded machine makes a server publish
// late. The relay's wrapper is written into dir/relay-bin.
// `more` is given to the relay too (--drop-progress, --log FILE).
inline ServerSearch relayed_servers(const korvane::test::TempDir& dir, std::string_view command,
                                    int held_ms = kPublicationsHeldMs,
                                    const std::string& more = "") {
  ServerSearch search = installed_servers();
  const auto real = find_server_executable(command, search);
  if (!real) return search;
  const std::string name(command);
  const auto wrapper =
      dir.write("relay-bin/" + name,
                "#!/bin/sh\nexec '" KORVANE_BIN_DIR "/publication-relay' --hold " +
                    std::to_string(held_ms) + " " + more + " -- '" + real->string() + "' \"$@\"\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  search.path = (dir.path() / "relay-bin").string() + ":" + search.path;
  return search;
}

// The program's own limits, but for the warm wait for an edit's diagnostics, which is raised to
// the cold one: on a loaded machine a warm server publishes later than a run's few seconds, and
// these tests check what it publishes, not how soon. Requests keep the program's warm limits, so
// that the slow-file allowance of indexing is seen as a run sees it.
inline SessionWaits patient_waits() { return SessionWaits{.diagnostics = kColdDiagnosticsWait}; }

// Go's own sources (the Debian golang-go package's GOROOT), used as third-party code; none where
// they are not installed.
inline std::optional<std::filesystem::path> go_sources() {
  const std::filesystem::path src = "/usr/lib/go/src";
  std::error_code ec;
  if (!std::filesystem::is_directory(src / "bufio", ec)) return std::nullopt;
  return src;
}

// Go's bufio package as a module of its own (example.com/bufio): go.mod and the package's
// sources, not its tests; none where Go's sources are not installed.
inline std::optional<std::vector<std::pair<std::string, std::string>>> bufio_module() {
  const auto go = go_sources();
  if (!go) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> files = {
      {"go.mod", "module example.com/bufio\n\ngo 1.19\n"}};
  for (const char* name : {"bufio.go", "scan.go"}) {
    std::ifstream in(*go / "bufio" / name);
    if (!in) return std::nullopt;
    files.emplace_back(
        name, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  return files;
}

// Why a case of this language cannot run here, or none when its server is installed.
inline std::optional<std::string> missing_server(const LanguageConfig& config) {
  if (find_server_executable(config.command, installed_servers())) return std::nullopt;
  return std::string(config.command) + " is not installed here (scripts/setup.sh installs it)";
}

// A Python package whose function `area` (pkg/geometry.py) is called twice, in lines 5 and 6 of
// `total` (pkg/use.py).
inline const std::vector<std::pair<std::string, std::string>> kAreaPackage = {
    {"pyproject.toml", "[project]\nname = \"pkg\"\n"},
    {"pkg/__init__.py", ""},
    {"pkg/geometry.py", "def area(width, height):\n    return width * height\n"},
    {"pkg/use.py",
     "import pkg.geometry\n"
     "\n"
     "\n"
     "def total():\n"
     "    first = pkg.geometry.area(1, 2)\n"
     "    return first + pkg.geometry.area(3, 4)\n"}};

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
