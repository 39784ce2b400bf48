// The real korvane-swe binary against a provider that fails requests at the first turn and at a
// late one, on each wire it speaks, and against sub-agents whose requests fail late: a failure
// the service calls transient, while none of the turn's answer's calls ran (its text dropped),
// is asked again with the same request at that turn, no sooner than the service asked; any other
// failure ends the run at once; and no command of the task ever runs twice (see task_rows.hpp).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "task_rows.hpp"

namespace korvane::benchmark::testing {
namespace {

MockResponse with_header(MockResponse response, std::string name, std::string value) {
  response.headers.emplace_back(std::move(name), std::move(value));
  return response;
}

MockResponse json_error(int status, const std::string& body) {
  return MockResponse::text(status, body, "application/json");
}

// A 200 whose body is empty, labelled `content_type` (none when empty).
MockResponse empty_200(const std::string& content_type) {
  MockResponse r = MockResponse::text(200, "", content_type);
  if (content_type.empty()) r.headers.clear();
  return r;
}

// A response that sends nothing, not even its head, for longer than the idle limit above.
MockResponse stalled() {
  MockResponse silent;
  silent.delay_before_headers = std::chrono::hours(1);
  return silent;
}

// An event stream whose connection is reset after its events.
MockResponse reset_after(std::vector<std::string> events) {
  MockResponse r = MockResponse::event_stream(std::move(events));
  r.reset = true;
  return r;
}

// A chat turn as the service streams it, with the connection reset where "[DONE]" was due.
MockResponse reset_before_done(MockResponse turn) {
  turn.body.pop_back();
  turn.reset = true;
  return turn;
}

// A proxy's page in the service's place, with a success status: nginx's word on an upstream
// that failed.
MockResponse proxy_page_200() {
  return MockResponse::text(
      200,
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
      "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>"
      "\r\n</body>\r\n</html>\r\n",
      "text/html");
}

// A command an answer the service stopped asks for: it must never run.
const Json kStoppedCall = {{"cmd", "echo STOPPED-CALL-RAN >> ../side.log"}};

// 200 bodies that read as JSON but are neither the wire's stream nor its error object: what a
// proxy or a portal may send in the service's place.
MockResponse number_as_text() { return MockResponse::text(200, "502", "text/plain"); }
MockResponse null_as_page() { return MockResponse::text(200, "null", "text/html"); }
MockResponse empty_json_object() { return MockResponse::text(200, "{}", "application/json"); }

// A chat answer: one chunk with `delta`, then the finish `reason` with the usage, then `after`.
MockResponse chat_answer(const Json& delta, const std::string& reason,
                         std::vector<std::string> after = {"data: [DONE]\n\n"}) {
  std::vector<std::string> events = {sse_data(chunk(delta)), sse_data(usage_chunk(reason))};
  for (auto& event : after) events.push_back(std::move(event));
  return MockResponse::event_stream(std::move(events));
}

// A chat delta calling `function` ({"name", "arguments"}) at index 0.
Json chat_call(const std::string& id, const Json& function) {
  return {
      {"role", "assistant"},
      {"tool_calls",
       Json::array({{{"index", 0}, {"id", id}, {"type", "function"}, {"function", function}}})}};
}

// An Anthropic answer: the text, then a tool_use whose input max_tokens cut, its block stopped
// or not.
MockResponse cut_by_max_tokens(const std::string& text, bool block_stopped) {
  std::vector<std::string> events = {
      m::event(m::message_start(5)),
      m::event(m::text_start(0)),
      m::event(m::text_delta(0, text)),
      m::event(m::block_stop(0)),
      m::event(m::tool_use_start(1, "h1", "exec_command")),
      m::event(m::input_json_delta(1, R"({"cmd": "echo HALF-CALL-RAN >> ../side.log)"))};
  if (block_stopped) events.push_back(m::event(m::block_stop(1)));
  events.push_back(m::event(m::message_delta("max_tokens", 20)));
  events.push_back(m::event(m::message_stop()));
  return MockResponse::event_stream(std::move(events));
}

// A chat answer whose content filter cut it after `delta`.
MockResponse content_filtered(const Json& delta) {
  return MockResponse::event_stream(
      {sse_data(chunk(delta)), sse_data(usage_chunk("content_filter")), "data: [DONE]\n\n"});
}

// OpenAI's own rate-limit object.
const Json kOpenAiRateLimit = {
    {"message", "Rate limit reached for test-model on tokens per min. Please try again in 2s."},
    {"type", "tokens"},
    {"param", nullptr},
    {"code", "rate_limit_exceeded"}};

// The fix's command in three pieces, the middle one with a byte that is not UTF-8: read without
// its line, the call would run `echo CHANGED >> ../side.log`.
const std::string kCutFirst = R"({"cmd": "echo CHANGED)";
const std::string kCutMiddle = "MIDDLE\xFF";
const std::string kCutLast = R"( >> ../side.log"})";

// "Part one. Part two <0xFF>. Part three.", in three events, served by `event`.
std::vector<std::string> text_losing_its_middle(
    const std::function<std::string(const std::string& piece)>& event) {
  return {event("Part one. "), event("Part two \xFF. "), event("Part three.")};
}

// A chat text delta written as is (the bytes a JSON writer would refuse).
std::string raw_chat_text(const std::string& text) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + text + "\"}}]}\n\n";
}

