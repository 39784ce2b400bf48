// The real korvane-swe binary, scripted through the loopback mock, asking the real pyright about a
// Python repository with the symbol tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../lsp/installed_servers.hpp"
#include "cli_fixture.hpp"
#include "cli_turns.hpp"

namespace korvane::benchmark::testing {
namespace {

// The text of every tool result in the request, in order.
std::vector<Json> tool_results(const Json& request) {
  std::vector<Json> out;
  for (const auto& message : request["messages"]) {
    if (message["role"] != "tool") continue;
    std::string text;
    const Json& content = message["content"];
    if (content.is_string()) {
      text = content.get<std::string>();
    } else {
      for (const auto& part : content) text += part["text"].get<std::string>();
    }
    out.push_back(Json::parse(text));
  }
  return out;
}

TEST_F(SweCli, SymbolToolsAnswerFromTheLanguageServer) {
  if (const auto missing = lsp::lsp_testing::missing_server(*lsp::lookup_by_extension("py"))) {
    GTEST_SKIP() << *missing;
  }
  const fs::path repo = dir_.path() / "shapes";
  make_git_repo(repo, lsp::lsp_testing::kAreaPackage);
  const Json references = {{"query", "area"}, {"kind", "function"}};
  // A cold pyright may not answer the first document-symbol requests in time; the later calls
  // find it loaded.
  MockProviderServer server({
      tool_turn("call_refs_1", "find_referencing_symbols", references),
      tool_turn("call_overview", "get_symbols_overview",
                {{"path", "pkg/geometry.py"}, {"depth", 1}}),
      tool_turn("call_refs_2", "find_referencing_symbols", references),
      text_turn({"area is used twice in total()."}),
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
  ASSERT_EQ(requests.size(), 4u);
  const auto results = tool_results(Json::parse(requests[3].body));
  ASSERT_EQ(results.size(), 3u);
  const Json& overview = results[1];
  EXPECT_EQ(overview["status"], "matches") << overview.dump();
  EXPECT_EQ(overview["source"], "python");
  EXPECT_EQ(overview["symbols"][0]["symbols"][0]["name"], "area") << overview.dump();

  const Json& found = results[2];
  EXPECT_EQ(found["status"], "matches") << found.dump() << r.err;
  EXPECT_EQ(found["target"]["name"], "area");
  EXPECT_EQ(found["target"]["path"], "pkg/geometry.py");
  std::vector<std::string> at;
  for (const auto& ref : found["references"]) {
    at.push_back(ref["path"].get<std::string>() + ":" + std::to_string(ref["line"].get<int>()) +
                 ":" + std::to_string(ref["column"].get<int>()) + " in " +
                 ref["referencing_symbol"]["name"].get<std::string>());
  }
  EXPECT_EQ(at, (std::vector<std::string>{"pkg/use.py:5:26 in total", "pkg/use.py:6:33 in total"}));
}

}  // namespace
}  // namespace korvane::benchmark::testing
