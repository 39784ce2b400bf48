// The Messages model against the loopback mock: what goes on the wire, and the items that come
// back for whole, chunked and CRLF-framed event streams, faults included.
#include "providers/anthropic/streaming/stream.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "completion/completion_model.hpp"
#include "json/dump.hpp"
#include "mock_messages.hpp"
#include "mock_provider.hpp"
#include "neutral_request.hpp"
#include "providers/anthropic/client.hpp"
#include "providers/anthropic/completion/model.hpp"
#include "telemetry/trace.hpp"
#include "trace_recorder.hpp"

namespace quorl::providers::anthropic {
namespace {

using korvane::test_support::MockProviderServer;
using korvane::test_support::MockResponse;
namespace m = korvane::test_support::messages;
namespace neutral = quorl::completion;
namespace qs = quorl::streaming;
using Json = nlohmann::ordered_json;

constexpr const char* kKey = "sk-ant-secret-key";

std::shared_ptr<const completion::GenericCompletionModel> model_for(
    const MockProviderServer& server, const std::string& model = "claude-sonnet-4-5") {
  auto client =
      AnthropicClientBuilder(AnthropicKey(kKey)).base_url(server.base_url() + "/v1/").build();
  EXPECT_TRUE(client);
  return completion::GenericCompletionModel::make(*client, model);
}

neutral::CompletionRequest request_of(std::string prompt) {
  auto request = korvane::test_support::user_request(std::move(prompt));
  request.max_tokens = 1024;
  return request;
}

// Every item in a short text form; internal call ids as #1, #2 in order of appearance.
std::vector<std::string> drain(qs::StreamingCompletionResponse& response) {
  std::vector<std::string> out;
  std::map<std::string, std::string> ids;
  auto id_of = [&](const std::string& internal) {
    auto [it, added] = ids.emplace(internal, "#" + std::to_string(ids.size() + 1));
    return it->second;
  };
  while (auto item = response.next()) {
    if (!*item) {
      out.push_back("error " + item->error().to_string());
      continue;
    }
    const auto& v = (*item)->value;
    if (auto* t = std::get_if<qs::StreamedAssistantContent::Text>(&v)) {
      out.push_back("text " + t->text);
    } else if (auto* r = std::get_if<qs::StreamedAssistantContent::ReasoningDelta>(&v)) {
      out.push_back("reasoning " + r->reasoning);
    } else if (auto* w = std::get_if<qs::StreamedAssistantContent::Reasoning>(&v)) {
      const auto& entry = w->reasoning.content.at(0).value;
      if (auto* text = std::get_if<neutral::ReasoningContent::Text>(&entry)) {
        out.push_back("thought " + text->text + " sig=" + text->signature.value_or("<none>"));
      } else {
        out.push_back("redacted " + std::get<neutral::ReasoningContent::Redacted>(entry).data);
      }
    } else if (auto* d = std::get_if<qs::StreamedAssistantContent::ToolCallDelta>(&v)) {
      const std::string head = d->id + " " + id_of(d->internal_call_id) + " ";
      if (auto* n = std::get_if<qs::ToolCallDeltaPart::Name>(&d->content.value)) {
        out.push_back("name " + head + n->name);
      } else {
        out.push_back("args " + head +
                      std::get<qs::ToolCallDeltaPart::ArgumentsChunk>(d->content.value).chunk);
      }
    } else if (auto* c = std::get_if<qs::StreamedAssistantContent::ToolCall>(&v)) {
      out.push_back("call " + c->tool_call.id + " " + id_of(c->internal_call_id) + " " +
                    c->tool_call.function.name + " " + json::dump(c->tool_call.function.arguments));
    } else if (auto* f = std::get_if<qs::StreamedAssistantContent::Final>(&v)) {
      auto usage = f->response->token_usage();
      out.push_back("final " + std::to_string(usage->input_tokens) + "/" +
                    std::to_string(usage->output_tokens) + "/" +
                    std::to_string(usage->total_tokens) + "/" +
                    std::to_string(usage->cached_input_tokens) + "/" +
                    std::to_string(usage->cache_creation_input_tokens));
    }
  }
  return out;
}

// Thinking, two tool calls whose argument pieces end inside a \u escape and between the halves
// of a surrogate pair, an unknown event, a ping, a line that is no event of any kind, then text.
std::string golden_body() {
  Json usage_delta = m::message_delta("tool_use", 42);
  usage_delta["usage"]["cache_read_input_tokens"] = 7;
  usage_delta["usage"]["cache_creation_input_tokens"] = 3;
  return m::event(m::message_start(50)) + m::event(m::ping()) + m::event(m::thinking_start(0)) +
         m::event(m::thinking_delta(0, "Let me ")) + m::event(m::thinking_delta(0, "look.")) +
         m::event(m::signature_delta(0, "sig-A")) + m::event(m::signature_delta(0, "sig-B")) +
         m::event(m::block_stop(0)) +
         m::event(Json{{"type", "content_block_future"}, {"index", 1}}) +
         m::event(m::tool_use_start(1, "toolu_1", "read_file")) +
         m::event(m::input_json_delta(1, "{\"path\":\"caf\\u00")) +
         m::event(m::input_json_delta(1, "e9.py\"}")) + m::event(m::block_stop(1)) +
         "event: content_block_delta\ndata: not json\n\n" +
         m::event(m::tool_use_start(2, "toolu_2", "exec_command")) +
         m::event(m::input_json_delta(2, "{\"cmd\":\"echo \\ud83d")) +
         m::event(m::input_json_delta(2, "\\ude00\"}")) + m::event(m::block_stop(2)) +
         m::event(m::text_start(3)) + m::event(m::text_delta(3, "Done ")) +
         m::event(m::text_delta(3, "\xe2\x9c\x93 caf\xc3\xa9")) + m::event(m::block_stop(3)) +
         m::event(usage_delta) + m::event(m::message_stop());
}

const std::vector<std::string> kGolden = {
    "reasoning Let me ",
    "reasoning look.",
    "thought Let me look. sig=sig-Asig-B",
    "name toolu_1 #1 read_file",
    "args toolu_1 #1 {\"path\":\"caf\\u00",
    "args toolu_1 #1 e9.py\"}",
    "name toolu_2 #2 exec_command",
    "args toolu_2 #2 {\"cmd\":\"echo \\ud83d",
    "args toolu_2 #2 \\ude00\"}",
    "text Done ",
    "text \xe2\x9c\x93 caf\xc3\xa9",
    // The calls wait for the stop reason.
    "call toolu_1 #1 read_file {\"path\":\"caf\xc3\xa9.py\"}",
    "call toolu_2 #2 exec_command {\"cmd\":\"echo \xf0\x9f\x98\x80\"}",
    "final 50/42/102/7/3",
};

// Pieces of 1, 2, ..., 7 bytes, round and round: every event and many UTF-8 characters are cut.
std::vector<std::string> small_pieces(const std::string& body) {
  std::vector<std::string> out;
  std::size_t size = 1;
  for (std::size_t at = 0; at < body.size(); at += size, size = size % 7 + 1) {
    out.push_back(body.substr(at, size));
  }
  return out;
}

TEST(AnthropicStream, GoldenItemsWhateverTheFraming) {
  const std::string body = golden_body();
  std::string crlf;
  for (char c : body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  struct Case {
    const char* name;
    MockResponse response;
  };
  const Case cases[] = {
      {"whole", MockResponse::event_stream({body})},
      {"1-7 byte pieces", MockResponse::event_stream(small_pieces(body))},
      {"CRLF in 1-7 byte pieces", MockResponse::event_stream(small_pieces(crlf))},
  };
  for (const auto& c : cases) {
    MockProviderServer server({c.response});
    auto response = model_for(server)->stream(request_of("hi"));
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(drain(*response), kGolden) << c.name;
    std::vector<std::string> texts;
    for (const auto& part : response->choice().rest()) {
      if (const auto* text = std::get_if<neutral::Text>(&part.value)) texts.push_back(text->text);
    }
    EXPECT_EQ(texts, std::vector<std::string>{"Done \xe2\x9c\x93 caf\xc3\xa9"}) << c.name;
    EXPECT_EQ(server.request_count(), 1u) << c.name;
  }
}

struct StreamCase {
  std::string name;
  MockResponse response;
  std::vector<std::string> items;
  friend void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }
};

std::string events(const std::vector<Json>& list) {
  std::string out;
  for (const auto& e : list) out += m::event(e);
  return out;
}

// The events as a body that ends without a stop reason.
MockResponse served_cut(const std::vector<Json>& list) {
  return MockResponse::event_stream({events(list)});
}

// The events, then a stop reason that finishes the message.
MockResponse served(std::vector<Json> list) {
  list.push_back(m::message_delta("end_turn", 0));
  return served_cut(list);
}

const std::string kOverloaded =
    R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";

class AnthropicStreamCases : public ::testing::TestWithParam<StreamCase> {};

TEST_P(AnthropicStreamCases, Items) {
  MockProviderServer server({GetParam().response, MockResponse::event_stream({"never"})});
  auto response = model_for(server)->stream(request_of("hi"));
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(drain(*response), GetParam().items);
  EXPECT_EQ(server.request_count(), 1u);  // never a second connection
}

Json with_usage(Json event, const char* key, Json value) {
  event["message"]["usage"][key] = std::move(value);
  return event;
}

INSTANTIATE_TEST_SUITE_P(
    Anthropic, AnthropicStreamCases,
    ::testing::Values(
        StreamCase{
            "TextThenStopReasonEndsBeforeMessageStop",
            served({m::message_start(10), m::text_start(0), m::text_delta(0, "Hel"),
                    m::text_delta(0, "lo"), m::block_stop(0), m::message_delta("end_turn", 5),
                    m::text_delta(0, "unread"), m::message_stop()}),
            {"text Hel", "text lo", "final 10/5/15/0/0"}},
        // A block starts from what its start carries; its deltas add to it.
        StreamCase{"BlockStartsCarryingTextAndInput",
                   served({Json{{"type", "content_block_start"},
                                {"index", 0},
                                {"content_block", {{"type", "text"}, {"text", "Hel"}}}},
                           m::text_delta(0, "lo"), m::block_stop(0),
                           Json{{"type", "content_block_start"},
                                {"index", 1},
                                {"content_block",
                                 {{"type", "tool_use"},
                                  {"id", "t1"},
                                  {"name", "f"},
                                  {"input", {{"cmd", "ls"}, {"n", 1}}}}}},
                           m::block_stop(1),
                           Json{{"type", "content_block_start"},
                                {"index", 2},
                                {"content_block",
                                 {{"type", "tool_use"},
                                  {"id", "t2"},
                                  {"name", "g"},
                                  {"input", {{"cmd", "ls"}}}}}},
                           m::input_json_delta(2, R"({"n": 2})"), m::block_stop(2),
                           Json{{"type", "content_block_start"},
                                {"index", 3},
                                {"content_block", {{"type", "thinking"}, {"thinking", "hm"}}}},
                           m::thinking_delta(3, "m"), m::block_stop(3)}),
                   {"text Hel", "text lo", "name t1 #1 f", "name t2 #2 g", R"(args t2 #2 {"n": 2})",
                    "reasoning hm", "reasoning m", "thought hmm sig=<none>",
                    R"(call t1 #1 f {"cmd":"ls","n":1})", R"(call t2 #2 g {"cmd":"ls","n":2})",
                    "final 0/0/0/0/0"}},
        StreamCase{"ToolUseWithoutInputHasEmptyObjectArguments",
                   served({m::tool_use_start(0, "t1", "f"), m::block_stop(0)}),
                   {"name t1 #1 f", "call t1 #1 f {}", "final 0/0/0/0/0"}},
        // An input is judged once the stop reason is known.
        StreamCase{
            "BlankInputIsNotEmptyAndFailsToParse",
            served({m::tool_use_start(0, "t1", "f"), m::input_json_delta(0, "  "), m::block_stop(0),
                    m::text_start(1), m::text_delta(1, "after")}),
            {"name t1 #1 f", "args t1 #1   ", "text after",
             "error JsonError: EOF while parsing a value at line 1 column 2", "final 0/0/0/0/0"}},
        // max_tokens is a length stop: the call it cut never comes out, whether or not its
        // block stopped; a whole call before it does, and the text stays.
        StreamCase{"MaxTokensInsideAToolUseDropsTheCutCall",
                   served_cut({m::message_start(10), m::text_start(0), m::text_delta(0, "Hel"),
                               m::block_stop(0), m::tool_use_start(1, "t1", "f"),
                               m::input_json_delta(1, "{}"), m::block_stop(1),
                               m::tool_use_start(2, "t2", "g"),
                               m::input_json_delta(2, "{\"cmd\": \"echo HA"), m::block_stop(2),
                               m::message_delta("max_tokens", 20), m::message_stop()}),
                   {"text Hel", "name t1 #1 f", "args t1 #1 {}", "name t2 #2 g",
                    "args t2 #2 {\"cmd\": \"echo HA", "call t1 #1 f {}", "final 10/20/30/0/0"}},
        StreamCase{
            "MaxTokensInsideAnOpenToolUseDropsIt",
            served_cut({m::message_start(10), m::text_start(0), m::text_delta(0, "Hel"),
                        m::block_stop(0), m::tool_use_start(1, "t1", "f"),
                        m::input_json_delta(1, "{\"cmd\": \"echo HA"),
                        m::message_delta("max_tokens", 20), m::message_stop()}),
            {"text Hel", "name t1 #1 f", "args t1 #1 {\"cmd\": \"echo HA", "final 10/20/30/0/0"}},
        StreamCase{
            "TextWhileAToolCallIsOpenIsDropped",
            served({m::tool_use_start(0, "t1", "f"), m::text_delta(0, "lost"),
                    m::input_json_delta(0, "{\"a\":1}"), m::block_stop(0)}),
            {"name t1 #1 f", "args t1 #1 {\"a\":1}", "call t1 #1 f {\"a\":1}", "final 0/0/0/0/0"}},
        StreamCase{"InputWithoutAnOpenToolCallIsDropped",
                   served({m::input_json_delta(0, "{}"), m::text_delta(0, "ok")}),
                   {"text ok", "final 0/0/0/0/0"}},
        StreamCase{"ThinkingWithoutSignatureHasNone",
                   served({m::thinking_start(0), m::thinking_delta(0, "hmm"), m::block_stop(0)}),
                   {"reasoning hmm", "thought hmm sig=<none>", "final 0/0/0/0/0"}},
        // The service may give the signature at the block's start and again in its delta: the
        // block has it once.
        StreamCase{
            "ASignatureAtTheStartAndInADeltaIsTheBlocksOnce",
            served({Json{{"type", "content_block_start"},
                         {"index", 0},
                         {"content_block",
                          {{"type", "thinking"}, {"thinking", ""}, {"signature", "EqQB="}}}},
                    m::thinking_delta(0, "hmm"), m::signature_delta(0, "EqQB="), m::block_stop(0)}),
            {"reasoning hmm", "thought hmm sig=EqQB=", "final 0/0/0/0/0"}},
        // New delta types come: one this reader does not know is passed over, not a lost part.
        StreamCase{"AnUnknownDeltaTypeIsPassedOver",
                   served({m::text_start(0), m::text_delta(0, "See "),
                           Json{{"type", "content_block_delta"},
                                {"index", 0},
                                {"delta",
                                 {{"type", "citations_delta"},
                                  {"citation", {{"type", "char_location"}, {"cited_text", "x"}}}}}},
                           m::text_delta(0, "the docs."), m::block_stop(0)}),
                   {"text See ", "text the docs.", "final 0/0/0/0/0"}},
        StreamCase{"EmptyThinkingStopClosesTheOpenToolCall",
                   served({m::tool_use_start(0, "t1", "f"), m::thinking_start(1),
                           m::signature_delta(1, "dropped"), m::block_stop(1), m::block_stop(0)}),
                   {"name t1 #1 f", "call t1 #1 f {}", "final 0/0/0/0/0"}},
        StreamCase{"TwoToolCallsHaveTheirOwnIdsAndWaitForTheStopReason",
                   served({m::tool_use_start(0, "t1", "f"), m::block_stop(0),
                           m::tool_use_start(1, "t2", "g"), m::block_stop(1)}),
                   {"name t1 #1 f", "name t2 #2 g", "call t1 #1 f {}", "call t2 #2 g {}",
                    "final 0/0/0/0/0"}},
        // The service's classifiers cut the message: its text came, its calls never come.
        StreamCase{
            "RefusalStopsTheMessageAndDropsItsCalls",
            served_cut({m::message_start(10), m::tool_use_start(0, "t1", "f"), m::block_stop(0),
                        m::text_start(1), m::text_delta(1, "Hel"), m::message_delta("refusal", 5)}),
            {"name t1 #1 f", "text Hel", "error ProviderError: answer stopped: refusal",
             "final 10/5/15/0/0"}},
        StreamCase{
            "ABodyEndingAfterAFinishedCallIsStreamEndedWithoutTheCall",
            served_cut({m::tool_use_start(0, "t1", "f"), m::block_stop(0)}),
            {"name t1 #1 f", "error ProviderError: SSE Error: Stream ended", "final 0/0/0/0/0"}},
        StreamCase{
            "RedactedThinkingIsWholeAtItsStart",
            served({Json{{"type", "content_block_start"},
                         {"index", 0},
                         {"content_block", {{"type", "redacted_thinking"}, {"data", "xyz"}}}},
                    m::block_stop(0)}),
            {"redacted xyz", "final 0/0/0/0/0"}},
        StreamCase{"BlankDataIsSkippedPingAndUnknownEventsYieldNothing",
                   MockResponse::event_stream({"data:   \n\n" +
                                               events({Json{{"type", "content_block_future"}},
                                                       m::ping(), m::text_delta(0, "ok"),
                                                       m::message_delta("end_turn", 1)})}),
                   {"text ok", "final 0/1/1/0/0"}},
        // The service failing in the middle of the answer: what came is kept, nothing after it
        // is read, and the answer is a failure carrying the error's type and message.
        StreamCase{
            "InBandErrorEventFailsTheAnswer",
            served_cut({m::message_start(10), m::text_start(0), m::text_delta(0, "Hel"),
                        m::text_delta(0, "lo"), Json::parse(kOverloaded), m::text_delta(0, "never"),
                        m::message_delta("end_turn", 5)}),
            {"text Hel", "text lo", "error ProviderError: SSE Error: overloaded_error: Overloaded",
             "final 0/0/0/0/0"}},
        StreamCase{"InBandErrorEventWithoutDetailsNamesItsKind",
                   served_cut({Json{{"type", "error"}}}),
                   {"error ProviderError: SSE Error: error", "final 0/0/0/0/0"}},
        // An event that could not be read lost part of the message: it is a cut answer, and
        // nothing after it is read.
        // A block of a type this reader does not know (a gateway's server tools) is passed over
        // with its deltas; the blocks around it stand.
        StreamCase{"AnUnknownBlockIsPassedOverWithItsDeltas",
                   served({Json{{"type", "content_block_start"},
                                {"index", 0},
                                {"content_block", {{"type", "server_tool_use"}, {"id", "s"}}}},
                           m::input_json_delta(0, "{\"query\":"), m::text_delta(0, "never"),
                           m::block_stop(0),
                           Json{{"type", "content_block_start"},
                                {"index", 1},
                                {"content_block",
                                 {{"type", "web_search_tool_result"},
                                  {"tool_use_id", "s"},
                                  {"content", Json::array()}}}},
                           m::block_stop(1), m::text_start(2), m::text_delta(2, "ok"),
                           m::block_stop(2), m::tool_use_start(3, "t1", "f"), m::block_stop(3)}),
                   {"text ok", "name t1 #1 f", "call t1 #1 f {}", "final 0/0/0/0/0"}},
        // A block of a known type that does not read lost part of the message.
        StreamCase{"AnUnreadableBlockStartLosesTheMessage",
                   served({Json{{"type", "content_block_start"},
                                {"index", 0},
                                {"content_block", {{"type", "tool_use"}, {"id", "s"}}}},
                           m::text_delta(0, "never"), m::block_stop(0)}),
                   {"error ProviderError: stream chunk could not be read: missing field `name` "
                    "at line 1 column 84",
                    "final 0/0/0/0/0"}},
        StreamCase{"AnEventCutInItsMiddleLosesTheMessage",
                   MockResponse::event_stream(
                       {m::event(m::message_start(5)) +
                        "data: {\"type\":\"content_block_start\",\"index\":0,\"content_bl\n\n" +
                        events({m::text_start(0), m::text_delta(0, "never"),
                                m::message_delta("end_turn", 1)})}),
                   {"error ProviderError: stream chunk could not be read: EOF while parsing a "
                    "string at line 1 column 51",
                    "final 0/0/0/0/0"}},
        StreamCase{"AnInputLineThatIsNotUtf8LosesTheMessageAndItsCall",
                   MockResponse::event_stream(
                       {events({m::message_start(5), m::tool_use_start(0, "t1", "exec_command"),
                                m::input_json_delta(0, "{\"cmd\": \"echo FIRST")}) +
                        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\","
                        "\"index\":0,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":"
                        "\"MIDDLE\xFF\"}}\n\n" +
                        events({m::input_json_delta(0, " >> marker\"}"), m::block_stop(0),
                                m::message_delta("tool_use", 9)})}),
                   {"name t1 #1 exec_command", "args t1 #1 {\"cmd\": \"echo FIRST",
                    "error ProviderError: stream chunk could not be read: invalid utf-8 sequence "
                    "in event stream line",
                    "final 0/0/0/0/0"}},
        StreamCase{"TextThatIsNoEventIsSkipped",
                   MockResponse::event_stream(
                       {"data: keep-alive\n\ndata: [1]\n\ndata: {\"kind\":\"ping\"}\n\n: \xFF\n\n" +
                        events({m::text_delta(0, "ok"), m::message_delta("end_turn", 1)})}),
                   {"text ok", "final 0/1/1/0/0"}},
        // Usage is read in part: nothing of the answer needs it.
        StreamCase{"AMessageStartWithoutItsInputCountReadsItAsZero",
                   served({Json{{"type", "message_start"},
                                {"message",
                                 {{"id", "m"},
                                  {"role", "assistant"},
                                  {"content", Json::array()},
                                  {"model", "c"},
                                  {"usage", {{"output_tokens", 1}}}}}},
                           m::message_delta("end_turn", 4)}),
                   {"final 0/4/4/0/0"}},
        StreamCase{"AStopWithoutUsageOrWithAnUnreadableOneEndsTheMessage",
                   served_cut({with_usage(m::message_start(9), "input_tokens", "nine"),
                               m::text_delta(0, "ok"),
                               Json{{"type", "message_delta"},
                                    {"delta", {{"stop_reason", "end_turn"}}},
                                    {"usage", {{"output_tokens", nullptr}}}},
                               m::text_delta(0, "never")}),
                   {"text ok", "final 0/0/0/0/0"}},
        StreamCase{
            "AStopWithoutAUsageEndsTheMessage",
            served_cut({m::message_start(9), m::text_delta(0, "ok"),
                        Json{{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}}}),
            {"text ok", "final 9/0/9/0/0"}},
        StreamCase{"CacheCountsOfMessageStartAreNotTheFinalOnes",
                   served({with_usage(m::message_start(9), "cache_read_input_tokens", 5),
                           m::message_delta("end_turn", 2)}),
                   {"final 9/2/11/0/0"}},
        StreamCase{"BodyEndingWithoutStopReasonIsStreamEnded",
                   served_cut({m::message_start(10), m::text_delta(0, "cut"), m::message_stop()}),
                   {"text cut", "error ProviderError: SSE Error: Stream ended", "final 0/0/0/0/0"}},
        StreamCase{"EmptyStreamIsStreamEnded",
                   MockResponse::event_stream({}),
                   {"error ProviderError: SSE Error: Stream ended", "final 0/0/0/0/0"}},
        // No stream was opened: the status and the service's own words name the failure.
        StreamCase{"RateLimitIsOneErrorThenTheFinalResponse",
                   MockResponse::text(429, "{\"type\":\"error\"}", "application/json"),
                   {"error ProviderError: Invalid status code 429 Too Many Requests "
                    "with message: {\"type\":\"error\"}",
                    "final 0/0/0/0/0"}},
        StreamCase{"OverloadedShowsTheServiceMessage",
                   m::error(529, "overloaded_error", "Overloaded"),
                   {"error ProviderError: Invalid status code 529 with message: "
                    "overloaded_error: Overloaded",
                    "final 0/0/0/0/0"}},
        StreamCase{"WrongContentTypeIsRefused",
                   MockResponse::text(200, "data: {}\n\n", "application/json"),
                   {"error ProviderError: Invalid content type was returned: "
                    "\"application/json\"",
                    "final 0/0/0/0/0"}}),
    [](const auto& info) { return info.param.name; });

TEST(AnthropicStream, ACutConnectionEndsWithOneTransportError) {
  MockResponse cut =
      MockResponse::event_stream({events({m::message_start(3), m::text_delta(0, "a")})});
  cut.cut = true;
  MockProviderServer server({cut, MockResponse::event_stream({"never"})});
  auto response = model_for(server)->stream(request_of("hi"));
  ASSERT_TRUE(response);
  auto items = drain(*response);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], "text a");
  EXPECT_TRUE(items[1].starts_with("error ProviderError: SSE Error: Http client error: "))
      << items[1];
  EXPECT_EQ(items[2], "final 0/0/0/0/0");
  EXPECT_EQ(server.request_count(), 1u);
}