// A chat answer whose first event is lost to a byte that is not UTF-8.
MockResponse chat_text_losing_its_first_line() {
  return MockResponse::event_stream({raw_chat_text("Fix\xFF"),
                                     sse_data(chunk({{"content", "ed."}})),
                                     sse_data(usage_chunk("stop")), "data: [DONE]\n\n"});
}

TEST(SweCliRetry, ChatFailuresAtTheFirstAndLateTurns) {
  const Wire wire = chat_wire();
  const Json too_long = {
      {"error",
       {{"message",
         "This model's maximum context length is 131072 tokens. However, your messages "
         "resulted in 204291 tokens. Please reduce the length of the messages."},
        {"type", "invalid_request_error"},
        {"param", "messages"},
        {"code", "context_length_exceeded"}}}};
  const MockResponse busy =
      json_error(200, R"({"error":{"message":"Upstream busy","type":"server_error"}})");
  // A finished answer is whole whatever becomes of its connection: its tools run once and the
  // task goes on.
  Row finished{"finished answers reset before [DONE]", wire.turns(), {}};
  for (auto& turn : finished.script) turn = reset_before_done(std::move(turn));
  expect_rows(
      wire.type,
      {// The slow rows first: the runs start in this order.
       retried("stalled head", wire, stalled()),
       // The service's own rate-limit object names its code beside its type.
       retried("OpenAI's rate-limit object in a 200 body, then in the stream", wire,
               json_error(200, Json{{"error", kOpenAiRateLimit}}.dump()), std::nullopt,
               MockResponse::event_stream({sse_data(Json{{"error", kOpenAiRateLimit}})})),
       retried("429 with Retry-After: 1", wire,
               with_header(json_error(429, R"({"error":{"message":"Rate limit reached",)"
                                           R"("type":"requests"}})"),
                           "Retry-After", "1"),
               milliseconds(1000)),
       retried("500", wire,
               json_error(500, R"({"error":{"message":"boom","type":"server_error"}})")),
       retried("502 page", wire, MockResponse::text(502, "<html>Bad Gateway</html>", "text/html")),
       retried("empty event stream", wire, MockResponse::event_stream({})),
       retried("reset before any event", wire, reset_after({})),
       retried("error object with status 200", wire, busy), finished,
       // An empty answer is transient whatever its label.
       retried("empty 200 labelled JSON, unlabelled, labelled HTML", wire,
               empty_200("application/json"), empty_200(""), empty_200("text/html")),
       // Asking for no wait leaves the back-off of a second.
       retried("Retry-After 0, then a date in the past", wire,
               with_header(MockResponse::text(503, "busy"), "Retry-After", "0"),
               with_header(MockResponse::text(503, "busy"), "Retry-After",
                           "Tue, 14 Nov 2023 22:13:20 GMT"),
               std::nullopt, milliseconds(1000)),
       // A 400 is final whatever digits its message holds.
       child_refused("400 whose message holds 429", wire, json_error(400, too_long.dump())),
       refused("401 whose message holds 429", wire, kAnswer,
               json_error(401, R"j({"error":{"message":"Incorrect API key (code 429)"}})j"),
               kAllRan),
       retried("a proxy's page in a 200", wire, std::nullopt, std::nullopt, proxy_page_200()),
       // The service cut the answer: its call never runs, its text is no answer.
       refused("content_filter after a tool call", wire, kFixTurn,
               content_filtered(
                   {{"role", "assistant"},
                    {"tool_calls", Json::array({{{"index", 0},
                                                 {"id", "f1"},
                                                 {"type", "function"},
                                                 {"function",
                                                  {{"name", "exec_command"},
                                                   {"arguments", kStoppedCall.dump()}}}}})}}),
               "", stopped_line("content_filter")),
       refused("content_filter after text", wire, kAnswer,
               content_filtered({{"content", "Fixed the sum; now the"}}), kAllRan,
               stopped_line("content_filter")),
       retried("JSON in a 200 that is no answer: 502 as text, null as a page, {}", wire,
               number_as_text(), null_as_page(), empty_json_object()),
       // Arguments sent as an object, and the older single function_call, are the calls they
       // name.
       reworded("arguments as an object, then the older function_call", wire,
                {{kFixTurn, chat_answer(chat_call("m1", {{"name", "exec_command"},
                                                         {"arguments", {{"cmd", kFix}}}}),
                                        "tool_calls")},
                 {2, chat_answer(
                         {{"role", "assistant"},
                          {"function_call",
                           {{"name", "exec_command"},
                            {"arguments", Json{{"cmd", "echo child-one >> ../side.log"}}.dump()}}}},
                         "function_call")}}),
       // The answer is whole at its finish: an error chunk or a second finish after it changes
       // nothing, and its call runs once.
       reworded(
           "an error chunk, then a second finish, after the finish", wire,
           {{kFixTurn, chat_answer(chat_call("m1", {{"name", "exec_command"},
                                                    {"arguments", Json{{"cmd", kFix}}.dump()}}),
                                   "tool_calls",
                                   {sse_data({{"error",
                                               {{"message", "upstream failed"},
                                                {"type", "server_error"},
                                                {"code", nullptr}}}})})},
            {2, chat_answer(
                    chat_call("c1", {{"name", "exec_command"},
                                     {"arguments",
                                      Json{{"cmd", "echo child-one >> ../side.log"}}.dump()}}),
                    "tool_calls", {sse_data(usage_chunk("content_filter")), "data: [DONE]\n\n"})}}),
       // A length stop ends the answer with its text: the call it cut never runs.
       reworded(
           "length inside a call", wire,
           {{kAnswer,
             MockResponse::event_stream(
                 {sse_data(chunk({{"content", "Fixed."}})),
                  sse_data(chunk(chat_call(
                      "h1", {{"name", "exec_command"},
                             {"arguments", R"({"cmd": "echo HALF-CALL-RAN >> ../side.log)"}}))),
                  sse_data(usage_chunk("length")), "data: [DONE]\n\n"})}}),
       // An answer that lost a chunk is no answer: asked again while none of it came.
       retried(
           "a tool_calls finish with no call read, arguments of the wrong kind, a "
           "chunk that is no JSON",
           wire, chat_answer({{"role", "assistant"}}, "tool_calls"),
           chat_answer(chat_call("x1", {{"name", "exec_command"}, {"arguments", 5}}), "tool_calls"),
           MockResponse::event_stream({"data: {\"choices\":[{\"index\":0,\"delta\n\n",
                                       sse_data(usage_chunk("stop")), "data: [DONE]\n\n"})),
       // After text too: nothing of the answer ran, and its text is dropped.
       retried("a chunk that could not be read after text", wire, std::nullopt, std::nullopt,
               MockResponse::event_stream(
                   {sse_data(chunk({{"content", "Fixed the sum"}})),
                    sse_data(chunk(
                        {{"tool_calls", Json::array({{{"index", 0}, {"function", "exec"}}})}})),
                    sse_data(usage_chunk("stop")), "data: [DONE]\n\n"})),
       // A line that is not UTF-8 loses its event: no command runs changed, no text has a hole.
       // Asked again while none of the answer's calls ran.
       retried(
           "a line that is not UTF-8 in a call's arguments, then in a text's first event", wire,
           MockResponse::event_stream(
               {sse_data(
                    chunk(chat_call("m1", {{"name", "exec_command"}, {"arguments", kCutFirst}}))),
                "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,"
                "\"function\":{\"arguments\":\"" +
                    kCutMiddle + "\"}}]}}]}\n\n",
                sse_data(chunk(
                    {{"tool_calls",
                      Json::array({{{"index", 0}, {"function", {{"arguments", kCutLast}}}}})}})),
                sse_data(usage_chunk("tool_calls")), "data: [DONE]\n\n"}),
           chat_text_losing_its_first_line(), chat_text_losing_its_first_line()),
       retried("a line of the text that is not UTF-8 after text", wire, std::nullopt, std::nullopt,
               [] {
                 auto events = text_losing_its_middle(raw_chat_text);
                 events.push_back(sse_data(usage_chunk("stop")));
                 events.push_back("data: [DONE]\n\n");
                 return MockResponse::event_stream(std::move(events));
               }())});
}

// An Anthropic text delta written as is (the bytes a JSON writer would refuse).
std::string raw_messages_text(const std::string& text) {
  return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
         "\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
         text + "\"}}\n\n";
}

// An Anthropic answer whose first text event is lost to a byte that is not UTF-8.
MockResponse messages_text_losing_its_first_line() {
  return MockResponse::event_stream({m::event(m::message_start(5)), m::event(m::text_start(0)),
                                     raw_messages_text("Fix\xFF"),
                                     m::event(m::text_delta(0, "ed.")), m::event(m::block_stop(0)),
                                     m::event(m::message_delta("end_turn", 9))});
}

TEST(SweCliRetry, AnthropicFailuresAtTheFirstAndLateTurns) {
  const Wire wire = anthropic_wire();
  const MockResponse overloaded =
      with_header(m::error(529, "overloaded_error", "Overloaded"), "Retry-After", "1");
  const MockResponse in_stream = MockResponse::event_stream(
      {m::event(m::message_start(5)),
       m::event(
           Json{{"type", "error"}, {"error", {{"type", "api_error"}, {"message", "Internal"}}}})});
  Row exhausted{"529 five times at the first turn",
                {overloaded, overloaded, overloaded, overloaded, overloaded},
                {1, 2, 3, 4},
                {{1, milliseconds(1000)}, {4, milliseconds(1000)}},
                false,
                ""};
  // The status and the service's own words, not a stream that was never opened.
  exhausted.error_line =
      "agent turn failed: CompletionError: ProviderError: Invalid status code 529 with message: "
      "overloaded_error: Overloaded";
  expect_rows(
      wire.type,
      {// The slow rows first: the runs start in this order.
       retried("stalled head", wire, stalled()), exhausted,
       retried("529 overloaded with Retry-After: 1", wire, overloaded, milliseconds(1000)),
       retried("500 api_error", wire, m::error(500, "api_error", "Internal server error")),
       retried("api_error in the stream", wire, in_stream),
       retried("reset after message_start", wire, reset_after({m::event(m::message_start(5))})),
       retried("empty 200 labelled JSON, unlabelled, labelled HTML", wire,
               empty_200("application/json"), empty_200(""), empty_200("text/html")),
       child_refused("400 whose message holds 429", wire,
                     m::error(400, "invalid_request_error",
                              "prompt is too long: 205429 tokens > 200000 maximum")),
       refused("401", wire, kAnswer, m::error(401, "authentication_error", "invalid x-api-key"),
               kAllRan,
               "agent turn failed: CompletionError: ProviderError: Invalid status code 401 "
               "Unauthorized with message: authentication_error: invalid x-api-key (the requests "
               "went to \"{base_url}\" of the provider row of type `anthropic` in {db}: check "
               "the row's api_key)"),
       // The fix's tool_use finished, but no stop reason said the message stands: nothing ran,
       // and the turn is asked again.
       retried("reset after a finished tool_use, before message_delta", wire,
               reset_after({m::event(m::message_start(5)),
                            m::event(m::tool_use_start(0, "m1", "exec_command")),
                            m::event(m::input_json_delta(0, Json{{"cmd", kFix}}.dump())),
                            m::event(m::block_stop(0))}),
               std::nullopt, std::nullopt),
       retried("a proxy's page in a 200", wire, std::nullopt, std::nullopt, proxy_page_200()),
       // The service's classifiers cut the message: its call never runs, its text is no answer.
       refused(
           "refusal after a tool_use", wire, kFixTurn,
           m::Turn{.tool_uses = {{"r1", "exec_command", kStoppedCall}}, .stop_reason = "refusal"}
               .response(),
           "", stopped_line("refusal")),
       refused("refusal after text", wire, kAnswer,
               m::Turn{.text = "Fixed the sum; now the", .stop_reason = "refusal"}.response(),
               kAllRan, stopped_line("refusal")),
       retried("JSON in a 200 that is no answer: 502 as text, null as a page, {}", wire,
               number_as_text(), null_as_page(), empty_json_object()),
       // A length stop: the call it cut never runs, with its block stopped or not, and the
       // answer ends with its text.
       reworded("max_tokens inside a tool_use, open in the child, stopped at the end", wire,
                {{kChildAnswer, cut_by_max_tokens("**Verdict**: PASS", false)},
                 {kAnswer, cut_by_max_tokens("Fixed.", true)}}),
       // An event that could not be read or decoded lost part of the message: asked again while
       // none of its calls ran, as on the other wires.
       retried("an event cut in its middle before any of the answer", wire,
               MockResponse::event_stream(
                   {m::event(m::message_start(5)),
                    "event: content_block_start\ndata: {\"type\":\"content_block_start\","
                    "\"index\":0,\"content_bl\n\n",
                    m::event(m::text_start(0)), m::event(m::text_delta(0, "never")),
                    m::event(m::message_delta("end_turn", 1))})),
       retried(
           "an input line that is not UTF-8, then a text's first event", wire,
           MockResponse::event_stream(
               {m::event(m::message_start(5)), m::event(m::tool_use_start(0, "m1", "exec_command")),
                m::event(m::input_json_delta(0, kCutFirst)),
                "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
                "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"" +
                    kCutMiddle + "\"}}\n\n",
                m::event(m::input_json_delta(0, kCutLast)), m::event(m::block_stop(0)),
                m::event(m::message_delta("tool_use", 9)), m::event(m::message_stop())}),
           messages_text_losing_its_first_line(), messages_text_losing_its_first_line()),
       retried("a line of the text that is not UTF-8 after text", wire, std::nullopt, std::nullopt,
               [] {
                 std::vector<std::string> events = {m::event(m::message_start(5)),
                                                    m::event(m::text_start(0))};
                 for (auto& e : text_losing_its_middle(raw_messages_text)) events.push_back(e);
                 events.push_back(m::event(m::block_stop(0)));
                 events.push_back(m::event(m::message_delta("end_turn", 9)));
                 return MockResponse::event_stream(std::move(events));
               }())});
}

// A Gemini text chunk written as is (the bytes a JSON writer would refuse).
std::string raw_gemini_text(const std::string& text) {
  return "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"" + text +
         "\"}],\"role\":\"model\"},\"index\":0}]}\r\n\r\n";
}

// A Gemini answer whose first chunk is lost to a byte that is not UTF-8.
MockResponse gemini_text_losing_its_first_line() {
  return MockResponse::event_stream(
      {raw_gemini_text("Fix\xFF"),
       gc::event(gc::chunk({gc::text("ed.")}, "STOP", gc::usage(9, 1, 10)))});
}

TEST(SweCliRetry, GeminiFailuresAtTheFirstAndLateTurns) {
  const Wire wire = gemini_wire();
  const Json exhausted = {
      {"error",
       {{"code", 429},
        {"message", "Resource has been exhausted."},
        {"status", "RESOURCE_EXHAUSTED"},
        {"details", Json::array({{{"@type", "type.googleapis.com/google.rpc.RetryInfo"},
                                  {"retryDelay", "1s"}}})}}}};
  // The service declared the answer failed: its call never runs, and the run ends.
  const MockResponse malformed = gc::stream(
      {gc::chunk({gc::call("exec_command", {{"cmd", kFix}})}, "MALFORMED_FUNCTION_CALL")});
  expect_rows(
      wire.type,
      {retried("503", wire, gc::error(503, "The model is overloaded.", "UNAVAILABLE")),
       retried("500", wire, gc::error(500, "Internal error encountered.", "INTERNAL")),
       retried("429 asking for 1 s", wire, json_error(429, exhausted.dump()), milliseconds(1000)),
       retried("empty event stream", wire, MockResponse::event_stream({})),
       retried("empty 200 labelled HTML, JSON, unlabelled", wire, empty_200("text/html"),
               empty_200("application/json"), empty_200("")),
       refused("a call beside MALFORMED_FUNCTION_CALL", wire, kFixTurn, malformed, "",
               stopped_line("MALFORMED_FUNCTION_CALL")),
       child_refused("400 whose message holds 503", wire,
                     gc::error(400,
                               "The input token count (1503421) exceeds the maximum number of "
                               "tokens allowed (1048576).",
                               "INVALID_ARGUMENT")),
       refused("403", wire, kAnswer, gc::error(403, "Permission denied.", "PERMISSION_DENIED"),
               kAllRan),
       retried("a proxy's page in a 200", wire, std::nullopt, std::nullopt, proxy_page_200()),
       retried("JSON in a 200 that is no answer: 502 as text, null as a page, {}", wire,
               number_as_text(), null_as_page(), empty_json_object()),
       // Calls run only beside STOP (or MAX_TOKENS): any other reason, listed or not, stops the
       // answer, in the call's chunk or the next.
       // A chunk that cannot be read lost part of the answer: asked again while none came.
       retried("a call whose name could not be read", wire,
               MockResponse::event_stream(
                   {"data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":"
                    "7,\"args\":{}}}],\"role\":\"model\"},\"index\":0}]}\r\n\r\n",
                    gc::event(gc::chunk({}, "STOP", gc::usage(10, 1, 11)))}),
               std::nullopt, std::nullopt),
       refused("a call beside UNEXPECTED_TOOL_CALL", wire, kFixTurn,
               gc::stream(
                   {gc::chunk({gc::call("exec_command", kStoppedCall)}, "UNEXPECTED_TOOL_CALL")}),
               "", stopped_line("UNEXPECTED_TOOL_CALL")),
       refused("TOO_MANY_TOOL_CALLS after a call", wire, kFixTurn,
               gc::stream({gc::chunk({gc::call("exec_command", kStoppedCall)}),
                           gc::chunk({}, "TOO_MANY_TOOL_CALLS", gc::usage(10, 1, 11))}),
               "", stopped_line("TOO_MANY_TOOL_CALLS")),
       refused("a call beside a reason newer than the program", wire, kFixTurn,
               gc::stream({gc::chunk({gc::call("exec_command", kStoppedCall)},
                                     "A_REASON_FROM_LATER", gc::usage(10, 1, 11))}),
               "", stopped_line("A_REASON_FROM_LATER")),
       // A line that is not UTF-8 loses its chunk: the call it held never runs, nor the call
       // after it; asked again while none of the answer's calls ran.
       retried("a line that is not UTF-8 in the first of two calls, then in a text's first chunk",
               wire,
               MockResponse::event_stream(
                   {"data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":"
                    "\"exec_command\",\"args\":{\"cmd\":\"echo LOST\xFF >> ../side.log\"}}}],"
                    "\"role\":\"model\"},\"index\":0}]}\r\n\r\n",
                    gc::event(gc::chunk(
                        {gc::call("exec_command", {{"cmd", "echo SECOND-CALL >> ../side.log"}})},
                        "STOP", gc::usage(10, 1, 11)))}),
               gemini_text_losing_its_first_line(), gemini_text_losing_its_first_line()),
       retried("a line of the text that is not UTF-8 after text", wire, std::nullopt, std::nullopt,
               [] {
                 auto events = text_losing_its_middle(raw_gemini_text);
                 events.push_back(gc::event(gc::chunk({}, "STOP", gc::usage(10, 1, 11))));
                 return MockResponse::event_stream(std::move(events));
               }())});
}

// How an answer is cut after part of it came.
enum class Cut { kReset, kStall, kInBand };

// `events` (the start of an answer), then `cut`: the connection reset, silence past the idle
// limit, or `in_band` (the wire's own error event).
MockResponse cut_after(std::vector<std::string> events, Cut cut, const std::string& in_band) {
  if (cut == Cut::kInBand) events.push_back(in_band);
  MockResponse r = MockResponse::event_stream(std::move(events));
  r.reset = cut == Cut::kReset;
  r.hang = cut == Cut::kStall;
  return r;
}

// The start of an answer in text, on each wire.
std::vector<std::string> chat_text_start(const std::string& text) {
  return {sse_data(chunk({{"role", "assistant"}, {"content", text}}))};
}
std::vector<std::string> messages_text_start(const std::string& text) {
  return {m::event(m::message_start(5)), m::event(m::text_start(0)),
          m::event(m::text_delta(0, text))};
}
std::vector<std::string> gemini_text_start(const std::string& text) {
  return {gc::event(gc::chunk({gc::text(text)}))};
}

// For each way to cut: the main agent's first answer cut after text that came before its call,
// the child's and the main agent's last answers cut after part of their text. Nothing of a cut
// answer ran, so each is asked again; the transcript and the final text hold only the answers
// that came whole.
std::vector<Row> cut_after_text_rows(
    const Wire& wire, const std::function<std::vector<std::string>(const std::string&)>& start,
    const std::string& in_band) {
  std::vector<Row> rows;
  for (const auto& [name, cut] : {std::pair{"stall", Cut::kStall}, std::pair{"reset", Cut::kReset},
                                  std::pair{"in-band error", Cut::kInBand}}) {
    rows.push_back(retried(std::string(name) + " after text before a call and part of a final text",
                           wire, cut_after(start("Let me fix calc.py. "), cut, in_band),
                           cut_after(start("**Verdict**: PA"), cut, in_band),
                           cut_after(start("Fixed the su"), cut, in_band)));
  }
  return rows;
}

TEST(SweCliRetry, AChatAnswerCutAfterItsTextIsAskedAgain) {
  const Wire wire = chat_wire();
  const std::string in_band =
      sse_data({{"error", {{"message", "upstream overloaded"}, {"type", "server_error"}}}});
  expect_rows(wire.type, cut_after_text_rows(wire, chat_text_start, in_band));
}

TEST(SweCliRetry, AMessagesAnswerCutAfterItsTextIsAskedAgain) {
  const Wire wire = anthropic_wire();
  expect_rows(
      wire.type,
      cut_after_text_rows(
          wire, messages_text_start,
          m::event(Json{{"type", "error"},
                        {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}})));
}

TEST(SweCliRetry, AGenerateContentAnswerCutAfterItsTextIsAskedAgain) {
  const Wire wire = gemini_wire();
  expect_rows(wire.type, cut_after_text_rows(wire, gemini_text_start,
                                             "data: " +
                                                 Json{{"error",
                                                       {{"code", 503},
                                                        {"message", "The model is overloaded."},
                                                        {"status", "UNAVAILABLE"}}}}
                                                     .dump() +
                                                 "\r\n\r\n"));
}

// A chat text in three chunks with a finish reason on each, as some proxies send every chunk.
std::vector<std::string> chat_text_finishing_every_chunk(const std::string& text) {
  std::vector<std::string> out;
  const std::size_t third = (text.size() + 2) / 3;
  for (std::size_t at = 0; at < text.size(); at += third) {
    out.push_back(sse_data(chunk({{"content", text.substr(at, third)}}, "stop")));
  }
  return out;
}

std::vector<std::string> gemini_text_finishing_every_chunk(const std::string& text) {
  std::vector<std::string> out;
  const std::size_t third = (text.size() + 2) / 3;
  for (std::size_t at = 0; at < text.size(); at += third) {
    out.push_back(gc::event(gc::chunk({gc::text(text.substr(at, third))}, "STOP")));
  }
  return out;
}

// The fix's call `id` in pieces of 9 bytes after its name, a "tool_calls" finish on each, as far
// as `upto` pieces; at `index` in the answer.
std::vector<std::string> chat_call_finishing_every_piece(std::size_t index, const std::string& id,
                                                         std::size_t upto) {
  const std::string text = Json{{"cmd", kFix}}.dump();
  auto fragment = [&](Json function) {
    Json call = {{"index", index}, {"function", std::move(function)}};
    return sse_data(chunk({{"tool_calls", Json::array({call})}}, "tool_calls"));
  };
  std::vector<std::string> out;
  Json first = {{"index", index},
                {"id", id},
                {"type", "function"},
                {"function", {{"name", "exec_command"}, {"arguments", ""}}}};
  out.push_back(sse_data(chunk({{"tool_calls", Json::array({first})}}, "tool_calls")));
  for (std::size_t at = 0; at < text.size() && out.size() <= upto; at += 9) {
    out.push_back(fragment({{"arguments", text.substr(at, 9)}}));
  }
  return out;
}

// An answer that went on after a finish reason, and was then cut (a reset, a close mid-body, an
// in-band error), is no answer: it is asked again, its text dropped and none of its calls run,
// on the chat wire and on Gemini's. A half call never reaches a tool.
TEST(SweCliRetry, AnAnswerCutAfterAFalseFinishIsAskedAgain) {
  const Wire chat = chat_wire();
  const std::string in_band =
      sse_data({{"error", {{"message", "upstream overloaded"}, {"type", "server_error"}}}});
  auto cut_mid_body = [](std::vector<std::string> events) {
    MockResponse r = MockResponse::event_stream(std::move(events));
    r.cut = true;
    return r;
  };
  auto in_band_after = [&](std::vector<std::string> events) {
    events.push_back(in_band);
    return MockResponse::event_stream(std::move(events));
  };
  const auto text = chat_text_finishing_every_chunk;
  // Two calls: a whole read, then the fix cut in its arguments.
  std::vector<std::string> two_calls = {sse_data(
      chunk({{"tool_calls", Json::array({{{"index", 0},
                                          {"id", "r1"},
                                          {"type", "function"},
                                          {"function",
                                           {{"name", "read_file"},
                                            {"arguments", Json{{"path", "calc.py"}}.dump()}}}}})}},
            "tool_calls"))};
  for (auto& e : chat_call_finishing_every_piece(1, "m1", 1)) two_calls.push_back(std::move(e));
  std::vector<Row> chat_rows = {
      retried("stop on every text chunk, then a reset", chat,
              reset_after(text("Let me fix calc.py. ")), reset_after(text("**Verdict**: PA")),
              reset_after(text("Fixed the sum, it ad"))),
      retried("stop on every text chunk, then a close mid-body", chat,
              cut_mid_body(text("Let me fix calc.py. ")), cut_mid_body(text("**Verdict**: PA")),
              cut_mid_body(text("Fixed the sum, it ad"))),
      retried("stop on every text chunk, then an in-band error", chat,
              in_band_after(text("Let me fix calc.py. ")), in_band_after(text("**Verdict**: PA")),
              in_band_after(text("Fixed the sum, it ad"))),
      retried("a finish on every argument piece, reset mid-arguments", chat,
              reset_after(chat_call_finishing_every_piece(0, "m1", 3)), std::nullopt, std::nullopt),
      retried("two calls, the second reset mid-arguments", chat, reset_after(two_calls),
              std::nullopt, std::nullopt),
  };
  expect_rows(chat.type, chat_rows);

  const Wire gemini = gemini_wire();
  const auto gtext = gemini_text_finishing_every_chunk;
  auto gemini_call_after = [](std::vector<std::string> events) {
    events.push_back(gc::event(gc::chunk({gc::call("exec_command", {{"cmd", kFix}})}, "STOP")));
    return events;
  };
  expect_rows(gemini.type, {retried("STOP on every chunk, then a reset", gemini,
                                    reset_after(gtext("Let me fix calc.py. ")),
                                    reset_after(gtext("**Verdict**: PA")),
                                    reset_after(gtext("Fixed the sum, it ad"))),
                            retried("STOP on every chunk, a call after text, then a reset", gemini,
                                    reset_after(gemini_call_after(gtext("Let me fix calc.py. "))),
                                    std::nullopt, std::nullopt)});
}

// A child's late failure is retried at its turn, as the main run's are: its commands run once,
// a rate limit waits what the service asked, and a 400 fails the child at once, whatever its
// message holds. The children run one after the other, so the script's order is theirs.
TEST(SweCliRetry, ASubAgentRetriesItsFailedTurnAndNeverRunsAToolTwice) {
  auto dispatch = [](const std::string& id, const std::string& task) {
    return tool_turn(
        id, "agent",
        {{"dispatches", Json::array({{{"subagent_type", "explore"}, {"task", task}}})}});
  };
  auto command = [](const std::string& id, const std::string& line) {
    return tool_turn(id, "exec_command", {{"cmd", "echo " + line + " >> ../side.log"}});
  };
  const Json too_long = {
      {"error",
       {{"message", "Your messages resulted in 204291 tokens. Please reduce the length."},
        {"type", "invalid_request_error"},
        {"code", "context_length_exceeded"}}}};
  const std::vector<MockResponse> script = {
      dispatch("p1", "child a"),
      command("a1", "a1"),
      command("a2", "a2"),
      with_header(
          json_error(429, R"({"error":{"message":"Rate limit reached","type":"requests"}})"),
          "Retry-After", "1"),
      text_turn({"a done"}),
      dispatch("p2", "child b"),
      command("b1", "b1"),
      command("b2", "b2"),
      json_error(503, R"({"error":{"message":"busy","type":"server_error"}})"),
      text_turn({"b done"}),
      dispatch("p3", "child c"),
      command("c1", "c1"),
      command("c2", "c2"),
      json_error(400, too_long.dump()),
      text_turn({"Fixed."}),
  };
  const TaskRun run = run_task("moonshotai", script);
  const auto& requests = run.requests;
  ASSERT_EQ(requests.size(), script.size()) << run.result.err;
  EXPECT_EQ(run.side_effects, "a1\na2\nb1\nb2\nc1\nc2\n");
  // The failed child requests went again as they were, and only those.
  for (std::size_t k = 1; k < requests.size(); ++k) {
    if (k == 4 || k == 9) {
      EXPECT_EQ(requests[k].body, requests[k - 1].body) << "request " << k;
    } else {
      EXPECT_NE(requests[k].body, requests[k - 1].body) << "request " << k;
    }
  }
  // What the service asked, not a rate limit's four seconds of back-off.
  const auto asked = requests[4].received_at - requests[3].received_at;
  EXPECT_GE(asked, milliseconds(1000));
  EXPECT_LT(asked, milliseconds(4000));
  ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
  const Json expected = {{"instance_id", "r-1"}, {"patch", ""}, {"final_text", "Fixed."}};
  EXPECT_EQ(run.result.out, expected.dump() + "\n");
  // The parent read each child's outcome.
  const std::vector<Json> results = tool_results(Json::parse(requests.back().body));
  ASSERT_EQ(results.size(), 3u);
  std::vector<std::string> outcomes;
  for (const auto& result : results) {
    const Json& child = result.at("results").at(0);
    outcomes.push_back(child.at("status").get<std::string>() + ": " +
                       child.value("result", std::string()) + child.value("error", std::string()));
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{
                          "ok: a done", "ok: b done",
                          "error: CompletionError: ProviderError: Invalid status code 400 Bad "
                          "Request with message: " +
                              too_long.dump()}));
}

// A child's cut answer is asked again as the main agent's are, and said so as theirs are, naming
// the child.
TEST(SweCliRetry, ASubAgentsRetriesAreToldInVerboseLines) {
  const std::vector<MockResponse> script = {
      tool_turn("p1", "agent",
                {{"dispatches",
                  Json::array({{{"subagent_type", "explore"}, {"task", "Look around."}}})}}),
      cut_after(chat_text_start("Looking "), Cut::kReset, ""),
      text_turn({"Nothing to see."}),
      text_turn({"Fixed."}),
  };
  const TaskRun run = run_task("moonshotai", script, false, {{"KORVANE_BENCH_VERBOSE", "1"}});
  ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
  ASSERT_EQ(run.requests.size(), script.size());
  EXPECT_EQ(run.requests[2].body, run.requests[1].body);
  const std::string& err = run.result.err;
  EXPECT_NE(err.find("[korvane-swe] subagent explore: retry 1/4 in "), std::string::npos) << err;
  EXPECT_NE(err.find("\n[korvane-swe] subagent explore: answer dropped: asked again\n"),
            std::string::npos)
      << err;
  // Only the child's request failed.
  EXPECT_EQ(err.find("[korvane-swe] retry "), std::string::npos) << err;
}

}  // namespace
}  // namespace korvane::benchmark::testing
