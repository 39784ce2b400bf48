// The symbol index from a real pyright (installed by scripts/setup.sh); skipped, saying so, where
// it is missing.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "installed_servers.hpp"
#include "lsp_test_support.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "modules/lsp/lsp_session.hpp"
#include "test_paths.hpp"

namespace korvane::lsp {
namespace {

using lsp_testing::LineRecorder;
using lsp_testing::TempDir;

// Runs the whole indexing path against a live pyright: find the executable, write a small package,
// start the server, wait for each file's diagnostics, then index. Symbols are compared as flat
// strings, so one missing entry prints the full list that was seen.
TEST(RealPyright, IndexesAPackagesClassMethodParameterAndFunction) {
  ServerSearch search = ServerSearch::from_environment();
  // Prepended, so the copy under the source tree comes ahead of the directories taken from the
  // environment.
  search.path = KORVANE_SOURCE_DIR "/.deps/npm/node_modules/.bin:" + search.path;
  // Dereferenced without a check: the test relies on the registry having a row for "py".
  const LanguageConfig& python = *lookup_by_extension("py");
  const auto binary = find_server_executable(python.command, search);
  if (!binary)
    GTEST_SKIP() << "pyright-langserver is not installed here (scripts/setup.sh installs it)";

  TempDir dir;
  dir.write("pyproject.toml", "[project]\nname = \"shapes\"\n");
  dir.write("shapes/__init__.py", "");
  dir.write("shapes/circle.py",
            "class Circle:\n"
            "    def area(self, scale):\n"
            "        return 3.14 * scale\n"
            "\n"
            "\n"
            "def make_circle():\n"
            "    return Circle()\n");
  dir.write("shapes/test_circle.py", "def test_area():\n    pass\n");  // skipped by the row
  LineRecorder lines;
  LspSession session(python, dir.path(), *binary, lines.sink(), lsp_testing::patient_waits());
  const auto server = session.ensure_server();
  ASSERT_TRUE(server) << ::testing::PrintToString(lines.lines());
  // A cold pyright answers documentSymbol only after its first analysis, which on a busy
  // machine takes longer than the request limit; wait for that analysis first.
  const auto files = session.collect_source_files();
  ASSERT_TRUE(files.has_value()) << files.error();
  // The list is the session's own collection, so the files waited for here are the ones the
  // indexing pass will ask about.
  for (const auto& file : *files) {
    const auto uri = session.try_open(server, file);
    ASSERT_TRUE(uri.has_value()) << file;
    server->wait_for_diagnostics(*uri, std::chrono::minutes(2));
  }
  const auto index = session.index_project_symbols(*server);
  ASSERT_TRUE(index.has_value()) << index.error();
  EXPECT_TRUE(index->errors.empty()) << ::testing::PrintToString(index->errors);
  // The two are shapes/__init__.py and shapes/circle.py. An empty file still counts as indexed,
  // while test_circle.py and pyproject.toml do not count.
  EXPECT_EQ(index->indexed_files, 2u);

  std::vector<std::string> seen;
  for (const auto& s : index->symbols) {
    // Line and column are one-based and point at the name, not at the keyword: "class " takes six
    // characters, so Circle stands at 1:7, and "    def " takes eight, so area stands at 2:9.
    seen.push_back(fmt::format("{}|{}|{}|{}:{}", s.name_path, s.kind, s.path, s.line, s.column));
  }
  // Checks presence and not equality, so further symbols that pyright reports, for example for
  // self, do not fail the test.
  for (const char* expected :
       {"Circle|class|shapes/circle.py|1:7", "Circle/area|method|shapes/circle.py|2:9",
        "Circle/area/scale|variable|shapes/circle.py|2:20",
        "make_circle|function|shapes/circle.py|6:5"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end())
        << expected << " not in " << ::testing::PrintToString(seen);
  }
  session.drop_server();
}

}  // namespace
}  // namespace korvane::lsp