// Everything a turn can carry, as the agent builds it: the preamble as a system message, a
// context document, an earlier turn with reasoning, text and a tool call (in the order the
// prompt loop stores them), its tool result, tools, extra parameters with a provider tool.
neutral::CompletionRequest kitchen_sink() {
  using neutral::AssistantContent;
  using neutral::Message;
  using neutral::OneOrMany;
  using neutral::UserContent;
  neutral::Reasoning reasoning;
  reasoning.id = "r1";
  reasoning.content = {{neutral::ReasoningContent::Text{"Look at calc.", std::string("sig-1")}},
                       {neutral::ReasoningContent::Redacted{"opaque=="}}};
  Message assistant{Message::Assistant{
      std::string("msg_0"),
      *OneOrMany<AssistantContent>::many(
          {AssistantContent::text("Reading it."), AssistantContent{reasoning},
           AssistantContent{neutral::ToolCall{"toolu_1",
                                              std::string("call-x"),
                                              {"read_file", Json{{"path", "calc.py"}}},
                                              std::nullopt,
                                              std::nullopt}}})}};
  Message result{Message::User{OneOrMany<UserContent>::one(
      UserContent{neutral::ToolResult{"toolu_1", std::string("call-x"),
                                      OneOrMany<neutral::ToolResultContent>::one(
                                          {neutral::Text{"def add(a, b): return a - b"}})}})}};
  neutral::CompletionRequest request{
      std::nullopt,
      std::nullopt,
      *OneOrMany<Message>::many({Message::system("You fix bugs."), Message::system(""),
                                 Message::user("Fix add."), assistant, result,
                                 Message::user("Go on.")}),
      {neutral::request::Document{"doc1", "notes", {}}},
      {neutral::ToolDefinition{
          "read_file", "Reads a file.",
          Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}},
      0.5,
      std::uint64_t{16384},
      neutral::ToolChoice{neutral::ToolChoice::Required{}},
      Json{{"tools", Json::array({Json{{"type", "web_search_20250305"}, {"name", "web_search"}}})},
           {"thinking", {{"type", "enabled"}, {"budget_tokens", 2048}}},
           {"metadata", {{"user_id", "u1"}}}},
      Json{{"type", "object"}}};
  return request;
}

