// The real korvane-swe binary against answers a provider cut or failed on each wire it can speak
// (chat completions, Anthropic Messages, Gemini generate-content): such an answer never passes
// off its part as the whole. One the service stopped, or failed for a reason that is not
// transient, fails the run; any other is asked again while none of its calls ran, its text
// dropped. And the history after a turn of parallel calls, as the next request carries it.
#include <gtest/gtest.h>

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
using test_support::BodyFraming;

class SweCliStreams : public SweCli {
 protected:
  // The database with one row of `type` pointing at `server`, and the run's settings for it.
  std::map<std::string, std::string> env_for(const MockProviderServer& server,
                                             const std::string& type) {
    make_database(db_, {{"p1", type, "Mock " + type, "test-key", server.base_url()}});
    auto e = env();
    e["KORVANE_BENCH_PROVIDER_TYPE"] = type;
    return e;
  }

  // `verbose`: standard error also names each retry and its cause.
  CliResult run_on(const MockProviderServer& server, const std::string& type,
                   bool verbose = false) {
    auto e = env_for(server, type);
    if (verbose) e["KORVANE_BENCH_VERBOSE"] = "1";
    auto r = run_korvane_swe(task("s-1", "Answer."), e, dir_.path());
    fs::remove(db_);
    return r;
  }
};

// The run failed on the answer: nothing printed, and the reason on standard error.
void expect_failed_with(const CliResult& r, const std::string& reason) {
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string err = after_lsp_lines(r.err);
  EXPECT_TRUE(err.starts_with("agent turn failed: ")) << err;
  EXPECT_NE(err.find(reason), std::string::npos) << err;
}

std::string raw_event(const std::string& json) { return "data: " + json + "\r\n\r\n"; }

// The run asked again after the cut answer and printed the whole one, "Done.", alone.
void expect_asked_again(const CliResult& r, const MockProviderServer& server) {
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"instance_id\":\"s-1\",\"patch\":\"\",\"final_text\":\"Done.\"}\n");
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(SweCliStreams, AChatAnswerCutShortIsAskedAgain) {
  struct Case {
    std::string name;
    BodyFraming framing;
  };
  for (const Case& c : {Case{"closed early", BodyFraming::kClose},
                        Case{"clean chunked end", BodyFraming::kChunked}}) {
    SCOPED_TRACE(c.name);
    MockResponse cut = MockResponse::event_stream({sse_data(chunk(Json{{"content", "Half an "}})),
                                                   sse_data(chunk(Json{{"content", "ans"}}))});
    cut.framing = c.framing;
    MockProviderServer server({cut, text_turn({"Done."})});
    expect_asked_again(run_on(server, "moonshotai"), server);
  }
}

// A router reports a failure in the middle of an answer as a chunk that finishes it, with the
// error beside the choice, or as a chunk without choices: asked again when the error is a
// transient one, the run failed with the router's words otherwise.
TEST_F(SweCliStreams, AChatAnswerFailedInBandIsNoAnswer) {
  struct Case {
    std::string name;
    std::string failure;
    bool transient;
  };
  for (const Case& c :
       {Case{"finishing chunk, 502",
             R"({"choices":[{"index":0,"delta":{"content":""},"finish_reason":"error"}],)"
             R"("error":{"code":502,"message":"Provider disconnected"}})",
             true},
        Case{"chunk without choices, no status or type",
             R"({"choices":[],"error":{"message":"Provider disconnected"}})", false}}) {
    SCOPED_TRACE(c.name);
    MockProviderServer server({MockResponse::event_stream(
                                   {sse_data(chunk(Json{{"content", "Half an "}})),
                                    raw_event(c.failure), sse_data(chunk(Json{{"content", "ans"}})),
                                    sse_data(usage_chunk("stop")), "data: [DONE]\n\n"}),
                               text_turn({"Done."})});
    auto r = run_on(server, "moonshotai");
    if (c.transient) {
      expect_asked_again(r, server);
    } else {
      expect_failed_with(r, "Provider disconnected");
      EXPECT_EQ(server.request_count(), 1u);
    }
  }
}

// With nothing received, an answer cut short is asked again as a dropped connection is.
TEST_F(SweCliStreams, AnAnswerCutBeforeAnythingCameIsAskedAgain) {
  struct Case {
    std::string type;
    MockResponse empty;
    MockResponse answer;
  };
  const std::vector<Case> cases = {
      {"moonshotai", MockResponse::event_stream({}), text_turn({"Done."})},
      {"anthropic", MockResponse::event_stream({m::event(m::message_start(5))}),
       m::Turn{.text = "Done."}.response()},
      {"gemini", MockResponse::event_stream({}),
       gc::stream({gc::chunk({gc::text("Done.")}, "STOP", gc::usage(3, 1, 4))})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    MockProviderServer server({c.empty, c.answer});
    auto r = run_on(server, c.type);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"instance_id\":\"s-1\",\"patch\":\"\",\"final_text\":\"Done.\"}\n");
    EXPECT_EQ(server.request_count(), 2u);
  }
}

