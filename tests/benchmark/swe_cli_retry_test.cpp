// The real korvane-swe binary against a provider that fails a request late in a task, on each
// wire it speaks: a failure the service calls transient, before any of the answer came, is asked
// again with the same request at that turn, no sooner than the service asked; any other failure
// ends the run at once.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "cli_turns.hpp"
#include "mock_generate_content.hpp"
#include "mock_messages.hpp"
#include "mock_provider.hpp"

namespace korvane::benchmark::testing {
namespace {

namespace gc = test_support::generate_content;
namespace m = test_support::messages;

// Rewrites the file and runs its test: the run's work and its verification in one turn.
const std::string kFixAndTest = "sed -i 's/a - b/a + b/' calc.py && python3 -m pytest -q";
const Json kRead = {{"path", "calc.py"}};
const Json kFix = {{"cmd", kFixAndTest}};

// The three turns of the task on one wire: read, rewrite and test, answer.
struct Wire {
  std::string type;
  std::vector<MockResponse> turns;
};

Wire chat_wire() {
  return {"moonshotai",
          {tool_turn("call_1", "read_file", kRead), tool_turn("call_2", "exec_command", kFix),
           text_turn({"Fixed."})}};
}

Wire anthropic_wire() {
  return {"anthropic",
          {m::Turn{.tool_uses = {{"toolu_1", "read_file", kRead}}}.response(),
           m::Turn{.tool_uses = {{"toolu_2", "exec_command", kFix}}}.response(),
           m::Turn{.text = "Fixed."}.response()}};
}

Wire gemini_wire() {
  return {"gemini",
          {gc::stream({gc::chunk({gc::call("read_file", kRead)}, "STOP", gc::usage(10, 1, 11))}),
           gc::stream({gc::chunk({gc::call("exec_command", kFix)}, "STOP", gc::usage(20, 1, 21))}),
           gc::stream({gc::chunk({gc::text("Fixed.")}, "STOP", gc::usage(30, 1, 31))})}};
}

MockResponse with_header(MockResponse response, std::string name, std::string value) {
  response.headers.emplace_back(std::move(name), std::move(value));
  return response;
}

MockResponse json_error(int status, const std::string& body) {
  return MockResponse::text(status, body, "application/json");
}

// A response that sends nothing, not even its head, for longer than the idle limit below.
MockResponse stalled() {
  MockResponse silent;
  silent.delay_before_headers = std::chrono::hours(1);
  return silent;
}

// The answers of a failure at the third request.
struct Failure {
  std::string name;
  MockResponse response;
};

class SweCliRetry : public SweCli {
 protected:
  // Runs the task on `wire` against `server`.
  CliResult run_on(const Wire& wire, const MockProviderServer& server) {
    make_database(db_, {{"p1", wire.type, "Mock " + wire.type, "test-key", server.base_url()}});
    auto e = env();
    e["KORVANE_BENCH_PROVIDER_TYPE"] = wire.type;
    // Scaled down, so that a stalled head fails soon; every other answer comes at once.
    e["KORVANE_HTTP_IDLE_TIMEOUT_MS"] = "2000";
    auto r = run_korvane_swe(task("r-1", "Fix add."), e, dir_.path());
    fs::remove(db_);
    return r;
  }

  // A retried failure: the whole task's result, and one request more than the task's three,
  // the same as the one that failed.
  void expect_retried(const Wire& wire, const std::vector<Failure>& failures) {
    for (const auto& f : failures) {
      SCOPED_TRACE(wire.type + ": " + f.name);
      fs::remove_all(repo_);
      make_git_repo(repo_, kSampleFiles);
      MockProviderServer server({wire.turns[0], wire.turns[1], f.response, wire.turns[2]});
      auto r = run_on(wire, server);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      const std::string patch = run_ok("git", {"diff", "--binary"}, repo_).out.bytes;
      EXPECT_NE(patch.find("-    return a - b\n+    return a + b\n"), std::string::npos) << patch;
      const Json expected = {{"instance_id", "r-1"}, {"patch", patch}, {"final_text", "Fixed."}};
      EXPECT_EQ(r.out, expected.dump() + "\n");
      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), 4u);
      EXPECT_EQ(requests[3].body, requests[2].body);
      EXPECT_NE(requests[2].body, requests[1].body);
    }
  }
};

TEST_F(SweCliRetry, ATransientChatFailureAtTheThirdTurnIsAskedAgain) {
  expect_retried(
      chat_wire(),
      {{"429 with Retry-After",
        with_header(
            json_error(429, R"({"error":{"message":"Rate limit reached","type":"requests"}})"),
            "Retry-After", "1")},
       {"500", json_error(500, R"({"error":{"message":"boom","type":"server_error"}})")},
       {"502", MockResponse::text(502, "<html>Bad Gateway</html>", "text/html")},
       {"empty 200", MockResponse::event_stream({})},
       {"error object with status 200",
        json_error(200, R"({"error":{"message":"Upstream busy, retry","type":"server_error"}})")},
       {"stalled head", stalled()}});
}

TEST_F(SweCliRetry, ATransientAnthropicFailureAtTheThirdTurnIsAskedAgain) {
  expect_retried(
      anthropic_wire(),
      {{"529 overloaded", m::error(529, "overloaded_error", "Overloaded")},
       {"500 api_error", m::error(500, "api_error", "Internal server error")},
       {"api_error in the stream",
        MockResponse::event_stream(
            {m::event(m::message_start(5)),
             m::event(Json{{"type", "error"},
                           {"error", {{"type", "api_error"}, {"message", "Internal error"}}}})})},
       {"stalled head", stalled()}});
}

TEST_F(SweCliRetry, ATransientGeminiFailureAtTheThirdTurnIsAskedAgain) {
  expect_retried(gemini_wire(), {{"503", gc::error(503, "The model is overloaded.", "UNAVAILABLE")},
                                 {"500", gc::error(500, "Internal error encountered.", "INTERNAL")},
                                 {"empty 200", MockResponse::event_stream({})}});
}

// A failure no later attempt can mend ends the run at its turn, without another request.
TEST_F(SweCliRetry, ARejectedThirdRequestFailsAtOnce) {
  const std::vector<std::pair<Wire, MockResponse>> cases = {
      {chat_wire(), json_error(401, R"j({"error":{"message":"Incorrect API key (code 429)"}})j")},
      {anthropic_wire(), m::error(401, "authentication_error", "invalid x-api-key")},
      {gemini_wire(), gc::error(403, "Permission denied.", "PERMISSION_DENIED")},
  };
for (const auto& [wire, failure] : cases) {
  SCOPED_TRACE(wire.type);
  fs::remove_all(repo_);
  make_git_repo(repo_, kSampleFiles);
  MockProviderServer server({wire.turns[0], wire.turns[1], failure, wire.turns[2]});
  auto r = run_on(wire, server);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(after_lsp_lines(r.err).starts_with("agent turn failed: ")) << r.err;
  EXPECT_EQ(server.request_count(), 3u);
}
}

// The service's Retry-After is a least wait: the request goes again no sooner.
TEST_F(SweCliRetry, RetryAfterIsWaitedOut) {
  const Wire wire = chat_wire();
  const MockResponse limited =
      with_header(MockResponse::text(429, "slow down"), "Retry-After", "3");
  MockProviderServer server({wire.turns[0], wire.turns[1], limited, wire.turns[2]});
  auto r = run_on(wire, server);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_GE(requests[3].received_at - requests[2].received_at, std::chrono::seconds(3));
}

}  // namespace
}  // namespace korvane::benchmark::testing
