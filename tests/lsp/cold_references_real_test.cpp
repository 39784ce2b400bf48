// References from real language servers asked straight after their start, with nothing warmed:
// the first request of each kind gets the cold limit, the answer waits for the server's first
// analysis, and an empty answer given before the server's first analysis of the file is not
// taken for "no references". Skipped, saying why, where the server is not installed.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "installed_servers.hpp"
#include "json/json_utils.hpp"
#include "json/write.hpp"
#include "lsp_test_support.hpp"
#include "modules/lsp/lsp_registry.hpp"

// A namespace of its own: the unity build compiles this file together with others.
namespace korvane::lsp::cold_references_real_tests {
namespace {

namespace fs = std::filesystem;
using lsp_testing::installed_servers;
using lsp_testing::LineRecorder;
using lsp_testing::TempDir;

template <typename T>
std::string dump(const T& value) {
  return quorl::json::value_to_json_string(quorl::json::to_value(value));
}

// Shape.area (src/shape.ts) is called twice, in lines 4 and 5 of src/main.ts.
const std::vector<std::pair<std::string, std::string>> kShapeProject = {
    {"tsconfig.json", R"({"compilerOptions":{"strict":true,"target":"es2020"},"include":["src"]})"},
    {"src/shape.ts",
     "export class Shape {\n"
     "  constructor(private w: number, private h: number) {}\n"
     "  area(): number {\n"
     "    return this.w * this.h;\n"
     "  }\n"
     "}\n"},
    {"src/main.ts",
     "import { Shape } from \"./shape\";\n"
     "\n"
     "export function report(s: Shape): number {\n"
     "  const first = s.area();\n"
     "  return first + s.area();\n"
     "}\n"}};

std::vector<std::string> places(const FindReferencingSymbolsOutput& out) {
  std::vector<std::string> at;
  for (const auto& r : out.references) {
    at.push_back(r.path + ":" + std::to_string(r.line) + ":" + std::to_string(r.column));
  }
  return at;
}

class ColdTypescript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = lsp_testing::missing_server(*lookup_by_extension("ts"))) {
      GTEST_SKIP() << *missing;
    }
    for (const auto& [name, content] : kShapeProject) dir.write(name, content);
  }
  TempDir dir;
  LineRecorder lines;
};

TEST_F(ColdTypescript, ByNameOnAJustStartedServerFindsBothCalls) {
  LspRegistry registry(installed_servers(), lines.sink(), {}, lsp_testing::patient_waits());
  const auto out = registry.find_references(std::nullopt, std::nullopt, dir.path(), "area",
                                            std::string("method"), std::nullopt, 50, false);
  EXPECT_EQ(out.status, "matches") << dump(out) << ::testing::PrintToString(lines.lines());
  EXPECT_EQ(places(out), (std::vector<std::string>{"src/main.ts:4:19", "src/main.ts:5:20"}))
      << dump(out);
  ASSERT_TRUE(out.target.has_value());
  EXPECT_EQ(out.target->name_path, "Shape/area");
}

TEST_F(ColdTypescript, AtAnExactPositionOnAJustStartedServerFindsBothCalls) {
  LspRegistry registry(installed_servers(), lines.sink(), {}, lsp_testing::patient_waits());
  const auto out = registry.find_references(3, 3, dir.path(), "area", std::nullopt,
                                            std::string("src/shape.ts"), 50, false);
  EXPECT_EQ(out.status, "matches") << dump(out) << ::testing::PrintToString(lines.lines());
  EXPECT_EQ(places(out), (std::vector<std::string>{"src/main.ts:4:19", "src/main.ts:5:20"}))
      << dump(out);
}

TEST_F(ColdTypescript, AFunctionNoOneCallsHasNoReferencesEveryTimeItIsAsked) {
  // typescript-language-server publishes a file's diagnostics again only when they change, so a
  // second look at an unchanged file gets no publication.
  dir.write("src/lonely.ts", "export function lonely(): number {\n  return 1;\n}\n");
  LspRegistry registry(installed_servers(), lines.sink(), {}, lsp_testing::patient_waits());
  for (int call = 1; call <= 2; ++call) {
    const auto out = registry.find_references(1, 17, dir.path(), "lonely", std::nullopt,
                                              std::string("src/lonely.ts"), 50, false);
    EXPECT_EQ(out.status, "no_references")
        << "call " << call << ": " << dump(out) << ::testing::PrintToString(lines.lines());
  }
}

// A fresh pyright answers references before it has found the project's files from the open ones
// alone: Tag of the packaging library (the Debian python3-packaging package, third-party code)
// is used in tags.py and in utils.py. Thousands of small vendored modules beside it (a folder the
// program's own walk leaves out, pyright does not) make finding the files take a while.
TEST(ColdPyright, ReferencesFromAJustStartedServerCoverTheWholeProject) {
  if (const auto missing = lsp_testing::missing_server(*lookup_by_extension("py"))) {
    GTEST_SKIP() << *missing;
  }
  const fs::path packaging = "/usr/lib/python3/dist-packages/packaging";
  if (!fs::is_regular_file(packaging / "tags.py")) {
    GTEST_SKIP() << "the packaging library is not installed here "
                    "(scripts/setup.sh installs python3-packaging)";
  }
  TempDir dir;
  dir.write("pyproject.toml", "[project]\nname = \"packaging\"\n");
  fs::copy(packaging, dir / "packaging", fs::copy_options::recursive);
  fs::remove_all(dir / "packaging/__pycache__");
  for (int folder = 0; folder < 60; ++folder) {
    for (int module = 0; module < 50; ++module) {
      dir.write(fmt::format("vendor/d{}/m{}.py", folder, module),
                fmt::format("def f{0}() -> int:\n    return {0}\n", module));
    }
  }
  // Old files, as in a checkout: none is news to the server.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file()) fs::last_write_time(entry.path(), long_ago);
  }
  const uint32_t tag_line =
      lsp_testing::first_line_starting(dir / "packaging/tags.py", "class Tag");
  ASSERT_GT(tag_line, 0u);

  LineRecorder lines;
  LspRegistry registry(installed_servers(), lines.sink(), {}, lsp_testing::patient_waits());
  const auto ask = [&] {
    return registry.find_references(tag_line, 7, dir.path(), "Tag", std::nullopt,
                                    std::string("packaging/tags.py"), 200, false);
  };
  const auto first = ask();
  ASSERT_EQ(first.status, "matches") << dump(first) << ::testing::PrintToString(lines.lines());
  std::set<std::string> files;
  for (const auto& r : first.references) files.insert(r.path);
  EXPECT_EQ(files, (std::set<std::string>{"packaging/tags.py", "packaging/utils.py"}))
      << dump(first);

  // A server that has finished its analysis answers the same.
  EXPECT_EQ(places(ask()), places(first));
}

}  // namespace
}  // namespace korvane::lsp::cold_references_real_tests
