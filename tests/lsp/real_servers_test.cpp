// Diagnostics after an edit from the real language servers that scripts/setup.sh installs. A test
// is skipped, saying why, only where its server is missing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

#include "installed_servers.hpp"
#include "lsp_test_support.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "test_paths.hpp"

namespace korvane::lsp {
namespace {

namespace fs = std::filesystem;
using lsp_testing::installed_servers;
using lsp_testing::LineRecorder;
using lsp_testing::TempDir;

struct Case {
  const char* name;
  std::string extension;
  std::vector<std::pair<std::string, std::string>> project;  // files besides the edited one
  std::string file;
  std::string before;
  std::string after;
  uint32_t error_line;
  std::string message_part;
  // Whether the server's publications come late (held back by the publication relay): the error
  // edit then carries its error, or says it is unavailable, never the earlier edit's clean list.
  bool late = false;
};

// Tests are listed by the case's name, not by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RealServer : public ::testing::TestWithParam<Case> {};

// The first edit after the file was read breaks it (a fresh server's first answer), the next
// mends it, the third breaks it again.
TEST_P(RealServer, EditThatBreaksTheFileGetsAnErrorOnItsLine) {
  const Case& c = GetParam();
  const LanguageConfig& config = *lookup_by_extension(c.extension);
  if (const auto missing = lsp_testing::missing_server(config)) GTEST_SKIP() << *missing;
  TempDir dir;
  TempDir relay;
  for (const auto& [name, content] : c.project) dir.write(name, content);
  const fs::path file = dir.write(c.file, c.before);
  {
    LineRecorder lines;
    LspRegistry registry(
        c.late ? lsp_testing::relayed_servers(relay, config.command) : installed_servers(),
        lines.sink(), {}, lsp_testing::patient_waits());
    const auto edit = [&](const std::string& text) {
      dir.write(c.file, text);
      auto found = registry.diagnostics_for(dir.path(), file, text);
      EXPECT_TRUE(found.has_value());
      return found.value_or(EditDiagnosticsResult(tl::unexpect, "no language"));
    };
    const auto expect_error = [&](const EditDiagnosticsResult& found, const char* which) {
      if (!found) {
        // Unavailable is the answer when the server's list is not known to be about the edit
        // in time; a late one may be held past the wait.
        EXPECT_EQ(found.error(), std::string(config.command) +
                                     " published no diagnostics for this edit within 3000ms (it "
                                     "is still running)")
            << which << ::testing::PrintToString(lines.lines());
        EXPECT_TRUE(c.late) << which << ": " << found.error();
        return;
      }
      bool seen = false;
      for (const auto& d : *found) {
        seen = seen || (d.severity == "error" && d.line == c.error_line &&
                        d.message.find(c.message_part) != std::string::npos);
      }
      EXPECT_TRUE(seen) << which << ": " << ::testing::PrintToString(*found);
    };
    expect_error(edit(c.after), "first edit");
    const auto mended = edit(c.before);
    ASSERT_TRUE(mended || c.late) << mended.error() << ::testing::PrintToString(lines.lines());
    if (mended) {
      for (const auto& d : *mended) EXPECT_NE(d.severity, "error") << d.message;
    }
    expect_error(edit(c.after), "third edit");
  }
  // The registry is gone, and with it every server it started.
  EXPECT_TRUE(lsp_testing::processes_mentioning(dir.path().string()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RealServer,
    ::testing::Values(Case{"python",
                           "py",
                           {{"pyproject.toml", "[project]\nname = \"demo\"\n"}},
                           "pkg/main.py",
                           "def greet():\n    return 'hi'\n",
                           "def greet():\n    return undefined_name\n",
                           2,
                           "undefined_name"},
                      Case{"typescript",
                           "ts",
                           {{"tsconfig.json", "{\"compilerOptions\": {\"strict\": true}}\n"}},
                           "src/index.ts",
                           "export const x: number = 1;\n",
                           "export const x: number = 1;\nexport const y: number = 'text';\n",
                           2,
                           "string"},
                      // What intelephense finds only once it has indexed the workspace.
                      Case{"php",
                           "php",
                           {{"composer.json", "{}\n"}},
                           "src/Ledger.php",
                           "<?php\nclass Ledger {\n  public function total(): int {\n"
                           "    return 1;\n  }\n}\n",
                           "<?php\nclass Ledger {\n  public function total(): int {\n"
                           "    $this->zzqMissing1();\n    return 1;\n  }\n}\n",
                           4,
                           "zzqMissing1"},
                      Case{"go",
                           "go",
                           {{"go.mod", "module example.com/demo\n\ngo 1.19\n"}},
                           "main.go",
                           "package main\n\nfunc main() {\n}\n",
                           "package main\n\nfunc main() {\n\tunused := 1\n}\n",
                           4,
                           "unused",
                           /*late=*/true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::lsp