TEST(AnthropicStream, KitchenSinkRequestBytes) {
  MockProviderServer server({m::Turn{.text = "ok"}.response()});
  auto response = model_for(server)->stream(kitchen_sink());
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(drain(*response), (std::vector<std::string>{"text ok", "final 100/10/110/0/0"}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method + " " + r.target + " " + r.version, "POST /v1/messages HTTP/1.1");
  const std::string body =
      R"({"model":"claude-sonnet-4-5","messages":[)"
      R"({"role":"user","content":[{"type":"document","source":{"type":"text","data":"<file id: doc1>\nnotes\n</file>\n","media_type":"text/plain"}},)"
      R"({"type":"text","text":"Fix add."}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"Look at calc.","signature":"sig-1"},)"
      R"({"type":"redacted_thinking","data":"opaque=="},{"type":"text","text":"Reading it."},)"
      R"({"type":"tool_use","id":"toolu_1","name":"read_file","input":{"path":"calc.py"}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":"def add(a, b): return a - b"}]},)"
      R"({"type":"text","text":"Go on."}]}],)"
      R"("max_tokens":16384,"stream":true,"system":[{"type":"text","text":"You fix bugs."}],)"
      R"("temperature":0.5,"tools":[{"name":"read_file","description":"Reads a file.",)"
      R"("input_schema":{"type":"object","properties":{"path":{"type":"string"}}}},)"
      R"({"type":"web_search_20250305","name":"web_search"}],"tool_choice":{"type":"auto"},)"
      R"("metadata":{"user_id":"u1"},"thinking":{"type":"enabled","budget_tokens":2048}})";
  EXPECT_EQ(r.body, body);
  const korvane::test_support::HeaderList headers = {
      {"Host", "127.0.0.1:" + std::to_string(server.port())},
      {"anthropic-version", "2023-06-01"},
      {"x-api-key", kKey},
      {"accept", "text/event-stream"},
      {"content-type", "application/json"},
      {"Content-Length", std::to_string(body.size())},
  };
  EXPECT_EQ(r.headers, headers);
}

