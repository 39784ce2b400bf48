// The real korvane-swe binary, scripted through the loopback mock, calling the symbol tools where
// they used to fail: a cold real pyright asked once per tool, then at a position reached through
// a linked folder and for a function in a file that is not UTF-8; a repository whose committed
// entry file is a link to /dev/zero, with a FIFO and a file name that is not UTF-8 beside it, and
// real typescript-language-server and gopls whose publications come late.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../lsp/installed_servers.hpp"
#include "cli_fixture.hpp"
#include "cli_turns.hpp"

// A namespace of its own: the unity build compiles this file together with others.
namespace korvane::benchmark::testing::symbol_faults_tests {
namespace {

TEST_F(SweCli, AColdServerAnswersTheFirstCallOfEachSymbolTool) {
  if (const auto missing = lsp::lsp_testing::missing_server(*lsp::lookup_by_extension("py"))) {
    GTEST_SKIP() << *missing;
  }
  const fs::path repo = dir_.path() / "shapes";
  auto files = lsp::lsp_testing::kAreaPackage;
  files.emplace_back("pkg/legacy.py", "# Caf\xE9\ndef brew():\n    return 1\n");
  make_git_repo(repo, files);
  fs::create_directory_symlink("pkg", repo / "alias");
  // One call of each tool, nothing warmed before: the first answers must already be right.
  MockProviderServer server(
      {tool_turn("call_0", "find_referencing_symbols", {{"query", "area"}}),
       tool_turn("call_1", "get_symbols_overview", {{"path", "pkg/geometry.py"}}),
       tool_turn("call_2", "find_referencing_symbols",
                 {{"query", "area"}, {"path", "alias/geometry.py"}, {"line", 1}, {"column", 5}}),
       tool_turn("call_3", "find_referencing_symbols", {{"query", "brew"}}),
       text_turn({"area is used twice in total()."})});
  provider_for(server);
  auto environment = env();
  environment["PATH"] = lsp::lsp_testing::installed_servers().path;
  const std::string input = Json{
      {"instance_id", "t-cold"},
      {"repo_path", repo.string()},
      {"prompt",
       "Where is area used?"}}.dump();
  auto r = run_korvane_swe(input, environment, dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  const auto results = tool_results(Json::parse(requests.back().body));
  ASSERT_EQ(results.size(), 4u) << requests.back().body;
  // By name, and at the declaration reached through the linked folder: the same answer.
  for (const size_t call : {0u, 2u}) {
    const Json& found = results[call];
    EXPECT_EQ(found.value("status", ""), "matches") << found.dump() << r.err;
    const Json target = found.value("target", Json::object());
    EXPECT_EQ(target.value("name_path", ""), "area") << found.dump();
    EXPECT_EQ(target.value("path", ""), "pkg/geometry.py") << found.dump();
    std::vector<std::string> at;
    for (const auto& ref : found.value("references", Json::array())) {
      at.push_back(ref.value("path", "") + ":" + std::to_string(ref.value("line", 0)));
    }
    EXPECT_EQ(at, (std::vector<std::string>{"pkg/use.py:5", "pkg/use.py:6"})) << found.dump();
  }
  EXPECT_EQ(results[1].value("status", ""), "matches") << results[1].dump() << r.err;
  // brew is in a file that cannot be read as UTF-8: not found, and the file is named.
  EXPECT_EQ(results[3].value("status", ""), "target_not_found") << results[3].dump();
  EXPECT_EQ(results[3]["failures"].dump(),
            R"([{"language":"python","reason":"pkg/legacy.py: read failed: stream did not )"
            R"(contain valid UTF-8"}])");
}

