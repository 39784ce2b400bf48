// write_file and patch_file returning the edited file's fresh diagnostics from the registry.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "installed_servers.hpp"
#include "json/dump.hpp"
#include "lsp_test_support.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "test_paths.hpp"
#include "tool_edits.hpp"

namespace korvane::lsp {
namespace {

namespace fs = std::filesystem;
using lsp_testing::LineRecorder;
using lsp_testing::TempDir;

// Runs the edit tools against a registry that each test configures itself. `edits_` is empty until
// make_registry has run, so a test must call that before its first read, write or patch.
class EditDiagnostics : public ::testing::Test {
 protected:
  void make_registry(ServerSearch search, SessionWaits waits = {}) {
    registry_ = std::make_shared<LspRegistry>(search, lines_.sink(), walk::GitEnvironment{}, waits);
    edits_.emplace(project_.path(), registry_);
  }

  // Members are destroyed in reverse order, so the recorder and the project directory outlive the
  // fixture's own hold on the registry that logs to that recorder.
  TempDir project_;
  LineRecorder lines_;
  std::shared_ptr<LspRegistry> registry_;
  std::optional<lsp_testing::ToolEdits> edits_;
};

TEST_F(EditDiagnostics, PythonPatchGetsPyrightsErrorAndMarkdownGetsNone) {
  ServerSearch search = ServerSearch::from_environment();
  search.path = KORVANE_SOURCE_DIR "/.deps/npm/node_modules/.bin:" + search.path;
  if (!find_server_executable("pyright-langserver", search)) {
    GTEST_SKIP() << "pyright-langserver is not installed here (scripts/setup.sh installs it)";
  }
  make_registry(search, lsp_testing::patient_waits());
  // Counted after the registry exists, so that lines logged while it was set up are not blamed on
  // the Markdown edit below.
  const size_t start_up = lines_.lines().size();
  const std::string code = "def greet(name):\n    return 'hello ' + name\n";
  project_.write("pyproject.toml", "[project]\nname = \"demo\"\n");
  project_.write("app/greet.py", code);
  // The Markdown file holds the same Python code and gets the same patch, which leaves the file
  // type as the reason for the different result.
  project_.write("docs/greet.md", code);

  edits_->read("docs/greet.md");
  const auto markdown = edits_->patch("docs/greet.md", "'hello ' + name", "greeting + name");
  EXPECT_EQ(quorl::json::dump(markdown), R"({"path":"docs/greet.md","replacements":1})");
  EXPECT_EQ(lines_.lines().size(), start_up);  // no session, no server

  edits_->read("app/greet.py");
  const auto python = edits_->patch("app/greet.py", "'hello ' + name", "greeting + name");
  // Stops the test here when the key is missing, because indexing a const JSON object with an
  // absent key is undefined behaviour.
  ASSERT_TRUE(python.contains("diagnostics")) << quorl::json::dump(python) << "\n"
                                              << ::testing::PrintToString(lines_.lines());
  bool found = false;
  for (const auto& d : python["diagnostics"]) {
    found = found || (d["severity"] == "error" && d["line"] == 2 &&
                      d["message"].get<std::string>().find("greeting") != std::string::npos);
  }
  EXPECT_TRUE(found) << quorl::json::dump(python);
}

TEST_F(EditDiagnostics, WriteFileCarriesTheRustRowsDiagnostics) {
  lsp_testing::write_fake_server(project_, "rust-analyzer");
  make_registry({(project_.path() / "bin").string(), project_.path()});
  fs::create_directories(project_.path() / "src");
  EXPECT_EQ(
      quorl::json::dump(edits_->write("src/main.rs", "fn main() {\n  BAD\n}\n")),
      R"({"path":"src/main.rs","bytes_written":20,"mode":"overwrite","created":true,)"
      R"("diagnostics":[{"line":2,"column":3,"severity":"error","code":"E1","message":"bad line","source":"fake"}]})");
}

// typescript-language-server names no document version and publishes nothing when an edit
// leaves the diagnostics as they were; the program's own limits are in force.
class TypeScriptEdits : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so `registry_` being still null then
  // does no harm.
  void SetUp() override {
    if (const auto missing = lsp_testing::missing_server(*lookup_by_extension("ts"))) {
      GTEST_SKIP() << *missing;
    }
    project_.write("tsconfig.json", "{\"compilerOptions\": {\"strict\": true}}\n");
    registry_ = std::make_shared<LspRegistry>(lsp_testing::installed_servers(), lines_.sink(),
                                              walk::GitEnvironment{}, lsp_testing::patient_waits());
  }
  void TearDown() override { registry_.reset(); }

  // The edit's diagnostics, and how long they took.
  std::optional<std::vector<Diagnostic>> edit(const std::string& text,
                                              std::chrono::milliseconds* took = nullptr) {
    // The file is saved before the registry is asked, and the same text is passed along, so disk
    // and request agree. The clock starts after the save and measures the registry call alone.
    const fs::path file = project_.write("src/calc.ts", text);
    const auto start = std::chrono::steady_clock::now();
    auto found = registry_->diagnostics_for(project_.path(), file, text);
    if (took) {
      *took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    }
    // Both levels of the result must be filled. No answer becomes nullopt, while a clean file
    // gives an empty vector, so callers can tell the two apart.
    if (!found || !*found) return std::nullopt;
    return **found;
  }
  std::string log() const { return ::testing::PrintToString(lines_.lines()); }

