// Scripted model turns and the fixture of the end-to-end tests of the korvane-swe binary.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat_stream_script.hpp"
#include "cli_fixture.hpp"
#include "mock_provider.hpp"

namespace korvane::benchmark::testing {

using test_support::MockProviderServer;
using test_support::MockResponse;
using Json = nlohmann::ordered_json;

using test_support::sse_data;
using test_support::text_turn;
using test_support::tool_turn;
using test_support::usage_chunk;

inline Json chunk(Json delta, Json finish_reason = nullptr) {
  return test_support::chat_chunk(std::move(delta), std::move(finish_reason));
}

// Every tool result in the request that is a JSON object, in order.
inline std::vector<Json> tool_results(const Json& request) {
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
    Json result = Json::parse(text, nullptr, false);
    if (result.is_object()) out.push_back(std::move(result));
  }
  return out;
}

// The printed patch applied with `git apply` to a fresh repository holding `files`; the error
// text of git when it does not apply.
inline std::string apply_to_fresh(const fs::path& scratch, const std::string& patch,
                                  const std::vector<std::pair<std::string, std::string>>& files) {
  const fs::path fresh = scratch / "fresh";
  fs::remove_all(fresh);
  make_git_repo(fresh, files);
  write_file(scratch / "printed.patch", patch);
  auto applied = process::run(
      process::Command{"git", {"apply", "--binary", (scratch / "printed.patch").string()}, fresh});
  if (!applied) return applied.error().to_string();
  return applied->status.code == 0 ? "" : applied->err.bytes;
}

// The patch of the result line the program printed.
inline std::string printed_patch(const std::string& out) {
  return Json::parse(out).at("patch").get<std::string>();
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