TEST_F(SweCliStreams, AnAnthropicAnswerFailedInBandOrCutIsAskedAgain) {
  const std::string start = m::event(m::message_start(10)) + m::event(m::text_start(0)) +
                            m::event(m::text_delta(0, "Half an ")) +
                            m::event(m::text_delta(0, "ans"));
  struct Case {
    std::string name;
    std::string rest;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"overloaded in band",
       m::event(Json{{"type", "error"},
                     {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}) +
           m::event(m::text_delta(0, "wer.")) + m::event(m::message_delta("end_turn", 5)),
       "SSE Error: overloaded_error: Overloaded"},
      {"no stop reason", m::event(m::block_stop(0)) + m::event(m::message_stop()),
       "SSE Error: Stream ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockProviderServer server(
        {MockResponse::event_stream({start + c.rest}), m::Turn{.text = "Done."}.response()});
    auto r = run_on(server, "anthropic", /*verbose=*/true);
    expect_asked_again(r, server);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

// A delta type the program does not know is passed over, and said so once in verbose mode, on a
// line of its own (the text streamed so far may have stopped mid-line).
TEST_F(SweCliStreams, AnUnknownMessagesDeltaIsNamedOnceInVerboseLines) {
  const Json citation = {
      {"type", "content_block_delta"},
      {"index", 0},
      {"delta", {{"type", "citations_delta"}, {"citation", {{"type", "char_location"}}}}}};
  MockProviderServer server({MockResponse::event_stream(
      {m::event(m::message_start(5)), m::event(m::text_start(0)), m::event(m::text_delta(0, "Do")),
       m::event(citation), m::event(citation), m::event(m::text_delta(0, "ne.")),
       m::event(m::block_stop(0)), m::event(m::message_delta("end_turn", 3)),
       m::event(m::message_stop())})});
  auto r = run_on(server, "anthropic", /*verbose=*/true);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out).at("final_text"), "Done.");
  const std::string note =
      "[korvane-swe] Messages stream: delta type citations_delta passed over\n";
  const auto at = r.err.find(note);
  ASSERT_NE(at, std::string::npos) << r.err;
  ASSERT_GT(at, 0u);
  EXPECT_EQ(r.err[at - 1], '\n') << r.err;
  EXPECT_EQ(r.err.find("passed over", at + note.size()), std::string::npos) << r.err;
  EXPECT_EQ(server.request_count(), 1u);
}

// Blocks of types the program does not know (a gateway's server tools) are passed over with
// their deltas, said so once in verbose mode, and not sent back; the blocks beside them stand.
TEST_F(SweCliStreams, UnknownMessagesBlocksArePassedOverAndNotSentBack) {
  const Json server_use = {{"type", "content_block_start"},
                           {"index", 0},
                           {"content_block",
                            {{"type", "server_tool_use"},
                             {"id", "srvtoolu_1"},
                             {"name", "web_search"},
                             {"input", Json::object()}}}};
  const Json search_result = {{"type", "content_block_start"},
                              {"index", 1},
                              {"content_block",
                               {{"type", "web_search_tool_result"},
                                {"tool_use_id", "srvtoolu_1"},
                                {"content", Json::array()}}}};
  MockProviderServer server(
      {MockResponse::event_stream(
           {m::event(m::message_start(5)), m::event(server_use),
            m::event(m::input_json_delta(0, R"({"query": "calc"})")), m::event(m::block_stop(0)),
            m::event(search_result), m::event(m::block_stop(1)), m::event(m::text_start(2)),
            m::event(m::text_delta(2, "Checking.")), m::event(m::block_stop(2)),
            m::event(m::tool_use_start(3, "t1", "exec_command")),
            m::event(m::input_json_delta(3, R"({"cmd": "echo hi"})")), m::event(m::block_stop(3)),
            m::event(m::message_delta("tool_use", 3)), m::event(m::message_stop())}),
       m::Turn{.text = "Done."}.response()});
  auto r = run_on(server, "anthropic", /*verbose=*/true);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out).at("final_text"), "Checking.Done.");
  for (const char* type : {"server_tool_use", "web_search_tool_result"}) {
    const std::string note =
        std::string("[korvane-swe] Messages stream: content block type ") + type + " passed over\n";
    const auto at = r.err.find(note);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(note, at + 1), std::string::npos) << r.err;
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body.find("srvtoolu_1"), std::string::npos) << requests[1].body;
  EXPECT_NE(requests[1].body.find("Checking."), std::string::npos) << requests[1].body;
}