// Requests whose history is a span of a conversation log post, turn after turn, the bytes of
// the whole request written afresh: when the span grows, when another conversation (one with a
// system text among its messages) comes in between, when the same or an earlier point is sent
// again, with and without cache marks, documents and extra parameters.
TEST(AnthropicStream, ASharedHistoryPostsTheBodyOfTheWholeRequest) {
  using neutral::Message;
  struct Case {
    const char* name;
    bool prompt_caching;
    bool automatic_caching;
    bool kitchen_sink;
    // A preamble and tools that change between turns, the preamble marked on the turns without
    // a system text of their own.
    bool changing = false;
  };
  const std::vector<Case> cases{
      {"plain", false, false, false},
      {"prompt caching", true, false, false},
      {"automatic caching, documents, tools, extra parameters", false, true, true},
      {"both cachings and everything", true, true, true},
      {"preamble and tools changing", false, false, false, true},
      {"prompt caching, preamble and tools changing", true, false, false, true},
      {"everything, preamble and tools changing", true, true, true, true}};
  const std::vector<std::optional<std::string>> preambles{
      "Be careful.", "Be careful.", "Review \"this\".\n", std::nullopt, "", "Be careful."};
  const Json schema{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
  const std::vector<std::vector<neutral::ToolDefinition>> toolsets{
      {{"read_file", "Reads a file.", schema}},
      {{"read_file", "Reads a file.", schema}},
      {{"read_file", "Reads a file.", Json{{"type", "object"}}}},
      {},
      {{"read_file", "Reads a file.", schema}, {"list", "Lists.", Json{{"type", "object"}}}}};
  const neutral::CompletionRequest sink = kitchen_sink();
  neutral::MessageLog first;
  for (const auto& message : sink.chat_history) {
    if (!std::holds_alternative<Message::System>(message.value)) first.push_back(message);
  }
  first.push_back(Message::assistant("Fixed \"add\".\n"));
  neutral::MessageLog second;
  second.push_back(Message::user("another task"));
  second.push_back(Message::system("be brief"));
  second.push_back(Message::assistant("ok"));
  struct Step {
    neutral::MessageLog* log;
    std::size_t size;
  };
  const std::vector<Step> steps{{&first, 0}, {&first, 1}, {&first, 3}, {&second, 3}, {&first, 4},
                                {&first, 5}, {&first, 5}, {&first, 2}, {&second, 1}, {&first, 5}};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockProviderServer server;
    auto client =
        AnthropicClientBuilder(AnthropicKey(kKey)).base_url(server.base_url() + "/v1/").build();
    ASSERT_TRUE(client);
    const completion::BodySettings settings{"claude-sonnet-4-5", std::uint64_t{4096},
                                            c.prompt_caching, c.automatic_caching, std::nullopt};
    auto model = std::make_shared<const completion::GenericCompletionModel>(*client, settings);
    for (std::size_t k = 0; k < steps.size(); ++k) {
      SCOPED_TRACE(k);
      neutral::CompletionRequest request = c.kitchen_sink ? sink : request_of("unused");
      // No two user messages meet, so the shared history's elements are written as they are.
      std::vector<Message> own;
      if (!c.changing || k % 3 != 2) own.push_back(Message::system("You are a coder."));
      own.push_back(Message::assistant("ready"));
      request.chat_history = neutral::MessageList(
          std::move(own), steps[k].log->prefix(steps[k].size),
          {Message::assistant("noted"), Message::user("turn " + std::to_string(k))});
      if (c.changing) {
        request.preamble = preambles[k % preambles.size()];
        auto tools = toolsets[k % toolsets.size()];
        if (c.kitchen_sink) tools.insert(tools.end(), sink.tools.begin(), sink.tools.end());
        request.tools = std::move(tools);
      }
      auto whole = completion::build_request_body(settings, request);
      ASSERT_TRUE(whole);
      server.push(m::Turn{.text = "ok"}.response());
      auto response = model->stream(std::move(request));
      ASSERT_TRUE(response) << response.error().to_string();
      drain(*response);
      ASSERT_EQ(server.request_count(), k + 1);
      EXPECT_EQ(server.requests().back().body, json::dump(*whole));
    }
  }
}