  static bool has_type_error_on(const std::vector<Diagnostic>& found, uint32_t line) {
    return std::any_of(found.begin(), found.end(), [&](const Diagnostic& d) {
      return d.severity == "error" && d.code == "2322" && d.line == line;
    });
  }

  static constexpr std::string_view kClean =
      "export function add(a: number, b: number): number {\n  return a + b;\n}\n";
  static constexpr std::string_view kBroken = "const brokenProbe: number = 'not a number';\n";

  TempDir project_;
  TempDir relay_;
  LineRecorder lines_;
  std::shared_ptr<LspRegistry> registry_;
};

TEST_F(TypeScriptEdits, CleanEditsKeepTheServerAndATypeErrorIsReportedOnItsEdit) {
  std::string text(kClean);
  const auto opened = edit(text);
  ASSERT_TRUE(opened.has_value()) << log();
  EXPECT_TRUE(opened->empty()) << ::testing::PrintToString(*opened);

  // The slowest time is only printed, not checked, so a slow machine does not fail the test by
  // this number.
  std::chrono::milliseconds slowest{0};
  for (int i = 1; i <= 5; ++i) {
    // A comment line changes the text but not its meaning, which gives the server an edit after
    // which the diagnostics stay the same.
    text += fmt::format("// note {}\n", i);
    std::chrono::milliseconds took{0};
    const auto clean = edit(text, &took);
    slowest = std::max(slowest, took);
    std::printf("clean TypeScript edit %d: %lld ms\n", i, static_cast<long long>(took.count()));
    ASSERT_TRUE(clean.has_value()) << "edit " << i << "\n" << log();
    EXPECT_TRUE(clean->empty()) << "edit " << i << ": " << ::testing::PrintToString(*clean);
  }
  text += kBroken;
  const auto broken = edit(text);
  ASSERT_TRUE(broken.has_value()) << log();
  EXPECT_TRUE(has_type_error_on(*broken, 9)) << ::testing::PrintToString(*broken);

  // One server all along, never given up on, and no edit waited out the diagnostics wait.
  EXPECT_EQ(lines_.count_containing("server ready"), 1u) << log();
  // These log checks catch a server that was replaced, or a wait that ran out, even when the
  // returned diagnostics looked right.
  EXPECT_EQ(lines_.count_containing("discarding"), 0u) << log();
  EXPECT_EQ(lines_.count_containing("no diagnostics for"), 0u) << log();
  std::printf("slowest clean TypeScript edit: %lld ms\n", static_cast<long long>(slowest.count()));
}

// tsserver counts U+2028 and U+2029 as line breaks, the protocol only CR and LF: the server's copy
// must still be the file after every edit, with nothing of an older text left past its end.
TEST_F(TypeScriptEdits, AFileHoldingUnicodeLineBreaksStaysWholeAcrossEdits) {
  // The comment is one line by the protocol's count and three by tsserver's, so every position
  // after it differs by two lines between them. Mixing the counts would put later edits in the
  // wrong place.
  std::string text =
      "/* one\u2028two\u2029three */\n" + std::string(kClean) + "export const n0 = 0;\n";
  // The first pass opens the file as it is; the next four each add a declaration. Old text left
  // behind the end could repeat a declaration and show up as an error here.
  for (int i = 0; i <= 4; ++i) {
    if (i > 0) text += fmt::format("export const n{} = {};\n", i, i);
    const auto found = edit(text);
    ASSERT_TRUE(found.has_value()) << "edit " << i << "\n" << log();
    EXPECT_TRUE(found->empty()) << "edit " << i << ": " << ::testing::PrintToString(*found);
  }
}

TEST_F(TypeScriptEdits, EachEditGetsTheDiagnosticsOfItsOwnText) {
  // Its publications held back, as a loaded machine delays them: what it publishes after an edit
  // is about an earlier text for a while.
  registry_ = std::make_shared<LspRegistry>(
      lsp_testing::relayed_servers(relay_, "typescript-language-server"), lines_.sink(),
      walk::GitEnvironment{}, lsp_testing::patient_waits());
  const std::string clean(kClean);
  const std::string broken = clean + std::string(kBroken);

  const auto first = edit(broken);  // a cold server: its first publications come in parts
  ASSERT_TRUE(first.has_value()) << log();
  EXPECT_TRUE(has_type_error_on(*first, 4)) << ::testing::PrintToString(*first);

  // The error is gone from this text. Handing back the held publication for the previous text
  // would still show it and fail the emptiness check.
  const auto fixed = edit(clean);
  ASSERT_TRUE(fixed.has_value()) << log();
  EXPECT_TRUE(fixed->empty()) << ::testing::PrintToString(*fixed);

  const auto again = edit(clean + "// unchanged meaning\n");
  ASSERT_TRUE(again.has_value()) << log();
  EXPECT_TRUE(again->empty()) << ::testing::PrintToString(*again);

  // The added comment moves the broken line from 4 to 5, so a leftover result from the first edit
  // cannot pass for this one.
  const auto broken_again = edit(clean + "// unchanged meaning\n" + std::string(kBroken));
  ASSERT_TRUE(broken_again.has_value()) << log();
  EXPECT_TRUE(has_type_error_on(*broken_again, 5)) << ::testing::PrintToString(*broken_again);
}

}  // namespace
}  // namespace korvane::lsp
