// The real korvane-swe binary, scripted through the loopback mock, asking the real pyright about a
// Python repository with the symbol tools, the real typescript-language-server after its syntax
// tsserver died, and the fake language server in pyright's place about edits after a command.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "../lsp/installed_servers.hpp"
#include "../lsp/lsp_test_support.hpp"
#include "cli_fixture.hpp"
#include "cli_turns.hpp"

namespace korvane::benchmark::testing {
namespace {

bool timed_out(const Json& result) {
  const Json failures = result.value("failures", Json::array());
  return failures.size() == 1 &&
         failures[0].value("reason", "").find("timed out after") != std::string::npos;
}

TEST_F(SweCli, SymbolToolsAnswerFromTheLanguageServer) {
  if (const auto missing = lsp::lsp_testing::missing_server(*lsp::lookup_by_extension("py"))) {
    GTEST_SKIP() << *missing;
  }
  const fs::path repo = dir_.path() / "shapes";
  make_git_repo(repo, lsp::lsp_testing::kAreaPackage);
  const Json overview_args = {{"path", "pkg/geometry.py"}, {"depth", 1}};
  const Json references_args = {{"query", "area"}, {"kind", "function"}};
  // A cold pyright on a busy machine may let the first document-symbol requests time out, so the
  // model alternates the two tools until each has answered once. The mock answers from its script
  // before it shows the observer a request, so each step is queued one request ahead.
  constexpr size_t kMostCalls = 12;
  MockProviderServer server({tool_turn("call_0", "get_symbols_overview", overview_args)});
  std::atomic<bool> finished = false;
  server.on_request([&](const std::vector<test_support::RecordedRequest>& all) {
    if (finished) return;
    bool overview = false;
    bool references = false;
    for (const auto& result : tool_results(Json::parse(all.back().body))) {
      if (result.value("status", "") != "matches") continue;
      (result.contains("references") ? references : overview) = true;
    }
    const size_t n = all.size();
    if ((overview && references) || n >= kMostCalls) {
      finished = true;
      server.push(text_turn({"area is used twice in total()."}));
    } else if (n % 2 == 0) {
      server.push(tool_turn("call_" + std::to_string(n), "get_symbols_overview", overview_args));
    } else {
      server.push(
          tool_turn("call_" + std::to_string(n), "find_referencing_symbols", references_args));
    }
  });
  provider_for(server);
  auto environment = env();
  environment["PATH"] = lsp::lsp_testing::installed_servers().path;
  const std::string input = Json{
      {"instance_id", "t-sym"},
      {"repo_path", repo.string()},
      {"prompt",
       "Where is area used?"}}.dump();
  auto r = run_korvane_swe(input, environment, dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"instance_id\":\"t-sym\",\"patch\":\"\",\"final_text\":\"area is used twice in "
            "total().\"}\n");

  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  std::vector<Json> overviews;
  std::vector<Json> lookups;
  for (const auto& result : tool_results(Json::parse(requests.back().body))) {
    // A server still busy with its first analysis times out, and a by-name lookup drops the files
    // it could not index, so it may find nothing yet.
    if (timed_out(result) || result.value("status", "") == "target_not_found") continue;
    (result.contains("references") ? lookups : overviews).push_back(result);
  }
  ASSERT_FALSE(overviews.empty()) << requests.back().body;
  ASSERT_FALSE(lookups.empty()) << requests.back().body;

  const Json& overview = overviews.back();
  EXPECT_EQ(overview.dump(),
            R"x({"path":"pkg/geometry.py","status":"matches","source":"python","symbols":[)x"
            R"x({"kind":"function","symbols":[{"name":"area","kind":"function","line":1,)x"
            R"x("column":5,"children":[{"kind":"variable","symbols":[{"name":"width",)x"
            R"x("kind":"variable","line":1,"column":10},{"name":"height","kind":"variable",)x"
            R"x("line":1,"column":17}]}]}]}],"failures":[]})x");

  const Json& found = lookups.back();
  EXPECT_EQ(found.value("status", ""), "matches") << found.dump() << r.err;
  const Json target = found.value("target", Json::object());
  EXPECT_EQ(target.value("name", ""), "area") << found.dump();
  EXPECT_EQ(target.value("path", ""), "pkg/geometry.py") << found.dump();
  std::vector<std::string> at;
  for (const auto& ref : found.value("references", Json::array())) {
    at.push_back(ref.value("path", "") + ":" + std::to_string(ref.value("line", 0)) + ":" +
                 std::to_string(ref.value("column", 0)) + " in " +
                 ref.value("referencing_symbol", Json::object()).value("name", ""));
  }
  EXPECT_EQ(at, (std::vector<std::string>{"pkg/use.py:5:26 in total", "pkg/use.py:6:33 in total"}))
      << found.dump();
}

// A command kills the syntax tsserver of the program's typescript-language-server (found below the
// program by pid); the symbol tools then asked about files not indexed yet answer at once.
TEST_F(SweCli, TypeScriptSymbolToolsAnswerAfterTheSyntaxTsserverDied) {
  if (const auto missing = lsp::lsp_testing::missing_server(*lsp::lookup_by_extension("ts"))) {
    GTEST_SKIP() << *missing;
  }
  const fs::path repo = dir_.path() / "calc";
  make_git_repo(repo, {{"tsconfig.json", "{\"compilerOptions\": {\"strict\": true}}\n"},
                       {"src/a.ts", "export function foo(): number {\n  return 1;\n}\n"},
                       {"src/b.ts",
                        "import { foo } from './a';\n\nexport function bar(): number {\n"
                        "  return foo() + 1;\n}\n"},
                       {"src/c.ts", "export function baz(): number {\n  return 3;\n}\n"}});
  // The shell's parent is the command's reaper, whose parent is the keeper, whose parent is the
  // program; the servers are its children, the tsservers theirs. The kernel lists each thread's
  // children: no look at every process of the machine.
  const std::string kill_syntax_tsserver =
      "kids() { cat /proc/$1/task/*/children 2>/dev/null; }; "
      "parent() { cut -d' ' -f4 /proc/$1/stat; }; "
      "for s in $(kids $(parent $(parent $PPID))); do for t in $(kids $s); do "
      "if tr '\\0' ' ' < /proc/$t/cmdline | grep -q -- '--serverMode partialSemantic'; then "
      "kill -9 $t && echo killed; fi; done; done";
  MockProviderServer server({tool_turn("call_0", "get_symbols_overview", {{"path", "src/a.ts"}}),
                             tool_turn("call_1", "exec_command", {{"cmd", kill_syntax_tsserver}}),
                             tool_turn("call_2", "get_symbols_overview", {{"path", "src/b.ts"}}),
                             tool_turn("call_3", "search_symbol", {{"query", "baz"}}),
                             text_turn({"baz is in src/c.ts."})});
  provider_for(server);
  auto environment = env();
  environment["PATH"] = lsp::lsp_testing::installed_servers().path;
  const std::string input =
      Json{{"instance_id", "t-tsserver"}, {"repo_path", repo.string()}, {"prompt", "Where is baz?"}}
          .dump();
  auto r = run_korvane_swe(input, environment, dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  const auto results = tool_results(Json::parse(requests.back().body));
  ASSERT_EQ(results.size(), 4u) << requests.back().body;
  EXPECT_EQ(results[0].value("status", ""), "matches") << results[0].dump() << r.err;
  EXPECT_EQ(results[1].value("stdout", ""), "killed\n") << results[1].dump();
  for (const size_t call : {2u, 3u}) {
    EXPECT_EQ(results[call].value("status", ""), "matches") << results[call].dump() << r.err;
    EXPECT_EQ(results[call].value("failures", Json()), Json::array()) << results[call].dump();
  }
  EXPECT_NE(results[3].dump().find("src/c.ts"), std::string::npos) << results[3].dump();
}

// The server is told of a file a command changed before the next edit's diagnostics are asked.
TEST_F(SweCli, AnEditAfterACommandTellsTheServerWhatTheCommandChanged) {
  const fs::path bin = dir_.path() / "bin";
  const fs::path log = dir_.path() / "server.log";
  fs::create_directories(bin);
  write_file(bin / "pyright-langserver", "#!/bin/sh\nexec '" KORVANE_BIN_DIR
                                         "/fake-language-server' --log '" +
                                             log.string() + "' \"$@\"\n");
  fs::permissions(bin / "pyright-langserver", fs::perms::owner_all);
  const fs::path repo = dir_.path() / "calc";
  make_git_repo(repo, {{"pyproject.toml", "[project]\nname = \"calc\"\n"},
                       {"pkg/a.py", "x = 0\n"},
                       {"pkg/b.py", "y = 0\n"}});
  MockProviderServer server(
      {tool_turn("read", "read_file", {{"path", "pkg/a.py"}}),
       tool_turn("write_1", "write_file", {{"path", "pkg/a.py"}, {"content", "x = 1\n"}}),
       tool_turn("sed", "exec_command", {{"cmd", "sed -i 's/0/1/' pkg/b.py"}}),
       tool_turn("write_2", "write_file", {{"path", "pkg/a.py"}, {"content", "x = 2\n"}}),
       // What the verification gate wants to see after a change of code.
       tool_turn("check", "exec_command", {{"cmd", "pytest --version || true"}}),
       text_turn({"Done."})});
  provider_for(server);
  auto environment = env();
  environment["PATH"] = bin.string() + ":/usr/bin:/bin";
  const std::string input =
      Json{{"instance_id", "t-sed"}, {"repo_path", repo.string()}, {"prompt", "Edit a.py"}}.dump();
  auto r = run_korvane_swe(input, environment, dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // What the server heard once a.py was open: the first edit, b.py changed on disk by the
  // command, then the second edit.
  std::vector<std::string> heard;
  bool edited = false;
  for (const auto& message : lsp::lsp_testing::received(log)) {
    const std::string method = message.value("method", "");
    if (method == "textDocument/didOpen") edited = true;
    if (!edited) continue;
    if (method == "workspace/didChangeWatchedFiles") {
      for (const auto& change : message["params"]["changes"]) {
        heard.push_back(fs::path(change["uri"].get<std::string>()).filename().string() + " " +
                        std::to_string(change["type"].get<int>()));
      }
    } else if (method == "textDocument/didChange") {
      heard.push_back(method + " " +
                      message["params"]["contentChanges"][0]["text"].get<std::string>());
    }
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"textDocument/didChange x = 1\n", "b.py 2",
                                             "textDocument/didChange x = 2\n"}))
      << r.err;
}

}  // namespace
}  // namespace korvane::benchmark::testing