TEST(AnthropicStream, FailuresBeforeSendingComeBackFromTheCall) {
  MockProviderServer server;
  struct Case {
    const char* name;
    std::string model;
    std::function<void(neutral::CompletionRequest&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no limit anywhere", "claude-3-haiku", [](auto& r) { r.max_tokens.reset(); },
       "RequestError: `max_tokens` must be set for Anthropic"},
      {"tools payload not an array", "claude-sonnet-4-5",
       [](auto& r) {
         r.additional_params = Json{{"tools", nullptr}};
       },
       "RequestError: Invalid Anthropic `additional_params.tools` payload: invalid type: null, "
       "expected a sequence"},
      {"conversion", "claude-sonnet-4-5",
       [](auto& r) {
         r.chat_history = neutral::OneOrMany<neutral::Message>::one(neutral::Message{
             neutral::Message::User{neutral::OneOrMany<neutral::UserContent>::one({neutral::Audio{
                 neutral::DocumentSourceKind::base64("AA"), std::nullopt, std::nullopt}})}});
       },
       "RequestError: Message conversion error: Audio is not supported in Anthropic"},
  };
  for (const auto& c : cases) {
    auto request = request_of("hi");
    c.change(request);
    auto response = model_for(server, c.model)->stream(std::move(request));
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().to_string(), c.error) << c.name;
  }
  // The model's own limit stands in for the request's.
  auto request = request_of("hi");
  request.max_tokens.reset();
  server.push(m::Turn{.text = "ok"}.response());
  auto response = model_for(server, "claude-opus-4-6-20260101")->stream(std::move(request));
  ASSERT_TRUE(response);
  drain(*response);
  EXPECT_EQ(Json::parse(server.requests().at(0).body)["max_tokens"], 128000);
}

