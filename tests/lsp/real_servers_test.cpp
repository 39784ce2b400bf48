// Diagnostics after an edit from the real language servers that scripts/setup.sh installs. A test
// is skipped, saying why, only where its server is missing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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

// The servers of search, each started with HOME set to a directory of its own (dir/home), as on
// a machine where no server has run before; Go's caches stay where they were.
ServerSearch with_fresh_home(const TempDir& dir, ServerSearch search, std::string_view command) {
  const auto found = find_server_executable(command, search);
  if (!found) return search;
  const char* home = std::getenv("HOME");
  const std::string old_home = home ? home : "/root";
  const std::string go = "GOPATH=\"${GOPATH:-" + old_home + "/go}\" GOCACHE=\"${GOCACHE:-" +
                         old_home + "/.cache/go-build}\" ";
  const auto wrapper = dir.write("home-bin/" + std::string(command),
                                 "#!/bin/sh\n" + go + "HOME='" + (dir / "home").string() +
                                     "' exec '" + found->string() + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  fs::create_directories(dir / "home");
  search.path = (dir / "home-bin").string() + ":" + search.path;
  return search;
}

// Every file and folder below dir dated an hour back, as a checkout's are.
void date_an_hour_back(const fs::path& dir) {
  const auto then = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    fs::last_write_time(entry.path(), then);
  }
}

// On a fresh HOME with files dated in the past, the first edit after the file was read breaks it
// (a fresh server's first answer), the next mends it, the third breaks it again; then, twice, the
// server is killed and the first edit on its replacement breaks the file, the next mends it.
TEST_P(RealServer, EditThatBreaksTheFileGetsAnErrorOnItsLine) {
  const Case& c = GetParam();
  const LanguageConfig& config = *lookup_by_extension(c.extension);
  if (const auto missing = lsp_testing::missing_server(config)) GTEST_SKIP() << *missing;
  TempDir dir;
  TempDir relay;
  for (const auto& [name, content] : c.project) dir.write(name, content);
  const fs::path file = dir.write(c.file, c.before);
  date_an_hour_back(dir.path());
  {
    LineRecorder lines;
    LspRegistry registry(
        with_fresh_home(
            relay,
            c.late ? lsp_testing::relayed_servers(relay, config.command) : installed_servers(),
            config.command),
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
        // in time; a late one may be held past the wait, and intelephense may go on indexing
        // past it.
        EXPECT_TRUE(found.error().starts_with(std::string(config.command) +
                                              " published no diagnostics for this edit within "))
            << which << ": " << found.error() << ::testing::PrintToString(lines.lines());
        EXPECT_TRUE(c.late || config.publishes_before_indexing) << which << ": " << found.error();
        std::printf("%s, %s: unavailable: %s\n", c.name, which, found.error().c_str());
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
    for (const char* which :
         {"first edit on the first replacement", "first edit on the second replacement"}) {
      ASSERT_GT(lsp_testing::kill_our_servers(std::string(config.command)), 0u) << which;
      expect_error(edit(c.after), which);
      const auto fixed = edit(c.before);
      ASSERT_TRUE(fixed || c.late) << fixed.error() << ::testing::PrintToString(lines.lines());
      if (fixed) {
        for (const auto& d : *fixed) EXPECT_NE(d.severity, "error") << which << ": " << d.message;
      }
    }
  }
  // The registry is gone, and with it every server it started.
  EXPECT_TRUE(lsp_testing::processes_mentioning(dir.path().string()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RealServer,
    ::testing::Values(
        Case{"python",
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
             /*late=*/true},
        // Line ends read_file does not count: the error is named on read_file's line.
        Case{"typescript_unicode_line_breaks",
             "ts",
             {{"tsconfig.json", "{\"compilerOptions\": {\"strict\": true}}\n"}},
             "src/index.ts",
             "export const x: number = 1;\n/* one\u2028two\u2029three */\n"
             "export const z = 2;\nexport const w = 3;\nexport const v = 4;\n",
             "export const x: number = 1;\n/* one\u2028two\u2029three */\n"
             "export const z = 2;\nexport const y: number = 'text';\n"
             "export const v = 4;\n",
             4,
             "string"},
        Case{"python_lone_carriage_return",
             "py",
             {{"pyproject.toml", "[project]\nname = \"demo\"\n"}},
             "pkg/main.py",
             "x = 1\n\"\"\"one\rtwo\"\"\"\ny = 2\n",
             "x = 1\n\"\"\"one\rtwo\"\"\"\ny = undefined_name\n",
             3,
             "undefined_name"},
        Case{"php_lone_carriage_return",
             "php",
             {{"composer.json", "{}\n"}},
             "src/Ledger.php",
             "<?php\n/* one\rtwo */\nclass Ledger {\n  public function total(): int {\n"
             "    return 1;\n  }\n}\n",
             "<?php\n/* one\rtwo */\nclass Ledger {\n  public function total(): int {\n"
             "    $this->zzqMissing1();\n    return 1;\n  }\n}\n",
             5,
             "zzqMissing1"},
        Case{"go_lone_carriage_return",
             "go",
             {{"go.mod", "module example.com/demo\n\ngo 1.19\n"}},
             "main.go",
             "package main\n\n// one\rtwo\nfunc main() {\n}\n",
             "package main\n\n// one\rtwo\nfunc main() {\n\tunused := 1\n}\n",
             5,
             "unused",
             /*late=*/true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::lsp
