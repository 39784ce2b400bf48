// References after files were changed by commands (sed, printf >>) that no server is told of:
// the answer follows the files as they are now. Real servers; skipped, saying why, only where
// one is missing.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "installed_servers.hpp"
#include "json/json_utils.hpp"
#include "json/write.hpp"
#include "lsp_test_support.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "process/run.hpp"

namespace korvane::lsp {
namespace {

using lsp_testing::installed_servers;
using lsp_testing::LineRecorder;
using lsp_testing::TempDir;
using Files = std::vector<std::pair<std::string, std::string>>;

struct Edit {
  std::string command;  // run by sh in the project, with a clean HOME
  std::string query;    // asked after the command
  std::vector<std::string> uses;  // "file:line", every reference expected, in order
};

struct ChangeCase {
  const char* name;
  std::string extension;
  Files files;
  std::string query;
  std::vector<std::string> uses;  // before any command
  std::vector<Edit> edits;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// The references of the one declaration the query names, as sorted "file:line" texts.
std::vector<std::string> uses_of(LspRegistry& registry, const TempDir& dir,
                                 const std::string& query) {
  const auto found = registry.find_references(std::nullopt, std::nullopt, dir.path(), query,
                                              std::nullopt, std::nullopt, 50, false);
  EXPECT_TRUE(found.target.has_value())
      << query << ": " << quorl::json::value_to_json_string(quorl::json::to_value(found));
  std::vector<std::string> uses;
  for (const auto& r : found.references) uses.push_back(fmt::format("{}:{}", r.path, r.line));
  std::sort(uses.begin(), uses.end());
  return uses;
}

class CommandEdits : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(CommandEdits, ReferencesFollowTheFilesOnDisk) {
  const ChangeCase& c = GetParam();
  const LanguageConfig& config = *lookup_by_extension(c.extension);
  if (const auto missing = lsp_testing::missing_server(config)) GTEST_SKIP() << *missing;
  TempDir dir;
  for (const auto& [name, content] : c.files) dir.write(name, content);
  dir.write("home/.keep", "");
  LineRecorder lines;
  LspRegistry registry(installed_servers(), lines.sink(), {}, lsp_testing::patient_waits());
  // Opened files would be re-sent from disk; the test file is one the server only loaded.
  Files analysed;
  for (const auto& file : c.files) {
    if (!file.first.ends_with("_test.go")) analysed.push_back(file);
  }
  lsp_testing::wait_for_first_analysis(registry, dir, analysed);
  EXPECT_EQ(uses_of(registry, dir, c.query), c.uses);

  for (const auto& edit : c.edits) {
    const auto ran = process::run(process::Command{
        "env", {"HOME=" + (dir / "home").string(), "sh", "-c", edit.command}, dir.path()});
    ASSERT_TRUE(ran && ran->status.code == 0) << edit.command;
    EXPECT_EQ(uses_of(registry, dir, edit.query), edit.uses)
        << edit.command << "\n" << ::testing::PrintToString(lines.lines());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, CommandEdits,
    ::testing::Values(
        ChangeCase{"python",
                   "py",
                   {{"pyproject.toml", "[project]\nname = \"pkg\"\n"},
                    {"pkg/__init__.py", ""},
                    {"pkg/tags.py", "class Tag:\n    pass\n"},
                    {"pkg/utils.py",
                     "from pkg.tags import Tag\n"
                     "\n"
                     "\n"
                     "def make() -> Tag:\n"
                     "    return Tag()\n"},
                    {"pkg/more.py", "import pkg.tags\n"}},
                   "Tag",
                   {"pkg/utils.py:1", "pkg/utils.py:4", "pkg/utils.py:5"},
                   {// utils.py no longer names Tag: none of its old references may stay.
                    {"sed -i 's/\\bTag\\b/RenamedTag/g; s/^from pkg.tags import RenamedTag/"
                     "RenamedTag = int/' pkg/utils.py",
                     "Tag",
                     {}},
                    // Three uses appended to a file the server loaded from disk.
                    {"printf 'a = pkg.tags.Tag()\\nb = pkg.tags.Tag()\\nc = pkg.tags.Tag()\\n' "
                     ">> pkg/more.py",
                     "Tag",
                     {"pkg/more.py:2", "pkg/more.py:3", "pkg/more.py:4"}}}},
        ChangeCase{"go",
                   "go",
                   {{"go.mod", "module example.com/demo\n\ngo 1.19\n"},
                    {"reader.go",
                     "package demo\n"
                     "\n"
                     "func NewReaderSize(size int) int { return size }\n"},
                    {"main.go",
                     "package demo\n"
                     "\n"
                     "func use() int {\n"
                     "\treturn NewReaderSize(1)\n"
                     "}\n"},
                    // Test files are not indexed, so nothing but the change itself can bring
                    // the server this one's new text.
                    {"reader_test.go",
                     "package demo\n"
                     "\n"
                     "import \"testing\"\n"
                     "\n"
                     "func TestSize(t *testing.T) {\n"
                     "\t_ = NewReaderSize(1) + NewReaderSize(2)\n"
                     "}\n"}},
                   "NewReaderSize",
                   {"main.go:4", "reader_test.go:6", "reader_test.go:6"},
                   {// Renamed everywhere, declaration included, then one more use appended.
                    {"sed -i 's/NewReaderSize/NewReaderWithSize/g' *.go && printf "
                     "'\\nfunc TestMore(t *testing.T) { _ = NewReaderWithSize(3) }\\n' >> "
                     "reader_test.go",
                     "NewReaderWithSize",
                     {"main.go:4", "reader_test.go:6", "reader_test.go:6", "reader_test.go:9"}}}}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::lsp