std::vector<std::string> events_on(const korvane::testing::TraceRecorder& recorder,
                                   std::string_view target) {
  std::vector<std::string> out;
  for (const auto& event : recorder.events()) {
    if (event.target == target) out.push_back(event.message);
  }
  return out;
}

TEST(AnthropicStream, UntracedCallOpensItsSpanAndTracesTheBodyWithoutTheKey) {
  korvane::testing::TraceRecorder recorder;
  MockProviderServer server(
      {m::Turn{.text = "ok", .input_tokens = 12, .output_tokens = 3}.response()});
  auto request = request_of("hi");
  request.preamble = "Be brief.";
  auto response = model_for(server)->stream(std::move(request));
  ASSERT_TRUE(response);
  EXPECT_EQ(drain(*response), (std::vector<std::string>{"text ok", "final 12/3/15/0/0"}));

  const auto spans = recorder.spans_named("chat_streaming");
  ASSERT_EQ(spans.size(), 1u);
  const auto& span = spans[0];
  EXPECT_EQ(span.target, "quorl::completions");
  EXPECT_EQ(span.text("gen_ai.operation.name"), "chat_streaming");
  EXPECT_EQ(span.text("gen_ai.provider.name"), "anthropic");
  EXPECT_EQ(span.text("gen_ai.request.model"), "claude-sonnet-4-5");
  EXPECT_EQ(span.text("gen_ai.system_instructions"), "Be brief.");
  EXPECT_EQ(span.text("gen_ai.response.id"), "msg_01");
  EXPECT_EQ(span.text("gen_ai.response.model"), "claude-test");
  EXPECT_EQ(span.text("gen_ai.usage.input_tokens"), "12");
  EXPECT_EQ(span.text("gen_ai.usage.output_tokens"), "3");
  EXPECT_EQ(span.text("gen_ai.usage.cache_read.input_tokens"), "0");
  EXPECT_EQ(span.text("gen_ai.usage.cache_creation.input_tokens"), "0");

  const auto logged = events_on(recorder, "quorl::completions");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            "Anthropic completion request: {\n"
            "  \"model\": \"claude-sonnet-4-5\",\n"
            "  \"messages\": [\n    {\n      \"role\": \"user\",\n      \"content\": [\n"
            "        {\n          \"type\": \"text\",\n          \"text\": \"hi\"\n        }\n"
            "      ]\n    }\n  ],\n"
            "  \"max_tokens\": 1024,\n  \"stream\": true,\n"
            "  \"system\": [\n    {\n      \"type\": \"text\",\n      \"text\": \"Be brief.\"\n"
            "    }\n  ]\n}");
  for (const auto& s : recorder.spans()) {
    for (const auto& [name, value] : s.fields) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        EXPECT_EQ(text->find(kKey), std::string::npos) << name;
      }
    }
  }
  for (const auto& event : recorder.events()) {
    EXPECT_EQ(event.message.find(kKey), std::string::npos);
  }
}

