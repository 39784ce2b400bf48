// References and symbol overviews from the real language servers that scripts/setup.sh installs.
// A case is skipped, saying why, only where its server is missing.

#include <gtest/gtest.h>

#include "installed_servers.hpp"
#include "json/json_utils.hpp"
#include "json/write.hpp"
#include "lsp_test_support.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "test_paths.hpp"

namespace korvane::lsp {
namespace {

using lsp_testing::installed_servers;
using lsp_testing::LineRecorder;
using lsp_testing::TempDir;
using lsp_testing::wait_for_first_analysis;
using Files = std::vector<std::pair<std::string, std::string>>;

template <typename T>
std::string dump(const T& value) {
  return quorl::json::value_to_json_string(quorl::json::to_value(value));
}

TEST(RealPyrightReferences, ByNameByPositionAndOverview) {
  const LanguageConfig& python = *lookup_by_extension("py");
  if (const auto missing = lsp_testing::missing_server(python)) GTEST_SKIP() << *missing;
  TempDir dir;
  for (const auto& [name, content] : lsp_testing::kAreaPackage) dir.write(name, content);
  LineRecorder lines;
  LspRegistry registry(installed_servers(), lines.sink(), {}, lsp_testing::patient_waits());
  wait_for_first_analysis(registry, dir, lsp_testing::kAreaPackage);

  const std::string total =
      R"x({"name":"total","name_path":"total","kind":"function","path":"pkg/use.py","line":4,)x"
      R"x("column":5,"source":"python"})x";
  const std::string references =
      R"x([{"path":"pkg/use.py","line":5,"column":26,"source":"python","referencing_symbol":)x" +
      total +
      R"x(,"content_around_reference":"4: def total():\n5:     first = pkg.geometry.area(1, 2)\n)x"
      R"x(6:     return first + pkg.geometry.area(3, 4)"},)x"
      R"x({"path":"pkg/use.py","line":6,"column":33,"source":"python","referencing_symbol":)x" +
      total +
      R"x(,"content_around_reference":"5:     first = pkg.geometry.area(1, 2)\n6:     return )x"
      R"x(first + pkg.geometry.area(3, 4)"}])x";
  const std::string area =
      R"x({"name":"area","name_path":"area","kind":"function","path":"pkg/geometry.py",)x"
      R"x("line":1,"column":5,"source":"python"})x";

  const auto by_name = registry.find_references(std::nullopt, std::nullopt, dir.path(), "area",
                                                std::string("function"), std::nullopt, 50, false);
  EXPECT_EQ(dump(by_name), R"x({"query":"area","status":"matches","target":)x" + area +
                               R"x(,"references":)x" + references + R"x(,"candidates":[)x" + area +
                               R"x(],"failures":[],"limit_applied":false})x")
      << ::testing::PrintToString(lines.lines());

  const auto by_position = registry.find_references(1, 7, dir.path(), "area", std::nullopt,
                                                    std::string("pkg/geometry.py"), 50, false);
  EXPECT_EQ(
      dump(by_position),
      R"x({"query":"area","status":"matches","target":{"name":"area","name_path":"area",)x"
      R"x("kind":"function","path":"pkg/geometry.py","line":1,"column":7,"source":"python"},)x"
      R"x("references":)x" +
          references + R"x(,"candidates":[],"failures":[],"limit_applied":false})x");

  EXPECT_EQ(dump(registry.symbols_overview(dir.path(), "pkg/geometry.py", 1)),
            R"x({"path":"pkg/geometry.py","status":"matches","source":"python","symbols":[)x"
            R"x({"kind":"function","symbols":[{"name":"area","kind":"function","line":1,)x"
            R"x("column":5,"children":[{"kind":"variable","symbols":[{"name":"width",)x"
            R"x("kind":"variable","line":1,"column":10},{"name":"height","kind":"variable",)x"
            R"x("line":1,"column":17}]}]}]}],"failures":[]})x");
}

struct Case {
  const char* name;
  std::string extension;
  Files files;
  std::string declaring_file;
  std::string function;
  std::string calling_file;
  uint32_t call_line;  // the line that calls the function twice
};

// Tests are listed by the case's name, not by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RealServerReferences : public ::testing::TestWithParam<Case> {};

TEST_P(RealServerReferences, FindsTheCallsAndTheOverview) {
  const Case& c = GetParam();
  const LanguageConfig& config = *lookup_by_extension(c.extension);
  if (const auto missing = lsp_testing::missing_server(config)) GTEST_SKIP() << *missing;
  TempDir dir;
  for (const auto& [name, content] : c.files) dir.write(name, content);
  {
    LineRecorder lines;
    LspRegistry registry(installed_servers(), lines.sink(), {}, lsp_testing::patient_waits());
    wait_for_first_analysis(registry, dir, c.files);

    const auto found =
        registry.find_references(std::nullopt, std::nullopt, dir.path(), c.function,
                                 std::string("function"), c.declaring_file, 50, false);
    EXPECT_EQ(found.status, "matches") << dump(found) << ::testing::PrintToString(lines.lines());
    ASSERT_TRUE(found.target.has_value()) << dump(found);
    EXPECT_EQ(found.target->name, c.function);
    EXPECT_EQ(found.target->path, c.declaring_file);
    size_t calls = 0;
    for (const auto& r : found.references) {
      calls += r.path == c.calling_file && r.line == c.call_line ? 1 : 0;
    }
    EXPECT_EQ(calls, 2u) << dump(found);

    const auto overview = registry.symbols_overview(dir.path(), c.declaring_file, 0);
    EXPECT_EQ(overview.status, "matches") << dump(overview);
    bool listed = false;
    for (const auto& group : overview.symbols) {
      for (const auto& entry : group.symbols) listed = listed || entry.name == c.function;
    }
    EXPECT_TRUE(listed) << dump(overview);
  }
  EXPECT_TRUE(lsp_testing::processes_mentioning(dir.path().string()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RealServerReferences,
    ::testing::Values(Case{"typescript",
                           "ts",
                           {{"tsconfig.json", "{\"compilerOptions\": {\"strict\": true}}\n"},
                            {"src/math.ts",
                             "export function addNumbers(a: number, b: number): number {\n"
                             "  return a + b;\n"
                             "}\n"},
                            {"src/main.ts",
                             "import { addNumbers } from './math';\n"
                             "\n"
                             "export const total = addNumbers(1, 2) + addNumbers(3, 4);\n"}},
                           "src/math.ts",
                           "addNumbers",
                           "src/main.ts",
                           3},
                      Case{"php",
                           "php",
                           {{"composer.json", "{}\n"},
                            {"src/math.php",
                             "<?php\n"
                             "function add_numbers($a, $b) {\n"
                             "  return $a + $b;\n"
                             "}\n"},
                            {"src/main.php",
                             "<?php\n"
                             "require 'math.php';\n"
                             "$total = add_numbers(1, 2) + add_numbers(3, 4);\n"}},
                           "src/math.php",
                           "add_numbers",
                           "src/main.php",
                           3},
                      Case{"go",
                           "go",
                           {{"go.mod", "module example.com/demo\n\ngo 1.19\n"},
                            {"math.go",
                             "package main\n"
                             "\n"
                             "func AddNumbers(a, b int) int {\n"
                             "\treturn a + b\n"
                             "}\n"},
                            {"main.go",
                             "package main\n"
                             "\n"
                             "func main() {\n"
                             "\t_ = AddNumbers(1, 2) + AddNumbers(3, 4)\n"
                             "}\n"}},
                           "math.go",
                           "AddNumbers",
                           "main.go",
                           4}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::lsp
