// The project symbol search against the real language servers that scripts/setup.sh installs.
// A case is skipped, saying why, only where its server is missing.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "installed_servers.hpp"
#include "lsp_test_support.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "test_paths.hpp"

// A namespace of its own: the unity build compiles this file together with others.
namespace korvane::lsp::symbol_search_real_tests {
namespace {

namespace fs = std::filesystem;
using lsp_testing::installed_servers;
using lsp_testing::LineRecorder;
using lsp_testing::TempDir;
using lsp_testing::wait_for_first_analysis;

// Folds a match into one string, so a single comparison covers all these fields and a failure
// shows them together. The last part is the language id, as in
// "Circle|class|shapes/circle.py|1:7|python".
std::string described(const SymbolMatch& m) {
  return fmt::format("{}|{}|{}|{}:{}|{}", m.name_path, m.kind, m.path, m.line, m.column, m.source);
}

// Searches the same project twice through one registry. The first search fills the symbol cache,
// with a kind that exists; the second uses a kind that does not exist and is expected to be served
// from that cache. The order matters, as the hit count at the end depends on the first search.
TEST(RealPyrightSearch, LowerCaseQueryKindFilterRelaxationAndCacheHits) {
  const LanguageConfig& python = *lookup_by_extension("py");
  if (const auto missing = lsp_testing::missing_server(python)) GTEST_SKIP() << *missing;
  TempDir dir;
  // Kept as a list because it is used twice: to write the project and to tell
  // wait_for_first_analysis() which files to wait for.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"pyproject.toml", "[project]\nname = \"shapes\"\n"},
      {"shapes/__init__.py", ""},
      {"shapes/circle.py",
       "class Circle:\n"
       "    def area(self, scale):\n"
       "        return 3.14 * scale\n"
       "\n"
       "\n"
       "def make_circle():\n"
       "    return Circle()\n"}};
  for (const auto& [name, content] : files) dir.write(name, content);
  LineRecorder lines;
  // The recorder is declared before the registry, so it is still there for lines that the registry
  // logs while it is being destroyed.
  LspRegistry registry(installed_servers(), lines.sink(), {}, lsp_testing::patient_waits());
  // Has to come before the first search: a server still busy with its first analysis may answer
  // later than a request is allowed to take.
  wait_for_first_analysis(registry, dir, files);

  // The lower-case query finds "Circle". The second search shows that four symbols match this
  // text, and the kind filter keeps the one class among them.
  const auto classes = registry.search_symbols(dir.path(), "circle", std::string("class"), 20);
  EXPECT_EQ(classes.status, "matches") << ::testing::PrintToString(classes.failures);
  ASSERT_EQ(classes.symbols.size(), 1u);
  EXPECT_EQ(described(classes.symbols[0]), "Circle|class|shapes/circle.py|1:7|python");
  EXPECT_FALSE(classes.kind_filter_relaxed);
  // The empty __init__.py counts, pyproject.toml does not.
  EXPECT_EQ(classes.indexed_files, 2u);

  // No struct anywhere: every match stays, best first, and the report says the filter gave way.
  const auto relaxed = registry.search_symbols(dir.path(), "circle", std::string("struct"), 20);
  EXPECT_TRUE(relaxed.kind_filter_relaxed);
  std::vector<std::string> all;
  for (const auto& m : relaxed.symbols) all.push_back(described(m));
  // Exact name, then the name paths that start with the query (shorter names first), then the
  // name that contains it.
  EXPECT_EQ(all,
            (std::vector<std::string>{"Circle|class|shapes/circle.py|1:7|python",
                                      "Circle/area|method|shapes/circle.py|2:9|python",
                                      "Circle/area/scale|variable|shapes/circle.py|2:20|python",
                                      "make_circle|function|shapes/circle.py|6:5|python"}));
  // Nothing changed since the first search: every file came from the cache.
  EXPECT_EQ(relaxed.cache_hits, 2u);
  EXPECT_EQ(relaxed.indexed_files, 2u);
}

// One language's fixture. The extension selects the registry row, and the files are written
// relative to the project directory.
struct Case {
  const char* name;
  std::string extension;
  std::vector<std::pair<std::string, std::string>> files;
  std::string query;
  std::string expected;  // described() of the first match
};

// Tests are listed by the case's name, not by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RealServerSearch : public ::testing::TestWithParam<Case> {};

// Besides the match itself, this checks that the server goes away with its registry. That is why
// the registry lives in an inner block that ends before the check for leftover processes.
TEST_P(RealServerSearch, FindsTheFunctionOfItsFixtureProject) {
  const Case& c = GetParam();
  const LanguageConfig& config = *lookup_by_extension(c.extension);
  if (const auto missing = lsp_testing::missing_server(config)) GTEST_SKIP() << *missing;
  TempDir dir;
  for (const auto& [name, content] : c.files) dir.write(name, content);
  {
    LineRecorder lines;
    LspRegistry registry(installed_servers(), lines.sink(), {}, lsp_testing::patient_waits());
    wait_for_first_analysis(registry, dir, c.files);
    // The kind is given as "function", so the expected strings name that kind for all three
    // languages although each server does its own classification.
    const auto report = registry.search_symbols(dir.path(), c.query, std::string("function"), 20);
    EXPECT_EQ(report.status, "matches")
        << ::testing::PrintToString(report.failures) << ::testing::PrintToString(lines.lines());
    // Stops the test here when nothing was found, because the next line reads the first element.
    ASSERT_FALSE(report.symbols.empty());
    EXPECT_EQ(described(report.symbols[0]), c.expected);
    // Project files such as tsconfig.json or composer.json must not bring in a second language.
    EXPECT_EQ(report.languages_queried, (std::vector<std::string>{std::string(config.id)}));
  }
  // By now the registry has been destroyed. A process that still mentions the temporary directory
  // would be a server left running.
  EXPECT_TRUE(lsp_testing::processes_mentioning(dir.path().string()).empty());
}

// The expected columns point at the name: "export function " takes 16 characters, so addNumbers is
// at 1:17; "function " takes 9, giving 2:10 below the opening PHP line; "func " takes 5, giving
// 3:6. The TypeScript and Go queries are in lower case while the names are not, so those rows also
// check that case is ignored.
INSTANTIATE_TEST_SUITE_P(
    Servers, RealServerSearch,
    ::testing::Values(Case{"typescript",
                           "ts",
                           {{"tsconfig.json", "{\"compilerOptions\": {\"strict\": true}}\n"},
                            {"src/math.ts",
                             "export function addNumbers(a: number, b: number): number {\n"
                             "  return a + b;\n"
                             "}\n"}},
                           "addnumbers",
                           "addNumbers|function|src/math.ts|1:17|typescript"},
                      Case{"php",
                           "php",
                           {{"composer.json", "{}\n"},
                            {"src/math.php",
                             "<?php\n"
                             "function add_numbers($a, $b) {\n"
                             "  return $a + $b;\n"
                             "}\n"}},
                           "add_numbers",
                           "add_numbers|function|src/math.php|2:10|php"},
                      Case{"go",
                           "go",
                           {{"go.mod", "module example.com/demo\n\ngo 1.19\n"},
                            {"math.go",
                             "package main\n"
                             "\n"
                             "func AddNumbers(a, b int) int {\n"
                             "\treturn a + b\n"
                             "}\n"}},
                           "addnumbers",
                           "AddNumbers|function|math.go|3:6|go"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::lsp::symbol_search_real_tests