TEST_F(SweCli, AHostileTreeNeitherStallsNorExhaustsTheSymbolSearch) {
  // The scripted fake stands in for pyright. The one source file is too large to index, so the
  // search falls back on the warm-up, which tries the entry files main.py and app.py first.
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  write_file(bin / "pyright-langserver",
             "#!/bin/sh\nexec '" KORVANE_BIN_DIR "/fake-language-server' \"$@\"\n");
  fs::permissions(bin / "pyright-langserver", fs::perms::owner_all);
  const fs::path repo = dir_.path() / "hostile";
  fs::create_directories(repo);
  fs::create_symlink("/dev/zero", repo / "main.py");
  make_git_repo(repo, {{"pyproject.toml", "[project]\nname = \"hostile\"\n"},
                       {"gen/huge.py", std::string(2'097'153, 'x')},
                       {"pkg/na\xFFme.py", "# SYMBOLS: []\n"}});
  ASSERT_EQ(::mkfifo((repo / "app.py").c_str(), 0600), 0);

  MockProviderServer server(
      {tool_turn("call_0", "search_symbol", {{"query", "Greeter"}}), text_turn({"No Greeter."})});
  provider_for(server);
  auto environment = env();
  environment["PATH"] = bin.string() + ":/usr/bin:/bin";
  const std::string input =
      Json{{"instance_id", "t-hostile"}, {"repo_path", repo.string()}, {"prompt", "Find Greeter"}}
          .dump();
  auto r = run_korvane_swe(input, environment, dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"instance_id\":\"t-hostile\",\"patch\":\"\",\"final_text\":\"No Greeter.\"}\n");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto results = tool_results(Json::parse(requests.back().body));
  ASSERT_EQ(results.size(), 1u) << requests.back().body;
  // The fake's workspace/symbol answer holds nothing named Greeter.
  EXPECT_EQ(results[0].value("status", ""), "index_failed") << results[0].dump();
  EXPECT_EQ(results[0]["failures"].dump(),
            R"([{"language":"python","reason":"gen/huge.py: file is larger than 2097152 bytes"}])");
  // Neither the link to /dev/zero, the FIFO nor the large file was read or opened.
  EXPECT_EQ(r.err.find("warm-up didOpen file://" + repo.string() + "/main.py"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("/app.py"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("/gen/huge.py"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("lsp[python]: skipped pkg/na\\xFFme.py: file name is not UTF-8\n"),
            std::string::npos)
      << r.err;
}

TEST_F(SweCli, EditsGetTheirOwnDiagnosticsWhenTheServersPublishLate) {
  if (const auto missing = lsp::lsp_testing::missing_server(*lsp::lookup_by_extension("ts"))) {
    GTEST_SKIP() << *missing;
  }
  const bool with_go = !lsp::lsp_testing::missing_server(*lsp::lookup_by_extension("go"));
  const fs::path repo = dir_.path() / "calc";
  const std::string clean =
      "export function add(a: number, b: number): number {\n  return a + b;\n}\n";
  const std::string go_clean = "package main\n\nfunc main() {\n}\n";
  make_git_repo(repo, {{"tsconfig.json", "{\"compilerOptions\": {\"strict\": true}}\n"},
                       {"src/calc.ts", clean},
                       {"go.mod", "module example.com/calc\n\ngo 1.19\n"},
                       {"main.go", go_clean}});
  // Five edits that change only comments, one that adds a type error, one that takes it back,
  // then a symbol search; a clean Go edit, one with an unused variable and its fix.
  std::vector<MockResponse> turns;
  std::string text = clean;
  for (int i = 1; i <= 7; ++i) {
    text = i <= 5   ? text + "// note " + std::to_string(i) + "\n"
           : i == 6 ? text + "const brokenProbe: number = 'not a number';\n"
                    : clean + "// fixed\n";
    turns.push_back(tool_turn("read_" + std::to_string(i), "read_file", {{"path", "src/calc.ts"}}));
    turns.push_back(tool_turn("write_" + std::to_string(i), "write_file",
                              {{"path", "src/calc.ts"}, {"content", text}}));
  }
  turns.push_back(tool_turn("search", "search_symbol", {{"query", "add"}}));
  const std::vector<std::string> go_texts = {go_clean + "// note\n",
                                             "package main\n\nfunc main() {\n\tunused := 1\n}\n",
                                             go_clean + "// fixed\n"};
  for (size_t i = 0; with_go && i < go_texts.size(); ++i) {
    turns.push_back(tool_turn("read_go_" + std::to_string(i), "read_file", {{"path", "main.go"}}));
    turns.push_back(tool_turn("write_go_" + std::to_string(i), "write_file",
                              {{"path", "main.go"}, {"content", go_texts[i]}}));
  }
  turns.push_back(tool_turn("check", "exec_command", {{"cmd", "tsc --noEmit -p . || true"}}));
  turns.push_back(text_turn({"Done."}));
  const size_t turn_count = turns.size();
  MockProviderServer server(std::move(turns));
  provider_for(server);
  auto environment = env();
  // Both servers' publications held back, as a loaded machine delays them: what they publish
  // after an edit is about the edit before it for a while.
  korvane::test::TempDir relay;  // both wrappers go into its one folder
  lsp::lsp_testing::relayed_servers(relay, "typescript-language-server");
  environment["PATH"] = lsp::lsp_testing::relayed_servers(relay, "gopls").path;
  const std::string input =
      Json{{"instance_id", "t-ts"}, {"repo_path", repo.string()}, {"prompt", "Edit calc.ts"}}
          .dump();
  auto r = run_korvane_swe(input, environment, dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), turn_count);
  std::vector<Json> results;  // the writes, then the search, then the Go writes
  for (auto& result : tool_results(Json::parse(requests.back().body))) {
    if (result.contains("bytes_written") || result.contains("symbols")) {
      results.push_back(std::move(result));
    }
  }
  ASSERT_EQ(results.size(), with_go ? 11u : 8u) << requests.back().body;
  const auto has_error = [](const Json& result, std::string_view code, int line) {
    const Json found = result.value("diagnostics", Json::array());
    return std::any_of(found.begin(), found.end(), [&](const Json& d) {
      return d.value("severity", "") == "error" && d.value("code", "") == code &&
             d.value("line", 0) == line;
    });
  };
  // tsserver is asked: every TypeScript edit has its own list, however late the publications.
  for (const int i : {0, 1, 2, 3, 4, 6}) {
    EXPECT_EQ(results[i].value("diagnostics", Json()), Json::array())
        << "edit " << i + 1 << ": " << results[i].dump() << "\n"
        << r.err;
  }
  EXPECT_TRUE(has_error(results[5], "2322", 9)) << results[5].dump() << "\n" << r.err;
  EXPECT_EQ(results[7].value("status", ""), "matches") << results[7].dump() << "\n" << r.err;
  EXPECT_EQ(r.err.find("discarding"), std::string::npos) << r.err;
  if (!with_go) return;
  // gopls names versions: each Go edit has its own list, or says it has none yet, never the
  // list of the edit before.
  const std::string late =
      "gopls published no diagnostics for this edit within 3000ms (it is still running)";
  for (const size_t i : {8u, 10u}) {
    if (results[i].contains("diagnostics_unavailable")) {
      EXPECT_EQ(results[i]["diagnostics_unavailable"], late) << results[i].dump();
    } else {
      EXPECT_EQ(results[i].value("diagnostics", Json()), Json::array()) << results[i].dump();
    }
  }
  if (!results[9].contains("diagnostics_unavailable") ||
      results[9]["diagnostics_unavailable"] != late) {
    EXPECT_TRUE(has_error(results[9], "UnusedVar", 4)) << results[9].dump() << "\n" << r.err;
  }
}

}  // namespace
}  // namespace korvane::benchmark::testing::symbol_faults_tests
