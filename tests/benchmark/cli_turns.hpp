// Scripted model turns and the fixture of the end-to-end tests of the korvane-swe binary.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "mock_provider.hpp"

namespace korvane::benchmark::testing {

using test_support::MockProviderServer;
using test_support::MockResponse;
using Json = nlohmann::ordered_json;

inline std::string sse_data(const Json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

inline Json chunk(Json delta, Json finish_reason = nullptr) {
  return Json{{"id", "chatcmpl-1"},
              {"object", "chat.completion.chunk"},
              {"choices", Json::array({Json{{"index", 0},
                                            {"delta", std::move(delta)},
                                            {"finish_reason", std::move(finish_reason)}}})}};
}

inline Json usage_chunk(Json finish_reason) {
  Json c = chunk(Json::object(), std::move(finish_reason));
  c["usage"] = Json{{"prompt_tokens", 100}, {"completion_tokens", 10}, {"total_tokens", 110}};
  return c;
}

// A turn that answers with text, in the given pieces.
inline MockResponse text_turn(const std::vector<std::string>& pieces) {
  std::vector<std::string> events;
  for (const auto& p : pieces) events.push_back(sse_data(chunk(Json{{"content", p}})));
  events.push_back(sse_data(usage_chunk("stop")));
  events.push_back("data: [DONE]\n\n");
  return MockResponse::event_stream(events);
}

// A turn that asks for one tool call whose arguments are the given text.
inline MockResponse tool_turn_text(const std::string& id, const std::string& name,
                                   const std::string& arguments) {
  Json call = {{"index", 0},
               {"id", id},
               {"type", "function"},
               {"function", {{"name", name}, {"arguments", arguments}}}};
  return MockResponse::event_stream(
      {sse_data(chunk(Json{{"role", "assistant"}, {"tool_calls", Json::array({call})}})),
       sse_data(usage_chunk("tool_calls")), "data: [DONE]\n\n"});
}

// A turn that asks for one tool call.
inline MockResponse tool_turn(const std::string& id, const std::string& name,
                              const Json& arguments) {
  return tool_turn_text(id, name, arguments.dump());
}

// Standard error after the language-server lines that building the shell prints first.
inline std::string after_lsp_lines(const std::string& err) {
  std::size_t at = 0;
  while (err.compare(at, 4, "lsp[") == 0) {
    const auto end = err.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return err.substr(at);
}

inline const std::vector<std::pair<std::string, std::string>> kSampleFiles = {
    {"calc.py", "def add(a, b):\n    \"\"\"Return the sum of a and b.\"\"\"\n    return a - b\n"},
    {"test_calc.py", "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n"},
};

class SweCli : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.path() / "repo";
    make_git_repo(repo_, kSampleFiles);
    db_ = dir_.path() / "korvane.db";
  }

  // The database with one built-in provider row pointing at `server`.
  void provider_for(const MockProviderServer& server) {
    make_database(db_, {{"p1", "moonshotai", "Mock Moonshot", "test-key", server.base_url()}});
  }

  std::map<std::string, std::string> env() const {
    return {{"KORVANE_DB_PATH", db_.string()},
            {"KORVANE_BENCH_MODEL", "test-model"},
            {"HOME", dir_.path().string()}};
  }

  std::string task(const std::string& id, const std::string& prompt) const {
    return Json{{"instance_id", id}, {"repo_path", repo_.string()}, {"prompt", prompt}}.dump();
  }

  TempDir dir_;
  fs::path repo_;
  fs::path db_;
};

}  // namespace korvane::benchmark::testing
