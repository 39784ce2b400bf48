// The chat-probe command against the loopback mock provider.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mock_provider.hpp"
#include "process/run.hpp"
#include "test_paths.hpp"

namespace korvane::test_support {
namespace {

// Runs the built chat-probe binary to its end and returns its status and captured output. When the
// run itself gives no result, the check records a failure and an empty RunOutput comes back, so
// that the caller never moves from a missing value.
process::RunOutput probe(std::vector<std::string> args) {
  auto out = process::run(process::Command{std::string(KORVANE_BIN_DIR) + "/chat-probe", args});
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : process::RunOutput{};
}

TEST(ChatProbeCommand, PrintsEveryStreamItemAndTheChoice) {
  MockProviderServer server({MockResponse::event_stream({
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\","
      "\"function\":{\"name\":\"look\",\"arguments\":\"{}\"}}]},\"finish_reason\":\"tool_calls\"}],"
      "\"usage\":{\"prompt_tokens\":7,\"total_tokens\":9}}\n\n",
      "data: [DONE]\n\n",
  })});
  auto r = probe({"--base-url", server.base_url(), "--model", "m1", "--api-key", "k", "--tools",
                  R"([{"name":"look","parameters":{"type":"object"}}])", "hello"});
  ASSERT_EQ(r.status.code, 0) << r.err.bytes;
  const std::string out = r.out.bytes;
  // The script sends only prompt_tokens 7 and total_tokens 9, so the output_tokens of 2 is
  // derived: 9 - 7.
  const std::vector<std::string> expected = {
      R"({"type":"text","text":"Hi"})",
      R"("type":"tool_call_delta","id":"c1")",
      R"("name":"look")",
      R"({"type":"tool_call","id":"c1","name":"look","arguments":{})",
      R"({"type":"final","usage":{"input_tokens":7,"output_tokens":2,"total_tokens":9,)",
      R"({"type":"choice","choice":[)",
  };
  // Each search starts where the last match ended: the pieces must appear in this order, but
  // anything may stand between them.
  std::size_t at = 0;
  for (const auto& piece : expected) {
    const auto found = out.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\nin:\n" << out;
    at = found + piece.size();
  }
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer k");
}

TEST(ChatProbeCommand, UsageErrorsExitWith2) {
  // In turn: no arguments, no base URL, no model, and tools given as a JSON object where the test
  // above passes an array. The empty standard output shows that usage errors stay out of what a
  // caller would parse.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{},
        {"--model", "m", "hi"},
        {"--base-url", "http://x", "hi"},
        {"--base-url", "http://x", "--model", "m", "--tools", "{}", "hi"}}) {
    auto r = probe(args);
    EXPECT_EQ(r.status.code, 2) << r.err.bytes;
    EXPECT_EQ(r.out.bytes, "");
  }
}

}  // namespace
}  // namespace korvane::test_support
