// References by name against the real language servers: a declaration the query names exactly
// is the target however many others match it loosely, every form of a method's name names it,
// and a name that matches only loosely settles no target. Skipped, saying why, only where a
// server (or Go's own sources, used as third-party code) is missing.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "installed_servers.hpp"
#include "json/json_utils.hpp"
#include "json/write.hpp"
#include "lsp_test_support.hpp"
#include "modules/lsp/lsp_registry.hpp"

// A namespace of its own: the unity build compiles this file together with others.
namespace korvane::lsp::exact_references_real_tests {
namespace {

namespace fs = std::filesystem;
using lsp_testing::installed_servers;
using lsp_testing::LineRecorder;
using lsp_testing::TempDir;
using Files = std::vector<std::pair<std::string, std::string>>;

// Renders a whole result as JSON for the failure messages.
std::string dump(const FindReferencingSymbolsOutput& out) {
  return quorl::json::value_to_json_string(quorl::json::to_value(out));
}

// A query that names one declaration exactly, and a use of it.
struct Exact {
  // Several entries may share one target: the Go case asks for `(*Reader).Read` in five spellings
  // and expects the same declaration each time.
  std::string query;
  std::string name_path;  // of the target
  std::string path;       // the target's file
  std::string use;        // "file:line" among its references
};

// One language's project and the queries to run on it. Leaving `files` empty means that the
// project is Go's bufio package, read from the machine when the test runs.
struct LanguageCase {
  // Also becomes the suffix of the test's name, so it may hold only characters that googletest
  // accepts there.
  const char* name;
  // Must be an extension with a row in the language table, as the lookup result is dereferenced
  // without a check.
  std::string extension;
  Files files;
  std::vector<Exact> exact;
  // The beginning of a real name with its end cut off, such as "formatNam" for `formatName`, so no
  // declaration matches it exactly.
  std::string loose;            // matches only loosely
  std::string loose_candidate;  // the name of one of its candidates
};

// Googletest finds this by argument-dependent lookup and prints the short name instead of the raw
// bytes of the whole case.
void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }

// Go's bufio package with a file that uses what the cases ask for.
std::optional<Files> bufio_package() {
  auto files = lsp_testing::bufio_module();
  if (!files) return std::nullopt;
  files->emplace_back("use.go",
                      "package bufio\n"
                      "\n"
                      "import \"os\"\n"
                      "\n"
                      "func useAll() {\n"
                      "\tr := NewReader(os.Stdin)\n"
                      "\t_, _ = r.Read(nil)\n"
                      "\tw := NewWriter(os.Stdout)\n"
                      "\tvar rw *ReadWriter = NewReadWriter(r, w)\n"
                      "\tvar s *Scanner = NewScanner(os.Stdin)\n"
                      "\ts.Split(ScanLines)\n"
                      "\ts.Scan()\n"
                      "\t_ = rw\n"
                      "}\n");
  return files;
}

class ExactNameReferences : public ::testing::TestWithParam<LanguageCase> {};

// Writes the case's project to a temporary directory, lets the server finish its first analysis,
// then runs every exact query and finally the loose one against the same registry. An exact query
// has to settle on one declaration and find a known use of it; the loose one has to return
// candidates without choosing among them.
TEST_P(ExactNameReferences, TheExactDeclarationIsTheTargetAndALooseOneNever) {
  // A copy, because googletest hands out the parameter as const and the Go case fills in its files
  // below.
  LanguageCase c = GetParam();
  const LanguageConfig& config = *lookup_by_extension(c.extension);
  // Checked before any file is read or written, so a missing server is the reason given for the
  // skip even where Go's sources are missing too.
  if (const auto missing = lsp_testing::missing_server(config)) GTEST_SKIP() << *missing;
  if (c.files.empty()) {
    auto bufio = bufio_package();
    if (!bufio) GTEST_SKIP() << "Go's own sources are not installed here";
    c.files = std::move(*bufio);
  }
  TempDir dir;
  for (const auto& [name, content] : c.files) dir.write(name, content);
  LineRecorder lines;
  // Declared after the directory and the recorder, and so destroyed before them: its log sink and
  // the project stay valid for as long as it lives.
  LspRegistry registry(installed_servers(), lines.sink(), {}, lsp_testing::patient_waits());
  // Without this the first query could reach a server still analysing the project and run out of
  // its request limit, which would look like a wrong match.
  lsp_testing::wait_for_first_analysis(registry, dir, c.files);

  for (const auto& e : c.exact) {
    const auto found = registry.find_references(std::nullopt, std::nullopt, dir.path(), e.query,
                                                std::nullopt, std::nullopt, 50, false);
    // Ends the test when there is no target, since the checks below dereference it.
    ASSERT_TRUE(found.target.has_value()) << e.query << ": " << dump(found);
    EXPECT_EQ(found.status, "matches") << e.query << ": " << dump(found);
    EXPECT_EQ(found.target->name_path, e.name_path) << e.query;
    EXPECT_EQ(found.target->path, e.path) << e.query;
    // A single candidate shows that the loose neighbours were dropped and not merely ranked lower.
    // For `Tag` the project also holds `TagSet` and a parameter `tag`, and neither may be listed.
    EXPECT_EQ(found.candidates.size(), 1u) << e.query;
    std::vector<std::string> uses;
    // Joins path and line into the form the cases use, such as "pkg/use.py:5".
    for (const auto& r : found.references) uses.push_back(fmt::format("{}:{}", r.path, r.line));
    // Asks only that the known use is present. Other references are fine: `Tag` is also used
    // inside pkg/names.py, by `parse_tag`.
    EXPECT_NE(std::find(uses.begin(), uses.end(), e.use), uses.end())
        << e.query << ": " << e.use << " not in " << ::testing::PrintToString(uses);
  }

  // Same call with the cut-off name. "canonicalize_nam" begins `canonicalize_name` as well as the
  // local `canonicalize_name_cache`, so nothing in the query favours one of them.
  const auto loose = registry.find_references(std::nullopt, std::nullopt, dir.path(), c.loose,
                                              std::nullopt, std::nullopt, 50, false);
  // The status alone would not be enough: there must also be no target and no references, so that
  // a caller cannot mistake a guess for an answer.
  EXPECT_EQ(loose.status, "ambiguous_target") << dump(loose);
  EXPECT_FALSE(loose.target.has_value()) << dump(loose);
  EXPECT_TRUE(loose.references.empty());
  // The expected name may stand anywhere in the list, as the order and number of loose candidates
  // are left to the server and the ranking.
  EXPECT_TRUE(std::any_of(loose.candidates.begin(), loose.candidates.end(),
                          [&](const SymbolMatch& m) { return m.name == c.loose_candidate; }))
      << dump(loose);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ExactNameReferences,
    ::testing::Values(
        // Each name has loose neighbours: a longer name it begins, a parameter or local that
        // differs only in case, a name that contains it.
        LanguageCase{"python",
                     "py",
                     {{"pyproject.toml", "[project]\nname = \"pkg\"\n"},
                      {"pkg/__init__.py", ""},
                      {"pkg/names.py",
                       "class Tag:\n"
                       "    def __init__(self, interpreter):\n"
                       "        self.interpreter = interpreter\n"
                       "\n"
                       "\n"
                       "class TagSet:\n"
                       "    pass\n"
                       "\n"
                       "\n"
                       "def parse_tag(tag):\n"
                       "    return Tag(tag)\n"
                       "\n"
                       "\n"
                       "def canonicalize_name(name):\n"
                       "    canonicalize_name_cache = name.lower()\n"
                       "    return canonicalize_name_cache\n"
                       "\n"
                       "\n"
                       "def release_segment(release):\n"
                       "    return release\n"
                       "\n"
                       "\n"
                       "def release_segments(releases):\n"
                       "    return [release_segment(r) for r in releases]\n"
                       "\n"
                       "\n"
                       "class Version:\n"
                       "    def __init__(self, version):\n"
                       "        self.version = version\n"
                       "\n"
                       "\n"
                       "def canonicalize_version(version):\n"
                       "    return Version(version)\n"},
                      {"pkg/use.py",
                       "from pkg.names import Tag, canonicalize_name, parse_tag, release_segment, "
                       "Version\n"
                       "\n"
                       "\n"
                       "def use():\n"
                       "    tag = Tag('x')\n"
                       "    name = canonicalize_name('A')\n"
                       "    parsed = parse_tag('y')\n"
                       "    segment = release_segment(1)\n"
                       "    version = Version('1.0')\n"
                       "    return tag, name, parsed, segment, version\n"}},
                     {{"Tag", "Tag", "pkg/names.py", "pkg/use.py:5"},
                      {"canonicalize_name", "canonicalize_name", "pkg/names.py", "pkg/use.py:6"},
                      {"parse_tag", "parse_tag", "pkg/names.py", "pkg/use.py:7"},
                      {"release_segment", "release_segment", "pkg/names.py", "pkg/use.py:8"},
                      {"Version", "Version", "pkg/names.py", "pkg/use.py:9"}},
                     "canonicalize_nam",
                     "canonicalize_name"},
        LanguageCase{"typescript",
                     "ts",
                     {{"tsconfig.json", "{\"compilerOptions\": {\"strict\": true}}\n"},
                      {"src/names.ts",
                       "export function runSafe(task: () => void): void {\n"
                       "  task();\n"
                       "}\n"
                       "export function runSafeAsync(task: () => Promise<void>): Promise<void> {\n"
                       "  return task();\n"
                       "}\n"
                       "export class Registry {\n"
                       "  register(name: string): void {}\n"
                       "}\n"
                       "export interface RegistryOptions {\n"
                       "  strict: boolean;\n"
                       "}\n"
                       "export const DEFAULT_LIMIT = 10;\n"
                       "export const DEFAULT_LIMIT_MAX = 20;\n"
                       "export function formatName(name: string): string {\n"
                       "  const formatNameResult = name.trim();\n"
                       "  return formatNameResult;\n"
                       "}\n"
                       "export enum Mode {\n"
                       "  Fast,\n"
                       "  Slow,\n"
                       "}\n"
                       "export function modeName(mode: Mode): string {\n"
                       "  return String(mode);\n"
                       "}\n"},
                      {"src/use.ts",
                       "import { runSafe, Registry, DEFAULT_LIMIT, formatName, Mode } from "
                       "'./names';\n"
                       "\n"
                       "runSafe(() => {});\n"
                       "export const registry = new Registry();\n"
                       "export const limit = DEFAULT_LIMIT;\n"
                       "export const formatted = formatName(' a ');\n"
                       "export const mode = Mode.Fast;\n"}},
                     {{"runSafe", "runSafe", "src/names.ts", "src/use.ts:3"},
                      {"Registry", "Registry", "src/names.ts", "src/use.ts:4"},
                      {"DEFAULT_LIMIT", "DEFAULT_LIMIT", "src/names.ts", "src/use.ts:5"},
                      {"formatName", "formatName", "src/names.ts", "src/use.ts:6"},
                      {"Mode", "Mode", "src/names.ts", "src/use.ts:7"}},
                     "formatNam",
                     "formatName"},
        // gopls names methods "(*Reader).Read"; each form of the name is that method, not the
        // field ReadWriter/Reader or Scanner/scanCalled that the plain ranking put first.
        LanguageCase{"go",
                     "go",
                     {},
                     {{"NewReader", "NewReader", "bufio.go", "use.go:6"},
                      {"NewWriter", "NewWriter", "bufio.go", "use.go:8"},
                      {"ReadWriter", "ReadWriter", "bufio.go", "use.go:9"},
                      {"Scanner", "Scanner", "scan.go", "use.go:10"},
                      {"ScanLines", "ScanLines", "scan.go", "use.go:11"},
                      {"Read", "(*Reader).Read", "bufio.go", "use.go:7"},
                      {"Reader.Read", "(*Reader).Read", "bufio.go", "use.go:7"},
                      {"Reader/Read", "(*Reader).Read", "bufio.go", "use.go:7"},
                      {"(*Reader).Read", "(*Reader).Read", "bufio.go", "use.go:7"},
                      {"(Reader).Read", "(*Reader).Read", "bufio.go", "use.go:7"},
                      {"Scanner/Scan", "(*Scanner).Scan", "scan.go", "use.go:12"}},
                     "NewReaderSi",
                     "NewReaderSize"}),
    [](const ::testing::TestParamInfo<LanguageCase>& info) {
      // Names each instance after its language, so that one can be picked with a test filter
      // ending in "/go", for example, instead of by its index.
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace korvane::lsp::exact_references_real_tests