// A failed or cut answer is asked again; one the service stopped, or a prompt it blocked, fails
// the run.
TEST_F(SweCliStreams, AGeminiAnswerFailedIsAskedAgainAndOneBlockedFailsTheRun) {
  struct Case {
    std::string name;
    std::vector<std::string> events;
    std::string reason;
    bool transient;
  };
  const std::vector<Case> cases = {
      {"error object after text",
       {gc::event(gc::chunk({gc::text("Half an ")})),
        raw_event(R"({"error":{"code":503,"message":"The model is overloaded.",)"
                  R"("status":"UNAVAILABLE"}})")},
       "503 UNAVAILABLE: The model is overloaded.",
       true},
      {"safety stop",
       {raw_event(R"({"candidates":[{"finishReason":"SAFETY","index":0}],)"
                  R"("usageMetadata":{"promptTokenCount":9,"totalTokenCount":9}})")},
       "answer stopped: SAFETY",
       false},
      {"blocked prompt",
       {raw_event(R"({"promptFeedback":{"blockReason":"SAFETY"},)"
                  R"("usageMetadata":{"promptTokenCount":9,"totalTokenCount":9}})")},
       "prompt blocked: SAFETY",
       false},
      {"no finish reason",
       {gc::event(gc::chunk({gc::text("Half an ")}))},
       "stream ended before the answer finished",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockProviderServer server(
        {MockResponse::event_stream(c.events),
         gc::stream({gc::chunk({gc::text("Done.")}, "STOP", gc::usage(1, 1, 2))})});
    auto r = run_on(server, "gemini", /*verbose=*/c.transient);
    if (c.transient) {
      expect_asked_again(r, server);
      EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    } else {
      expect_failed_with(r, c.reason);
      EXPECT_EQ(server.request_count(), 1u);
    }
  }
}

// Two parallel reads, asked after blank text: the next request holds the call turn without the
// blank text, then one user message with both results in call order.
TEST_F(SweCliStreams, AnthropicParallelResultsGoBackInOneMessage) {
  MockProviderServer server({
      m::Turn{.text = "\n\n",
              .tool_uses = {{"toolu_a", "read_file", Json{{"path", "calc.py"}}},
                            {"toolu_b", "read_file", Json{{"path", "test_calc.py"}}}}}
          .response(),
      m::Turn{.text = "Read both."}.response(),
  });
  auto r = run_on(server, "anthropic");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The run's final text keeps every text of the run; only the request leaves the blank out.
  EXPECT_EQ(r.out,
            "{\"instance_id\":\"s-1\",\"patch\":\"\",\"final_text\":\"\\n\\nRead both.\"}\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json messages = Json::parse(requests[1].body).at("messages");
  ASSERT_EQ(messages.size(), 3u) << requests[1].body;
  EXPECT_EQ(messages[1].at("role"), "assistant");
  EXPECT_EQ(messages[1].at("content"), Json::parse(R"([
      {"type":"tool_use","id":"toolu_a","name":"read_file","input":{"path":"calc.py"}},
      {"type":"tool_use","id":"toolu_b","name":"read_file","input":{"path":"test_calc.py"}}])"));
  EXPECT_EQ(messages[2].at("role"), "user");
  const Json& results = messages[2].at("content");
  ASSERT_EQ(results.size(), 2u) << requests[1].body;
  EXPECT_EQ(results[0].at("tool_use_id"), "toolu_a");
  EXPECT_NE(results[0].at("content").dump().find("return a - b"), std::string::npos);
  EXPECT_EQ(results[1].at("tool_use_id"), "toolu_b");
  EXPECT_NE(results[1].at("content").dump().find("def test_add"), std::string::npos);
}

// Two parallel reads with the service's call ids: the next request answers both in the one
// content after the model's calls, each response with its call's id.
TEST_F(SweCliStreams, GeminiParallelResponsesGoBackInOneContent) {
  MockProviderServer server({
      MockResponse::event_stream({raw_event(
          R"({"candidates":[{"content":{"role":"model","parts":[)"
          R"({"functionCall":{"id":"fc-1","name":"read_file","args":{"path":"calc.py"}}},)"
          R"({"functionCall":{"id":"fc-2","name":"read_file","args":{"path":"test_calc.py"}}}]},)"
          R"("finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":5,"totalTokenCount":7}})")}),
      gc::stream({gc::chunk({gc::text("Read both.")}, "STOP", gc::usage(9, 2, 11))}),
  });
  auto r = run_on(server, "gemini");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"instance_id\":\"s-1\",\"patch\":\"\",\"final_text\":\"Read both.\"}\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json contents = Json::parse(requests[1].body).at("contents");
  ASSERT_EQ(contents.size(), 3u) << requests[1].body;
  EXPECT_EQ(contents[1].at("role"), "model");
  ASSERT_EQ(contents[1].at("parts").size(), 2u);
  EXPECT_EQ(contents[1].at("parts")[0].at("functionCall").at("id"), "fc-1");
  EXPECT_EQ(contents[1].at("parts")[1].at("functionCall").at("id"), "fc-2");
  EXPECT_EQ(contents[2].at("role"), "user");
  const Json& parts = contents[2].at("parts");
  ASSERT_EQ(parts.size(), 2u) << requests[1].body;
  EXPECT_EQ(parts[0].at("functionResponse").at("id"), "fc-1");
  EXPECT_EQ(parts[0].at("functionResponse").at("name"), "read_file");
  EXPECT_NE(parts[0].dump().find("return a - b"), std::string::npos);
  EXPECT_EQ(parts[1].at("functionResponse").at("id"), "fc-2");
  EXPECT_NE(parts[1].dump().find("def test_add"), std::string::npos);
}

}  // namespace
}  // namespace korvane::benchmark::testing
