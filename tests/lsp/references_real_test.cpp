// References and symbol overviews from the real language servers that scripts/setup.sh installs.
// A case is skipped, saying why, only where its server is missing.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "installed_servers.hpp"
#include "json/dump.hpp"
#include "json/json_utils.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "lsp_test_support.hpp"
#include "modules/agents/tools/find_referencing_symbols.hpp"
#include "modules/agents/tools/spill.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "test_paths.hpp"
#include "text/utf8.hpp"
#include "tool/tool.hpp"

// A namespace of its own: the unity build compiles this file together with others.
namespace korvane::lsp::references_real_tests {
namespace {

namespace fs = std::filesystem;

using lsp_testing::installed_servers;
using lsp_testing::LineRecorder;
using lsp_testing::TempDir;
using lsp_testing::wait_for_first_analysis;
using Files = std::vector<std::pair<std::string, std::string>>;

// Gives the whole answer as one JSON string, so an expectation built on it compares everything at
// once: each field, its order and its spacing. A field added to an answer type changes the
// expected strings below.
template <typename T>
std::string dump(const T& value) {
  return quorl::json::value_to_json_string(quorl::json::to_value(value));
}

// Asks for the same function by name and then by position, and expects the same two references
// both times. The expected lines and columns come from the text of lsp_testing::kAreaPackage, so
// the two have to change together.
TEST(RealPyrightReferences, ByNameByPositionAndOverview) {
  const LanguageConfig& python = *lookup_by_extension("py");
  if (const auto missing = lsp_testing::missing_server(python)) GTEST_SKIP() << *missing;
  TempDir dir;
  for (const auto& [name, content] : lsp_testing::kAreaPackage) dir.write(name, content);
  LineRecorder lines;
  // The registry is given the recorder's sink, so the recorder is declared first: locals are
  // destroyed in reverse order, and the sink's owner outlives the registry.
  LspRegistry registry(installed_servers(), lines.sink(), {}, lsp_testing::patient_waits());
  wait_for_first_analysis(registry, dir, lsp_testing::kAreaPackage);

  // The function both calls sit in, expected as the referencing symbol of each. Positions count
  // from 1: in "def total():" the name follows four characters, hence column 5.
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

  // The first two arguments are the line and the column; left empty, the symbol is looked up by
  // name, here narrowed to functions but not to a file. The declaration found this way is expected
  // both as the target and as the only candidate.
  const auto by_name = registry.find_references(std::nullopt, std::nullopt, dir.path(), "area",
                                                std::string("function"), std::nullopt, 50, false);
  EXPECT_EQ(dump(by_name), R"x({"query":"area","status":"matches","target":)x" + area +
                               R"x(,"references":)x" + references + R"x(,"candidates":[)x" + area +
                               R"x(],"failures":[],"limit_applied":false})x")
      << ::testing::PrintToString(lines.lines());

  // Column 7 lies inside the name, which covers columns 5 to 8, so a position need not be the
  // name's start. The target then repeats the column asked for, 7 and not 5, and the candidates
  // stay empty.
  const auto by_position = registry.find_references(1, 7, dir.path(), "area", std::nullopt,
                                                    std::string("pkg/geometry.py"), 50, false);
  EXPECT_EQ(
      dump(by_position),
      R"x({"query":"area","status":"matches","target":{"name":"area","name_path":"area",)x"
      R"x("kind":"function","path":"pkg/geometry.py","line":1,"column":7,"source":"python"},)x"
      R"x("references":)x" +
          references + R"x(,"candidates":[],"failures":[],"limit_applied":false})x");

  // With 1 as the last argument the expected overview goes one level below the function, to its
  // parameters, grouped by kind like the top level. "def area(" is nine characters long, which
  // puts width at column 10 and height at 17.
  EXPECT_EQ(dump(registry.symbols_overview(dir.path(), "pkg/geometry.py", 1)),
            R"x({"path":"pkg/geometry.py","status":"matches","source":"python","symbols":[)x"
            R"x({"kind":"function","symbols":[{"name":"area","kind":"function","line":1,)x"
            R"x("column":5,"children":[{"kind":"variable","symbols":[{"name":"width",)x"
            R"x("kind":"variable","line":1,"column":10},{"name":"height","kind":"variable",)x"
            R"x("line":1,"column":17}]}]}]}],"failures":[]})x");
}

struct Case {
  // Becomes the last part of the test's name, so it has to be unique within the suite and made of
  // letters, digits and underscores only.
  const char* name;
  // Has to be an extension lookup_by_extension knows, because the test dereferences the result at
  // once.
  std::string extension;
  Files files;
  // Relative to the project folder and spelled as in files, since it is compared with the path in
  // the answer.
  std::string declaring_file;
  std::string function;
  std::string calling_file;
  uint32_t call_line;  // the line that calls the function twice
};

// Tests are listed by the case's name, not by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Holds no state: each case builds its own folder, recorder and registry, so no case depends on
// another having run.
class RealServerReferences : public ::testing::TestWithParam<Case> {};

// Checks parts of the answers rather than their whole text, so that one body serves several
// servers: the target's name and path, the two calls, and the function's presence in the overview
// of its file.
TEST_P(RealServerReferences, FindsTheCallsAndTheOverview) {
  const Case& c = GetParam();
  const LanguageConfig& config = *lookup_by_extension(c.extension);
  if (const auto missing = lsp_testing::missing_server(config)) GTEST_SKIP() << *missing;
  TempDir dir;
  for (const auto& [name, content] : c.files) dir.write(name, content);
  {
    LineRecorder lines;
    // Lives in an inner block so that it is destroyed before the process check at the end, while
    // dir, declared outside, still supplies the path to look for.
    LspRegistry registry(installed_servers(), lines.sink(), {}, lsp_testing::patient_waits());
    wait_for_first_analysis(registry, dir, c.files);

    const auto found =
        registry.find_references(std::nullopt, std::nullopt, dir.path(), c.function,
                                 std::string("function"), c.declaring_file, 50, false);
    EXPECT_EQ(found.status, "matches") << dump(found) << ::testing::PrintToString(lines.lines());
    // Stops the test here when there is no target, because the next lines dereference it.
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
    // Entries come grouped by kind. Only the names at the top level are looked at, whatever kind
    // the server gave the function.
    for (const auto& group : overview.symbols) {
      for (const auto& entry : group.symbols) listed = listed || entry.name == c.function;
    }
    EXPECT_TRUE(listed) << dump(overview);
  }
  // Runs once the registry is gone: a server still running with this folder in its command line
  // would show up here.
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

// What the model gets from find_referencing_symbols on trees as they come: a file reached
// through a linked folder, a line of generated data 349 KB long, more references than fit in an
// answer, a file that is not UTF-8.
struct TreeRow {
  // Shown only in failure messages, through SCOPED_TRACE; the rows all run inside one test.
  const char* name;
  // The tool's arguments as JSON text, passed on unchanged.
  std::string arguments;
  std::string status;
  std::string target_path;   // empty: no target
  std::string use;           // "path:line" among the references, or empty
  std::string context_part;  // in that reference's context
  // Compared as text with the dumped failures, so key order and spacing count; "[]" means none.
  std::string failures;      // as JSON
  bool spilled = false;      // the answer was written into a file
};

// The answer's JSON text: the tool's result, or the file it names when it was too long.
std::string answer_text(const std::string& result, bool spilled) {
  const std::string prefix = "too big to return, written into file ";
  EXPECT_EQ(result.starts_with(prefix), spilled) << result.substr(0, 200);
  // Goes by the text and not by the flag: after a mismatch, which the line above has already
  // recorded, the result is still returned for the caller to parse.
  if (!result.starts_with(prefix) || !result.ends_with(" instead")) return result;
  // What lies between the prefix and the ending is the file's path; 8 is the length of " instead"
  // with its space.
  std::ifstream in(result.substr(prefix.size(), result.size() - prefix.size() - 8));
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration. A file that can't be opened gives an empty text, which the line count below then
  // reports.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Laid out over many lines, so that read_file can page through it.
  EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 500) << result;
  return text;
}

// Builds one project with all the awkward files in it and puts every row's question to the same
// tool and registry, so the servers start once and each row sees the whole tree.
TEST(RealPyrightTrees, ReferencesOnTreesAsTheyCome) {
  const LanguageConfig& python = *lookup_by_extension("py");
  if (const auto missing = lsp_testing::missing_server(python)) GTEST_SKIP() << *missing;
  TempDir dir;
  std::string many = "from pkg.core import tally\n\n";
  for (int i = 0; i < 100; ++i) {
    many += "total_" + std::to_string(i) + " = tally(" + std::to_string(i) + ")\n";
  }
  const Files files = {
      {"pyproject.toml", "[project]\nname = \"trees\"\n"},
      {"pkg/__init__.py", ""},
      {"pkg/core.py",
       "def scale(value):\n    return value * 2\n\n\ndef weigh(value):\n    return value\n\n\n"
       "def tally(value):\n    return value\n"},
      {"pkg/use.py",
       "from pkg.core import scale\n\n\ndef doubled():\n    return scale(1) + scale(2)\n"},
      {"pkg/data.py", "from pkg.core import weigh\n\nROWS = [\"" + std::string(349'000, 'a') +
                          "\", weigh(2)]\nTOTAL = weigh(3)\n"},
      {"pkg/many.py", many}};
  for (const auto& [name, content] : files) dir.write(name, content);
  // The byte E9 opens a three-byte sequence in UTF-8, but a space follows, so the file can't be
  // decoded. It is kept out of files, and so out of the list handed to wait_for_first_analysis.
  dir.write("pkg/latin1.py", "# Caf\xE9 au lait\ndef brew():\n    return 1\n");
  // A relative link target is resolved from the link's own folder, so alias leads to the pkg
  // beside it and alias/core.py is the same file as pkg/core.py.
  fs::create_directory_symlink("pkg", dir / "alias");
  LineRecorder lines;
  // Shared, because the tool is given the registry too, while the test still uses it to wait for
  // the first analysis.
  auto registry = std::make_shared<LspRegistry>(
      installed_servers(), lines.sink(), walk::GitEnvironment{}, lsp_testing::patient_waits());
  wait_for_first_analysis(*registry, dir, files);
  const auto tool = quorl::tool::make_tool_dyn(
      agents::tools::FindReferencingSymbols(dir.path().string(), registry));

  // Every lookup over the whole project names the file it could not read.
  const std::string unreadable =
      R"x([{"language":"python","reason":"pkg/latin1.py: read failed: stream did not contain )x"
      R"x(valid UTF-8"}])x";
  // The two rows that name a path expect no failures, as they don't search the whole project. Both
  // ask through alias but expect the target under pkg. The limit of 200 is above the 100 calls in
  // pkg/many.py, so it is the answer's length, not the limit, that is put to the test. brew is
  // declared only in the unreadable file, hence no target.
  const TreeRow rows[] = {
      {"AtAPositionThroughALinkedFolder",
       R"x({"query":"scale","path":"alias/core.py","line":1,"column":5})x", "matches",
       "pkg/core.py", "pkg/use.py:5", "return scale(1)", "[]"},
      {"ByNameInAFileThroughALinkedFolder", R"x({"query":"scale","path":"alias/core.py"})x",
       "matches", "pkg/core.py", "pkg/use.py:5", "return scale(1)", "[]"},
      {"ALineOf349KBIsCutAroundTheReference", R"x({"query":"weigh","limit":5})x", "matches",
       "pkg/core.py", "pkg/data.py:3", "\", weigh(2)]", unreadable},
      {"AnAnswerTooLongIsWrittenIntoAFile", R"x({"query":"tally","limit":200})x", "matches",
       "pkg/core.py", "pkg/many.py:102", "total_99 = tally(99)", unreadable, true},
      {"AFileThatIsNotUtf8IsNamed", R"x({"query":"brew"})x", "target_not_found", "", "", "",
       unreadable},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = tool->call(row.arguments, {});
    // A failed call ends the whole test, so the rows after it don't run.
    ASSERT_TRUE(result) << result.error().to_string();
    if (!row.spilled) {
      // The limit is counted in code points, not bytes. A spilled row is left out, since its
      // result is only the note naming the file.
      EXPECT_LE(quorl::text::count_code_points(*result), agents::tools::kMaxInlineResultChars);
    }
    const auto out = quorl::json::parse(answer_text(*result, row.spilled));
    ASSERT_TRUE(out) << result->substr(0, 2000);
    EXPECT_EQ((*out)["status"], row.status) << result->substr(0, 2000);
    EXPECT_EQ(quorl::json::dump((*out)["failures"]), row.failures);
    if (row.target_path.empty()) {
      EXPECT_TRUE((*out)["target"].is_null());
    } else {
      EXPECT_EQ((*out)["target"].value("path", ""), row.target_path);
    }
    // A row that names no use has nothing to find and counts as met from the start.
    bool used = row.use.empty();
    for (const auto& reference : (*out)["references"]) {
      const std::string at =
          reference.value("path", "") + ":" + std::to_string(reference.value("line", 0));
      const std::string context = reference.value("content_around_reference", "");
      if (at == row.use) {
        used = true;
        EXPECT_NE(context.find(row.context_part), std::string::npos) << context;
      }
      // Every line of a context is cut to the limit, with a short note of what was left out.
      std::stringstream context_lines(context);
      // Checked on every reference, not only the one the row names. The size is in bytes, and the
      // 80 on top leave room for the line number in front and the note.
      for (std::string line; std::getline(context_lines, line);) {
        EXPECT_LE(line.size(), kMaxContextLineBytes + 80) << at << ": " << line.substr(0, 200);
      }
    }
    EXPECT_TRUE(used) << row.use << " not among the references of " << result->substr(0, 2000);
  }
}

}  // namespace
}  // namespace korvane::lsp::references_real_tests