TEST(AnthropicStream, TracedCallerSpanGetsTheResponseFields) {
  korvane::testing::TraceRecorder recorder;
  Json usage_delta = m::message_delta("end_turn", 2);
  usage_delta["usage"]["input_tokens"] = 999;  // not the one that counts
  usage_delta["usage"]["cache_creation_input_tokens"] = 4;
  MockProviderServer server(
      {served({m::message_start(8, "msg_9", "claude-x"), m::text_delta(0, "ok"), usage_delta})});
  const telemetry::Span outer =
      telemetry::Span::open("turn", "test", telemetry::Level::Info,
                            {"gen_ai.response.id", "gen_ai.usage.input_tokens",
                             "gen_ai.usage.cache_creation.input_tokens"},
                            {});
  std::vector<std::string> items;
  {
    telemetry::Entered entered(outer);
    auto response = model_for(server)->stream(request_of("hi"));
    ASSERT_TRUE(response);
    items = drain(*response);
  }
  EXPECT_EQ(items, (std::vector<std::string>{"text ok", "final 8/2/14/0/4"}));
  EXPECT_TRUE(recorder.spans_named("chat_streaming").empty());
  const auto turn = recorder.spans_named("turn");
  ASSERT_EQ(turn.size(), 1u);
  EXPECT_EQ(turn[0].text("gen_ai.response.id"), "msg_9");
  EXPECT_EQ(turn[0].text("gen_ai.usage.input_tokens"), "8");
  EXPECT_EQ(turn[0].text("gen_ai.usage.cache_creation.input_tokens"), "4");
}

}  // namespace
}  // namespace quorl::providers::anthropic
