// Real servers behind a relay that passes on their answer to initialize and nothing after it, as a
// server that answers and then says nothing: each such language costs two edits their whole wait
// and is then answered at once with the cause, never started again for it, while a healthy
// language beside them gets every edit's list. Skipped, saying so, where a server is missing.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "installed_servers.hpp"
#include "json/dump.hpp"
#include "lsp_test_support.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "tool_edits.hpp"

namespace korvane::lsp {
namespace {

using lsp_testing::LineRecorder;
using lsp_testing::TempDir;
using namespace std::chrono_literals;

// One language's edits: its file, and the text of each edit.
struct Edits {
  std::string file;
  std::vector<std::string> texts;
  std::vector<quorl::json::Value> results = {};
};

TEST(SilentServers, CostTwoEditsEachWhileAHealthyLanguageAnswersEvery) {
  for (const char* extension : {"py", "ts", "go"}) {
    if (const auto missing = lsp_testing::missing_server(*lookup_by_extension(extension))) {
      GTEST_SKIP() << *missing;
    }
  }
  TempDir dir;
  dir.write("project/pyproject.toml", "[project]\nname = \"app\"\n");
  dir.write("project/tsconfig.json", "{\"compilerOptions\": {\"strict\": true}}\n");
  dir.write("project/go.mod", "module example.com/app\n\ngo 1.19\n");
  const auto root = dir.path() / "project";
  // Both wrappers go into one folder, which the second search puts first on PATH.
  lsp_testing::relayed_servers(dir, "pyright-langserver", 0, "--silent-after-initialize");
  const ServerSearch search = lsp_testing::relayed_servers(dir, "typescript-language-server", 0,
                                                           "--silent-after-initialize");
  LineRecorder lines;
  // One limit for cold and warm edits, half the program's cold one: what is counted is how many
  // edits wait it, not how long it is, and the healthy language's edits have room on a loaded
  // machine.
  auto registry =
      std::make_shared<LspRegistry>(search, lines.sink(), walk::GitEnvironment{},
                                    SessionWaits{.cold_diagnostics = 15s, .diagnostics = 15s});
  lsp_testing::ToolEdits edits(root, registry);
  std::vector<Edits> silent = {
      {"main.py", {"x: int = 1\n", "x: int = 2\n", "x: int = 3\n", "x: int = 4\n", "x: int = 5\n"}},
      {"src/main.ts",
       {"export const x = 1;\n", "export const x = 2;\n", "export const x = 3;\n",
        "export const x = 4;\n", "export const x = 5;\n"}}};
  Edits healthy{"main.go",
                {"package main\n\nfunc main() { a := 1 }\n", "package main\n\nfunc main() {}\n",
                 "package main\n\nfunc main() { b := 1 }\n", "package main\n\nfunc main() {}\n",
                 "package main\n\nfunc main() { c := 1 }\n"}};
  // Each language on a thread of its own, as the edits of sub-agents may come.
  std::vector<std::thread> threads;
  for (auto* language : {&silent[0], &silent[1], &healthy}) {
    threads.emplace_back([&edits, language] {
      for (const auto& text : language->texts) {
        language->results.push_back(edits.write(language->file, text));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto log = ::testing::PrintToString(lines.lines());

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"pyright-langserver published no diagnostics for this edit within 15000ms (it is still "
       "running)",
       "pyright-langserver published nothing within 15000ms for the last 2 edits (it is still "
       "running); it is not waited for until it is heard from again"},
      {"typescript-language-server did not answer the diagnostics request for this edit within "
       "15000ms (it is still running)",
       "typescript-language-server answered none of the diagnostics requests within 15000ms for "
       "the last 2 edits (it is still running); it is not waited for until it is heard from "
       "again"}};
  for (std::size_t k = 0; k < silent.size(); ++k) {
    SCOPED_TRACE(silent[k].file);
    ASSERT_EQ(silent[k].results.size(), 5u);
    for (std::size_t e = 0; e < 5; ++e) {
      EXPECT_EQ(silent[k].results[e].value("diagnostics_unavailable", ""),
                e < 2 ? expected[k].first : expected[k].second)
          << "edit " << e << ": " << quorl::json::dump(silent[k].results[e]) << "\n"
          << log;
    }
  }
  // The healthy language's lists: each edit's own.
  ASSERT_EQ(healthy.results.size(), 5u);
  for (std::size_t e = 0; e < 5; ++e) {
    const auto messages = lsp_testing::diagnostic_messages(healthy.results[e]);
    ASSERT_TRUE(messages.has_value()) << quorl::json::dump(healthy.results[e]) << "\n" << log;
    EXPECT_EQ(messages->size(), e % 2 == 0 ? 1u : 0u)
        << "edit " << e << ": " << ::testing::PrintToString(*messages);
  }
  // One server per language, none started again.
  for (const char* id : {"python", "typescript", "go"}) {
    EXPECT_EQ(lines.count_containing("lsp[" + std::string(id) + "]: server ready"), 1u)
        << id << "\n"
        << log;
  }
}

}  // namespace
}  // namespace korvane::lsp
