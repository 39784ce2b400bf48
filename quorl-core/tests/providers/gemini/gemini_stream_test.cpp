/*
 * Runs the Gemini streaming model against a local mock server and checks both directions of the
 * traffic. For answers, a test queues server events, calls stream, drains the items into short
 * strings and compares the whole list, so order and absence count as much as content. For
 * requests, it compares the recorded bytes with literal text or with the body that
 * create_request_body and write_body give for the same request. Failures that arise before posting
 * come back from stream itself, while later ones arrive as an item of the stream. The tests of
 * shared histories keep one server and one model over many turns, because they are about what
 * happens from one request to the next.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "agent/prompt_request/history.hpp"
#include "json/dump.hpp"
#include "mock_generate_content.hpp"
#include "mock_provider.hpp"
#include "neutral_request.hpp"
#include "providers/gemini/client.hpp"
#include "providers/gemini/completion/model.hpp"
#include "providers/gemini/completion/request_body.hpp"
#include "telemetry/trace.hpp"
#include "trace_recorder.hpp"

namespace quorl::providers::gemini::completion {
namespace {

using korvane::test_support::MockProviderServer;
using korvane::test_support::MockResponse;
using korvane::test_support::RecordedRequest;
namespace gc = korvane::test_support::generate_content;
namespace neutral = quorl::completion;
namespace qs = quorl::streaming;

// The default key has a slash so that its encoding can be seen: it must appear as k%2Fey in the
// target of a request. A base URL that is no URL still builds a client here; the refusal comes
// later, from stream.
Client client_for(const std::string& base_url, std::string key = "k/ey") {
  auto client =
      ClientBuilder(NoKeyHeader{}, GeminiExtBuilder{std::move(key)}).base_url(base_url).build();
  // This check does not stop the test, and the next line uses the client regardless, so callers
  // must pass settings that build.
  EXPECT_TRUE(client);
  return *client;
}

// Makes a new client and model on every call. Tests that follow a history over several turns call
// it once and keep the model.
std::shared_ptr<const CompletionModel> model_for(const MockProviderServer& server) {
  return CompletionModel::make(client_for(server.base_url()), "gemini-test");
}

neutral::CompletionRequest request_of(std::string prompt) {
  return korvane::test_support::user_request(std::move(prompt));
}

// Every item in a short text form.
std::vector<std::string> drain(qs::StreamingCompletionResponse& response) {
  std::vector<std::string> out;
  // There are two layers to test: no item at all means the stream is over, while an item may
  // itself hold an error. An error does not end the loop, because the final response still follows
  // it.
  while (auto item = response.next()) {
    if (!*item) {
      out.push_back("error " + item->error().to_string());
      continue;
    }
    const auto& v = (*item)->value;
    if (auto* t = std::get_if<qs::StreamedAssistantContent::Text>(&v)) {
      out.push_back("text " + t->text);
    } else if (auto* r = std::get_if<qs::StreamedAssistantContent::ReasoningDelta>(&v)) {
      out.push_back("reasoning-delta " + r->reasoning);
    } else if (auto* r = std::get_if<qs::StreamedAssistantContent::Reasoning>(&v)) {
      // Looks at the first content block only and expects it to be text; at and get throw on
      // anything else, which fails the test.
      const auto& block =
          std::get<neutral::ReasoningContent::Text>(r->reasoning.content.at(0).value);
      // A dash stands for an absent signature, so it can be told from one that is present but
      // empty.
      out.push_back("reasoning " + block.text + " sig=" + block.signature.value_or("-"));
    } else if (auto* c = std::get_if<qs::StreamedAssistantContent::ToolCall>(&v)) {
      // Shows only the length of the internal call id, not its value, so the expected lists can be
      // fixed text; a call is expected to have one of 21 characters.
      out.push_back("call " + c->tool_call.id + " " + c->tool_call.function.name + " " +
                    json::dump(c->tool_call.function.arguments) +
                    " sig=" + c->tool_call.signature.value_or("-") +
                    " call_id=" + c->tool_call.call_id.value_or("-") +
                    " internal=" + std::to_string(c->internal_call_id.size()));
    } else if (auto* f = std::get_if<qs::StreamedAssistantContent::Final>(&v)) {
      // The usage is read without a check, so a final response must have one even after a failure,
      // where the tests expect 0/0/0.
      auto usage = f->response->token_usage();
      out.push_back("final " + std::to_string(usage->input_tokens) + "/" +
                    std::to_string(usage->output_tokens) + "/" +
                    std::to_string(usage->total_tokens));
    } else {
      // Keeps an unexpected kind of item in the list, so that it breaks the comparison instead of
      // vanishing.
      out.push_back("other");
    }
  }
  return out;
}

// The request as it came over the wire: request line, headers in order, blank line, body.
std::string wire_text(const RecordedRequest& r) {
  std::string out = r.method + " " + r.target + " " + r.version + "\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  return out + "\r\n" + r.body;
}

// One answer with the main shapes in it: a thought without a signature comes out as a delta and a
// signed one as a whole reasoning block, the empty text gives no item, and of the two calls only
// the first is signed. The finish chunk has no parts, and one more text follows it. Its usage of
// 10, 5 and 18 is what the final item shows.
std::vector<gc::Json> answer_chunks() {
  return {
      gc::chunk({gc::thought("Plan"), gc::thought("Signed plan", "sig-t")}),
      gc::chunk({gc::text("Hello"), gc::text("")}),
      gc::chunk({gc::call("read_file", {{"path", "a.py"}}, "sig-1"),
                 gc::call("read_file", {{"path", "b.py"}})}),
      gc::chunk({}, "STOP", gc::usage(10, 5, 18, 3)),
      gc::chunk({gc::text("after the end")}),
  };
}

// What follows a finish reason continues the answer (proxies put one on every chunk); the calls
// come out once it is whole, at the end of the body.
const std::vector<std::string> kAnswerItems = {
    "reasoning-delta Plan",
    "reasoning Signed plan sig=sig-t",
    "text Hello",
    "text after the end",
    "call read_file read_file {\"path\":\"a.py\"} sig=sig-1 call_id=- internal=21",
    "call read_file read_file {\"path\":\"b.py\"} sig=- call_id=- internal=21",
    "final 10/5/18",
};

TEST(GeminiStream, DecodesWholeAndChunkedStreamsAlike) {
  std::string whole;
  for (const auto& c : answer_chunks()) whole += gc::event(c);
  std::vector<std::string> pieces;
  // Piece sizes run 1, 2, 3 up to 7 and start again, so the cuts fall at 1, 3, 6, 10, 15, 21, 28
  // and so on, inside field names, JSON strings and line ends. The position moves on by the old
  // size before the new one is worked out; swapped, the pieces would skip or repeat bytes. The
  // last piece is simply shorter if the text runs out.
  for (std::size_t at = 0, size = 1; at < whole.size(); at += size, size = size % 7 + 1) {
    pieces.push_back(whole.substr(at, size));
  }
  // The three replies carry the same answer and are used up in this order, one by each round of
  // the loop below.
  MockProviderServer server({MockResponse::event_stream({whole}),
                             MockResponse::event_stream(pieces), gc::stream(answer_chunks())});
  for (const char* how : {"whole", "chunked", "one piece per event"}) {
    auto response = model_for(server)->stream(request_of("hi"));
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(drain(*response), kAnswerItems) << how;
  }
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(GeminiStream, ErrorStatusGivesTheErrorThenTheFinalResponse) {
  auto error = gc::error(400, "API key not valid.", "INVALID_ARGUMENT");
  // Copied out before the error reply is moved into the server, since the expected message ends
  // with the body word for word.
  const std::string body = error.body.at(0).data;
  MockProviderServer server({std::move(error)});
  auto response = model_for(server)->stream(request_of("hi"));
  // The stream call succeeds even though the server answers 400: the status is reported as the
  // first item and not as a failed call.
  ASSERT_TRUE(response);
  EXPECT_EQ(drain(*response),
            (std::vector<std::string>{
                "error ProviderError: Invalid status code 400 Bad Request with message: " + body,
                "final 0/0/0"}));
  EXPECT_EQ(server.request_count(), 1u);  // never reconnects
}

// Unreadable texts that carry nothing of the answer (no candidates, not even the start of an
// object) are logged and passed over.
TEST(GeminiStream, UnreadableChunksCarryingNoAnswerArePassedOverAndLogged) {
  // Must exist before the stream is opened, or the first expected event, the opened connection,
  // would be missed.
  korvane::testing::TraceRecorder recorder;
  // Of the first three texts, two are logged as unreadable. The empty candidate list, the
  // candidate with only an index, the inline data beside the text and the finish reason without
  // content give one message each, in that order. The last chunk gives none, which makes six
  // messages after the one for the connection.
  MockProviderServer server({MockResponse::event_stream({
      "data: ping\n\n",
      "data:   \n\n",
      "data: {\"usageMetadata\":{\"totalTokenCount\":1}}\n\n",
      "data: {\"candidates\":[]}\n\n",
      "data: {\"candidates\":[{\"index\":0}]}\n\n",
      "data: "
      "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"ok\"},{\"inlineData\":{\"mimeType\":"
      "\"a\",\"data\":\"b\"}}]}}]}\n\n",
      // A finish reason without content; the answer goes on after it.
      "data: "
      "{\"candidates\":[{\"finishReason\":\"STOP\"}],\"usageMetadata\":{\"totalTokenCount\":1}}"
      "\n\n",
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\" again\"}]}}]}\n\n",
  })});
  auto response = model_for(server)->stream(request_of("hi"));
  ASSERT_TRUE(response);
  // The second text shows two blanks: one belongs to the short form and one to the chunk, whose
  // leading blank must survive.
  EXPECT_EQ(drain(*response), (std::vector<std::string>{"text ok", "text  again", "final 0/0/1"}));

  std::vector<std::string> events;
  // Keeps only the decoder's own target, since the recorder also receives events from elsewhere,
  // such as the copy of the request.
  for (const auto& e : recorder.events()) {
    if (e.target == "quorl::providers::gemini::streaming") events.push_back(e.message);
  }
  EXPECT_EQ(
      events,
      (std::vector<std::string>{
          "SSE connection opened", "Failed to parse SSE message", "Failed to parse SSE message",
          "There is no content candidate", "Streaming candidate missing content",
          "Unsupported response type with streaming", "Streaming candidate missing content"}));
}

// An answer the service failed or cut is an error naming why, after whatever came before it; a
// finish reason the decoder does not know ends the answer with its chunk's parts.
TEST(GeminiStream, AFailedOrCutAnswerIsAnError) {
  // A readable chunk to put before the failure, which shows that text already received still goes
  // out.
  const std::string text = gc::event(gc::chunk({gc::text("Hal")}));
  // Frames hand-written JSON as an event, for chunks the mock's builders are not meant to produce.
  // Its lines end in CR LF, while the test above ends them with LF alone; both must be understood.
  auto raw = [](const char* json) { return std::string("data: ") + json + "\r\n\r\n"; };
  // The events are raw stream texts, sent as they are, and the items are the complete list drain
  // must give for them.
  struct Case {
    std::string name;
    std::vector<std::string> events;
    std::vector<std::string> items;
  };
  // A failure ends the answer at once: the chunks after it, such as the one with "never", give no
  // items. Its final response has zero usage, even where counts came first, as in the body without
  // a finish reason that had sent 3, 2 and 5. Calls are held back until the answer is known to be
  // whole, so a body that ends after a call gives no call item. An absent argument list becomes
  // {}. The column in the unreadable chunk, 32, is that of the digit 7.
  const std::vector<Case> cases = {
      {"error object in the stream",
       {text,
        raw(R"({"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}})"),
        gc::event(gc::chunk({gc::text("never")}, "STOP"))},
       {"text Hal", "error ProviderError: 503 UNAVAILABLE: The model is overloaded.",
        "final 0/0/0"}},
      // A chunk that may have carried part of the answer and cannot be read: the answer lost
      // it.
      {"an unreadable chunk after text",
       {text, raw(R"({"candidates":[{"finishReason":7}]})"),
        gc::event(gc::chunk({gc::text("la")}, "STOP", gc::usage(3, 2, 5)))},
       {"text Hal",
        "error ProviderError: stream chunk could not be read: invalid type: integer `7`, "
        "expected string or map at line 1 column 32",
        "final 0/0/0"}},
      // A line that is not UTF-8 loses its chunk: no call of the answer runs, and its text
      // never comes with a hole.
      {"a line that is not UTF-8 in the first of two calls",
       {raw("{\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"exec\","
            "\"args\":{\"cmd\":\"echo LOST\xFF\"}}}],\"role\":\"model\"}}]}"),
        gc::event(gc::chunk({gc::call("exec", {{"cmd", "echo SECOND"}})}, "STOP"))},
       {"error ProviderError: stream chunk could not be read: invalid utf-8 sequence in event "
        "stream line",
        "final 0/0/0"}},
      {"a line of text that is not UTF-8",
       {text, raw("{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"f \xFF\"}]}}]}"),
        gc::event(gc::chunk({gc::text("!")}, "STOP"))},
       {"text Hal",
        "error ProviderError: stream chunk could not be read: invalid utf-8 sequence in event "
        "stream line",
        "final 0/0/0"}},
      {"body ending without a finish reason",
       {text, gc::event(gc::chunk({gc::text("la")}, std::nullopt, gc::usage(3, 2, 5)))},
       {"text Hal", "text la", "error ProviderError: stream ended before the answer finished",
        "final 0/0/0"}},
      {"empty body",
       {},
       {"error ProviderError: stream ended before the answer finished", "final 0/0/0"}},
      // A call runs only once the answer is whole.
      {"body ending after a call",
       {gc::event(gc::chunk({gc::call("list", {{"d", 1}})}))},
       {"error ProviderError: stream ended before the answer finished", "final 0/0/0"}},
      {"blocked prompt",
       {raw(R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"},)"
            R"("usageMetadata":{"promptTokenCount":7,"totalTokenCount":7}})")},
       {"error ProviderError: prompt blocked: PROHIBITED_CONTENT", "final 0/0/0"}},
      {"blocked prompt with a message",
       {raw(R"({"candidates":[],"promptFeedback":{"blockReason":"OTHER",)"
            R"("blockReasonMessage":"not allowed"}})")},
       {"error ProviderError: prompt blocked: OTHER: not allowed", "final 0/0/0"}},
      {"safety stop without content",
       {raw(R"({"candidates":[{"finishReason":"SAFETY","index":0}]})")},
       {"error ProviderError: answer stopped: SAFETY", "final 0/0/0"}},
      {"recitation after text, empty parts",
       {text, raw(R"({"candidates":[{"content":{"parts":[]},"finishReason":"RECITATION"}]})")},
       {"text Hal", "error ProviderError: answer stopped: RECITATION", "final 0/0/0"}},
      {"prohibited content",
       {raw(R"({"candidates":[{"content":{"parts":[],"role":"model"},)"
            R"("finishReason":"PROHIBITED_CONTENT"}]})")},
       {"error ProviderError: answer stopped: PROHIBITED_CONTENT", "final 0/0/0"}},
      {"malformed call with its message",
       {raw(R"({"candidates":[{"finishReason":"MALFORMED_FUNCTION_CALL",)"
            R"("finishMessage":"Malformed function call: print(x"}]})")},
       {"error ProviderError: answer stopped: MALFORMED_FUNCTION_CALL: Malformed function call: "
        "print(x",
        "final 0/0/0"}},
      // A reason outside the list ends an answer in text as usual, but allows no call.
      {"unlisted reason after text",
       {raw(R"({"candidates":[{"content":{"parts":[{"text":"kept"}]},"finishReason":"NEW_REASON"}],)"
            R"("usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2,"totalTokenCount":6}})"),
        gc::event(gc::chunk({gc::text(" on")}, "STOP"))},
       {"text kept", "text  on", "final 4/2/6"}},
      {"unlisted reason beside a call",
       {raw(R"({"candidates":[{"content":{"parts":[{"text":"kept"},)"
            R"({"functionCall":{"name":"list","args":{"d":1}}}]},"finishReason":"IMAGE_SAFETY"}],)"
            R"("usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2,"totalTokenCount":6}})"),
        gc::event(gc::chunk({gc::text("unread")}, "STOP"))},
       {"text kept", "error ProviderError: answer stopped: IMAGE_SAFETY", "final 0/0/0"}},
      {"call with an id and no arguments",
       {raw(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"list","id":"fc-7"}}]},)"
            R"("finishReason":"STOP"}]})")},
       {"call list list {} sig=- call_id=fc-7 internal=21", "final 0/0/0"}},
      {"length stop keeps the text",
       {text, gc::event(gc::chunk({}, "MAX_TOKENS", gc::usage(3, 2, 5)))},
       {"text Hal", "final 3/2/5"}},
  };
  // Each case gets a server of its own, so the count of one below speaks for that case alone.
  for (const auto& c : cases) {
    MockProviderServer server({MockResponse::event_stream(c.events)});
    auto response = model_for(server)->stream(request_of("hi"));
    ASSERT_TRUE(response);
    EXPECT_EQ(drain(*response), c.items) << c.name;
    // Holds for the cut and empty bodies as well: a broken answer is not asked for again.
    EXPECT_EQ(server.request_count(), 1u) << c.name;
  }
}

// A proxy may put "STOP" on every chunk: the answer is whole at the end of its body (or once its
// quiet window closes), and what comes before that continues it, calls included. A reset after
// it went on cuts it: none of its calls comes out. A reset after a finish that nothing followed
// leaves the answer whole.
TEST(GeminiStream, AFinishOnEveryChunkIsNoEnd) {
  // Holds chunks and not raw texts, because here the frames are ordinary and only the finish
  // reasons and the end of the connection matter.
  struct Case {
    std::string name;
    std::vector<gc::Json> chunks;
    bool reset;
    std::vector<std::string> items;
  };
  // The two reset cases differ in what came after the first STOP. With "Alpha " a call follows the
  // finish, so the answer had gone on and the reset cuts it: the text is already out, the call is
  // withheld and the usage is zero. With the single chunk nothing followed the finish, so the call
  // comes out and the usage 3/2/5 is kept as if the body had ended normally.
  const std::vector<Case> cases = {
      {"text",
       {gc::chunk({gc::text("Alpha ")}, "STOP"), gc::chunk({gc::text("beta ")}, "STOP"),
        gc::chunk({gc::text("gamma.")}, "STOP", gc::usage(3, 2, 5))},
       false,
       {"text Alpha ", "text beta ", "text gamma.", "final 3/2/5"}},
      {"text, then a call",
       {gc::chunk({gc::text("Running it.")}, "STOP"),
        gc::chunk({gc::call("list", {{"d", 1}})}, "STOP", gc::usage(3, 2, 5))},
       false,
       {"text Running it.", "call list list {\"d\":1} sig=- call_id=- internal=21", "final 3/2/5"}},
      {"text that went on, then a reset",
       {gc::chunk({gc::text("Alpha ")}, "STOP"), gc::chunk({gc::call("list", {{"d", 1}})}, "STOP")},
       true,
       {"text Alpha ",
        "error ProviderError: Http client error: Recv failure: Connection reset by "
        "peer",
        "final 0/0/0"}},
      {"a whole answer, then a reset",
       {gc::chunk({gc::call("list", {{"d", 1}})}, "STOP", gc::usage(3, 2, 5))},
       true,
       {"call list list {\"d\":1} sig=- call_id=- internal=21", "final 3/2/5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockResponse response = gc::stream(c.chunks);
    // Set before the reply is handed to the server, which is built from it on the next line.
    response.reset = c.reset;
    MockProviderServer server({response});
    auto stream = model_for(server)->stream(request_of("hi"));
    ASSERT_TRUE(stream);
    EXPECT_EQ(drain(*stream), c.items);
  }
}

// What the answer does not need never fails it: usage metadata without its total or with odd
// counts, a safety rating of a category newer than the program, citations and log-probabilities
// of any shape.
TEST(GeminiStream, WhatTheAnswerDoesNotNeedNeverFailsIt) {
  // Takes a string and not a literal, since the cases below join their JSON from pieces.
  auto raw = [](const std::string& json) { return "data: " + json + "\r\n\r\n"; };
  const std::string text = gc::event(gc::chunk({gc::text("Hal")}));
  // Left open on purpose: the candidate, the list and the outer object are not closed yet. A case
  // can so add keys to the candidate, as the safety ratings do, or close it with }] and add usage
  // beside the list.
  const std::string stop = R"({"candidates":[{"content":{"parts":[{"text":"lo"}],"role":"model"},)"
                           R"("finishReason":"STOP")";
  struct Case {
    std::string name;
    std::vector<std::string> events;
    std::vector<std::string> items;
  };
  // In every case both halves of the text must come out and no error. Without a total, the counts
  // are added up, thoughts included: 4 + 2 + 1 = 7. A count in quotes or too large, such as
  // 9999999999, reads as 0, while a good total beside it stays 6 and is not worked out again.
  // Usage that is no object counts as none.
  const std::vector<Case> cases = {
      {"usage without its total",
       {text, raw(stop + R"(}],"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2,)"
                         R"("thoughtsTokenCount":1}})")},
       {"text Hal", "text lo", "final 4/2/7"}},
      {"usage with a count out of range and one in quotes",
       {text, raw(stop + R"(}],"usageMetadata":{"promptTokenCount":"4",)"
                         R"("candidatesTokenCount":9999999999,"totalTokenCount":6}})")},
       {"text Hal", "text lo", "final 0/0/6"}},
      {"usage that is no object",
       {text, raw(stop + R"(}],"usageMetadata":"n/a"})")},
       {"text Hal", "text lo", "final 0/0/0"}},
      {"a safety rating of a newer category",
       {raw(R"({"candidates":[{"content":{"parts":[{"text":"Hal"}],"role":"model"},)"
            R"("safetyRatings":[{"category":"HARM_CATEGORY_IMAGE_HATE","probability":"NEGLIGIBLE"}]}]})"),
        raw(stop +
            R"(,"safetyRatings":[{"category":"HARM_CATEGORY_HATE_SPEECH"}]}],)"
            R"("usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2,"totalTokenCount":6}})")},
       {"text Hal", "text lo", "final 4/2/6"}},
      {"citations, log-probabilities, count and index of any shape",
       {raw(R"({"candidates":[{"content":{"parts":[{"text":"Hal"}],"role":"model"},)"
            R"("citationMetadata":{},"logprobsResult":[],"tokenCount":1.5,"avgLogprobs":"x",)"
            R"("index":-9999999999,"finishMessage":7}]})"),
        raw(stop + "}]}")},
       {"text Hal", "text lo", "final 0/0/0"}},
  };
  for (const auto& c : cases) {
    MockProviderServer server({MockResponse::event_stream(c.events)});
    auto response = model_for(server)->stream(request_of("hi"));
    ASSERT_TRUE(response);
    EXPECT_EQ(drain(*response), c.items) << c.name;
  }
}

// A failure reason ends the answer as an error also when its own chunk brought content: the
// text goes out first, and is no answer; the calls of the failed answer never go out, so none
// of them runs. Beside calls, every reason but STOP and MAX_TOKENS is one, listed or not.
TEST(GeminiStream, AFailureReasonBesideContentIsAnError) {
  // The last two names also occur, or have their like, among the unlisted reasons of the earlier
  // test. There an unlisted reason after plain text let the answer end well; here calls are
  // waiting, so it must fail like the listed ones.
  for (const char* reason : {"SAFETY", "RECITATION", "PROHIBITED_CONTENT", "BLOCKLIST", "SPII",
                             "MALFORMED_FUNCTION_CALL", "OTHER", "UNEXPECTED_TOOL_CALL",
                             "TOO_MANY_TOOL_CALLS", "IMAGE_SAFETY", "A_REASON_FROM_LATER"}) {
    SCOPED_TRACE(reason);
    // One call comes in a chunk before the reason and one in the same chunk, so both ways of
    // holding a call are covered. The text between them still goes out, and the usage 3, 2, 5 sent
    // with the reason is not reported.
    MockProviderServer server({MockResponse::event_stream(
        {gc::event(gc::chunk({gc::call("list", {{"d", 1}})})),
         gc::event(gc::chunk({gc::text("Half"), gc::call("list", {{"d", 2}})}, reason,
                             gc::usage(3, 2, 5))),
         gc::event(gc::chunk({gc::text("never")}, "STOP"))})});
    auto response = model_for(server)->stream(request_of("hi"));
    ASSERT_TRUE(response);
    EXPECT_EQ(drain(*response),
              (std::vector<std::string>{
                  "text Half", std::string("error ProviderError: answer stopped: ") + reason,
                  "final 0/0/0"}));
  }
}

TEST(GeminiStream, SpanCarriesModelAndUsage) {
  korvane::testing::TraceRecorder recorder;
  // The lambda is called on the spot to add a cached count, which gc::usage is not given here,
  // before the chunk is built.
  MockProviderServer server({gc::stream({gc::chunk({gc::text("x")}, "MAX_TOKENS", [] {
    auto u = gc::usage(10, 5, 22, 3);
    u["cachedContentTokenCount"] = 4;
    return u;
  }())})});
  auto r = request_of("hi");
  // Must win over the model's own name, gemini-test, both in the span and in the request target.
  r.model_override = "gemini-override";
  auto response = model_for(server)->stream(std::move(r));
  ASSERT_TRUE(response);
  EXPECT_EQ(drain(*response), (std::vector<std::string>{"text x", "final 10/5/22"}));
  // Looked up after the drain, because the token counts arrive only with the answer's last chunk.
  auto spans = recorder.spans_named("chat_streaming");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].target, "quorl::completions");
  EXPECT_EQ(spans[0].text("gen_ai.provider.name"), "gcp.gemini");
  EXPECT_EQ(spans[0].text("gen_ai.request.model"), "gemini-override");
  EXPECT_EQ(spans[0].text("gen_ai.usage.input_tokens"), "10");
  // The span reports more output than the final item, which says 5: here 12 is the total of 22
  // less the input of 10.
  EXPECT_EQ(spans[0].text("gen_ai.usage.output_tokens"), "12");
  EXPECT_EQ(server.requests().at(0).target,
            "/v1beta/models/gemini-override:streamGenerateContent?alt=sse&key=k%2Fey");
  // The trace copy of the body is the indented form of what was sent.
  std::string traced;
  // Keeps the last message of this target if there are several.
  for (const auto& e : recorder.events()) {
    if (e.target == "quorl::streaming") traced = e.message;
  }
  const std::string prefix = "Gemini streaming completion request: ";
  ASSERT_TRUE(traced.starts_with(prefix)) << traced;
  EXPECT_NE(traced.find("\n  \"contents\": ["), std::string::npos);
  // The ordered type is needed: dumping a plain nlohmann::json would sort the keys, and the result
  // could not equal the bytes sent.
  EXPECT_EQ(nlohmann::ordered_json::parse(traced.substr(prefix.size())).dump(),
            server.requests().at(0).body);
  // Goes through the events of all targets, messages and string fields alike, since the key is
  // part of the request URL and could reach a log with it. It looks for the encoded form, which is
  // how the URL spells it.
  for (const auto& e : recorder.events()) {
    EXPECT_EQ(e.message.find("k%2Fey"), std::string::npos) << e.message;
    for (const auto& f : e.fields) {
      if (auto* s = std::get_if<std::string>(&f.value)) {
        EXPECT_EQ(s->find("k%2Fey"), std::string::npos) << f.name;
      }
    }
  }
}

TEST(GeminiStream, SendsExactRequestBytes) {
  // One reply for each of the two requests below, used in order.
  MockProviderServer server({gc::stream({gc::chunk({gc::text("a")}, "STOP")}),
                             gc::stream({gc::chunk({gc::text("b")}, "STOP")})});
  // The port differs from run to run, so the expected Host line is put together from the server.
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // Draining inside map finishes the first exchange before the second starts, so the recorded
  // order is fixed; a refused request would leave map's result without a value and fail the check.
  ASSERT_TRUE(model_for(server)->stream(request_of("hi")).map([](auto r) { return drain(r); }));

  auto tools = request_of("fix it");
  // Replaces the history made from the prompt, so "fix it" has to be given again. The system
  // message must leave the contents and appear as the system instruction.
  tools.chat_history = *neutral::OneOrMany<neutral::Message>::many({
      neutral::Message::system("You are careful."),
      neutral::Message::user("fix it"),
  });
  tools.tools = {
      {"read_file", "Read a file",
       json::Value::parse(
           R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})")}};
  tools.max_tokens = 16384;
  ASSERT_TRUE(model_for(server)->stream(std::move(tools)).map([](auto r) { return drain(r); }));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Settings that are not given are written as null, except tools, whose key is missing
  // altogether.
  const std::string minimal_body =
      R"({"contents":[{"parts":[{"thought":false,"text":"hi"}],"role":"user"}],)"
      R"("toolConfig":null,"generationConfig":null,"safetySettings":null,"systemInstruction":null})";
  // The comparison covers the whole request head, so the order and the letter case of the header
  // names matter, as does a header added or lost.
  EXPECT_EQ(wire_text(requests[0]),
            "POST /v1beta/models/gemini-test:streamGenerateContent?alt=sse&key=k%2Fey HTTP/1.1\r\n"
            "Host: " +
                host +
                "\r\n"
                "content-type: application/json\r\n"
                "accept: text/event-stream\r\n"
                "Content-Length: " +
                std::to_string(minimal_body.size()) +
                "\r\n"
                "\r\n" +
                minimal_body);
  // With tools given, their key stands between contents and toolConfig. The token limit is the
  // only generation setting written, and the system instruction has the role "model".
  const std::string tool_body =
      R"({"contents":[{"parts":[{"thought":false,"text":"fix it"}],"role":"user"}],)"
      R"("tools":[{"functionDeclarations":[{"name":"read_file","description":"Read a file",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}],)"
      R"("codeExecution":null}],"toolConfig":null,"generationConfig":{"maxOutputTokens":16384},)"
      R"("safetySettings":null,"systemInstruction":{"parts":[{"thought":false,"text":"You are careful."}],"role":"model"}})";
  EXPECT_EQ(wire_text(requests[1]),
            "POST /v1beta/models/gemini-test:streamGenerateContent?alt=sse&key=k%2Fey HTTP/1.1\r\n"
            "Host: " +
                host +
                "\r\n"
                "content-type: application/json\r\n"
                "accept: text/event-stream\r\n"
                "Content-Length: " +
                std::to_string(tool_body.size()) +
                "\r\n"
                "\r\n" +
                tool_body);
}

// The body as the whole request writes it, or the error's text.
std::string whole_body(neutral::CompletionRequest request) {
  // Two steps can fail and both give text: building the body, for a message or setting it refuses,
  // and writing it.
  auto body = create_request_body(std::move(request));
  if (!body) return body.error().to_string();
  auto text = write_body(*body, json::TextWriter::Style::Compact);
  // Wrapped as a completion error so that the text has the same form as the one stream returns for
  // the same failure.
  if (!text) return neutral::CompletionError(text.error()).to_string();
  return *text;
}

// What the stream call gave: the posted body, or the error's text when nothing was posted.
std::string posted(const CompletionModel& model, MockProviderServer& server,
                   neutral::CompletionRequest request) {
  // Remembered so that the last line can tell a new request from one left by an earlier turn.
  const std::size_t before = server.request_count();
  auto response = model.stream(std::move(request));
  // The reply is queued only after the call was accepted. Queued earlier, it would be left over
  // when the request is refused and would answer some later request.
  if (!response) return response.error().to_string();
  server.push(gc::stream({gc::chunk({gc::text("ok")}, "STOP")}));
  // The items do not matter here, but the exchange must be complete before the recorded requests
  // are read.
  drain(*response);
  // Exactly one more request is wanted. Without this check a call that posted nothing would return
  // the body of an earlier turn.
  if (server.request_count() != before + 1) return "no request";
  return server.requests().back().body;
}

// An assistant turn with reasoning, text and a signed call. The arguments contain quotes and a
// line break, so they are escaped once in the JSON and would differ if written by another route.
// The id goes into the reasoning and the signature, which keeps the turns distinct.
neutral::Message tool_call_turn(const std::string& id) {
  neutral::ToolCall call{id,
                         std::nullopt,
                         {"exec_command", json::Value{{"cmd", "echo \"hi\"\n"}}},
                         "sig-" + id,
                         std::nullopt};
  return neutral::Message{neutral::Message::Assistant{
      std::nullopt, *neutral::OneOrMany<neutral::AssistantContent>::many(
                        {{neutral::Reasoning::new_("think " + id)},
                         neutral::AssistantContent::text("let me run it"),
                         {std::move(call)}})}};
}

// Three results in one user message, two with the given id and one with a "b" added. Their texts
// are a plain line, text that is itself a JSON object, and a text that is not valid UTF-8: the
// byte C3 begins a two-byte character, but a blank follows it. Both ways of writing must treat
// these alike.
neutral::Message tool_results_turn(const std::string& id) {
  auto result = [](std::string call, std::string text) {
    return neutral::UserContent{neutral::ToolResult{
        std::move(call), std::nullopt,
        neutral::OneOrMany<neutral::ToolResultContent>::one({neutral::Text{std::move(text)}})}};
  };
  return neutral::Message{neutral::Message::User{*neutral::OneOrMany<neutral::UserContent>::many(
      {result(id, "hi\n"), result(id, R"({"ok":true})"), result(id + "b", "caf\xC3 \"x\"\t")})}};
}

// Requests whose history is a span of a conversation log post, turn after turn, the bytes of
// the whole request written afresh: when the span grows, when another conversation comes in
// between, when the same or an earlier point is sent again, with System texts among the shared
// messages and the request's own (they go to the system instruction, in order).
TEST(GeminiStream, ASharedHistoryPostsTheBodyOfTheWholeRequest) {
  // The flags choose what a request carries besides its history; one that is left out is off.
  struct Case {
    const char* name;
    bool documents = false;
    bool preamble = false;
    bool settings = false;
    // A preamble, tools and own System texts that change between turns.
    bool changing = false;
  };
  const std::vector<Case> cases{
      {"plain"},
      {"documents and a preamble", true, true},
      {"tools, schema and extra keys", false, false, true},
      {"preamble, tools and own System texts changing", false, false, false, true},
      {"changing, with extra tools and settings", false, false, true, true},
  };
  // Covers staying the same, changing, being absent, being empty and coming back. Six entries
  // against five toolsets, each picked by the turn's number, keep the pairs shifting: turn 5 takes
  // the last preamble with the first toolset.
  const std::vector<std::optional<std::string>> preambles{
      "Be careful.", "Be careful.", "Review \"this\".\n", std::nullopt, "", "Be careful."};
  const json::Value schema =
      json::Value::parse(R"({"type":"object","properties":{"cmd":{"type":"string"}}})");
  // From one turn to the next the tools stay, change only in their schema, vanish, and return with
  // a second tool, each of which must show in the posted body.
  const std::vector<std::vector<neutral::ToolDefinition>> toolsets{
      {{"exec_command", "runs", schema}},
      {{"exec_command", "runs", schema}},
      {{"exec_command", "runs", json::Value::parse(R"({"type":"object"})")}},
      {},
      {{"exec_command", "runs", schema}, {"list", "lists", json::Value::parse("{}")}}};
  // Eight messages, with a System text at index 3 and an empty one at index 5. Prefixes of this
  // log are the shared history, so the steps below can include or leave out these texts by their
  // length.
  neutral::MessageLog first;
  for (auto& message : std::vector<neutral::Message>{
           neutral::Message::user("fix it"), tool_call_turn("1"), tool_results_turn("1"),
           neutral::Message::system("be brief"), neutral::Message::assistant("Looking \"here\"\n"),
           neutral::Message::system(""), tool_call_turn("2"), tool_results_turn("2")}) {
    first.push_back(std::move(message));
  }
  // A different conversation with its own System text, so that anything carried over from the
  // first log would show.
  neutral::MessageLog second;
  second.push_back(neutral::Message::user("another task"));
  second.push_back(neutral::Message::system("second's rule"));
  second.push_back(tool_call_turn("9"));
  // Names a log and how many of its messages the turn shares. The log must outlive the step, which
  // only points to it.
  struct Step {
    neutral::MessageLog* log;
    std::size_t size;
  };
  // The first log grows from 0 to 1 to 3, gives way to the second, and goes on to 4, which takes
  // in its first System text, and to 8. The 8 is then repeated, followed by the shorter 2 and 7; 7
  // ends on a call whose results are left out. The second log comes back last, shorter than
  // before.
  const std::vector<Step> steps{{&first, 0}, {&first, 1}, {&first, 3}, {&second, 3}, {&first, 4},
                                {&first, 8}, {&first, 8}, {&first, 2}, {&first, 7},  {&second, 1}};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server and one model for all the steps of a case, so that each turn is posted by a model
    // that has already posted the earlier ones.
    MockProviderServer server;
    const auto model = model_for(server);
    for (std::size_t k = 0; k < steps.size(); ++k) {
      SCOPED_TRACE(k);
      auto request = request_of("unused");
      // No two user messages meet, so the shared history's elements are written as they are.
      std::vector<neutral::Message> head{neutral::Message::system("You are a coder."),
                                         neutral::Message::user("go"),
                                         neutral::Message::assistant("ok")};
      // On turns 2, 5 and 8 the request's leading System text is gone, so the system instruction
      // changes while the shared messages may not.
      if (c.changing && k % 3 == 2) head.erase(head.begin());
      // Three stretches in order: the request's own head, the shared span and its own tail. The
      // turn number in the last message makes each body different, so one from an earlier turn
      // cannot pass for this one.
      request.chat_history = neutral::MessageList(
          std::move(head), steps[k].log->prefix(steps[k].size),
          {neutral::Message::system("last rule"), neutral::Message::assistant("noted"),
           neutral::Message::user("turn " + std::to_string(k))});
      if (c.documents) request.documents.push_back({"doc", "some \"notes\"", {}});
      if (c.preamble) request.preamble = "P";
      if (c.settings) {
        request.tools.push_back(
            {"exec_command", "runs", json::Value::parse(R"({"type":"object","properties":{}})")});
        request.output_schema = json::Value::parse(R"({"title":"Out","type":"object"})");
        // The extra keys include tools, contents and generationConfig, names the body writes
        // itself, so the comparison also covers how the two are brought together.
        request.additional_params = json::Value::parse(
            R"({"tools":[{"k":1}],"contents":"again","generationConfig":{"topK":3},"x":[1]})");
        request.temperature = 0.5;
        request.tool_choice = neutral::ToolChoice{neutral::ToolChoice::Required{}};
      }
      // Comes after the settings on purpose: where both flags are set, it replaces the tool added
      // above, and on turn 3 only the tools among the extra keys remain.
      if (c.changing) {
        request.preamble = preambles[k % preambles.size()];
        request.tools = toolsets[k % toolsets.size()];
      }
      // Works on a copy, since the request itself is given away to the post on the next line.
      const std::string expected = whole_body(request);
      EXPECT_EQ(posted(*model, server, std::move(request)), expected);
    }
  }
}

// A turn with two parallel calls: the prompt loop stores each result as a user message of its
// own, and the next requests, posted turn after turn over the shared history, carry both
// results in the one content after the calls, each with its call's id.
TEST(GeminiStream, ParallelCallResultsShareOneContentTurnAfterTurn) {
  using korvane::test_support::assistant_turn;
  using quorl::agent::prompt_request::tool_result_to_user_message;
  // Indexes matter below: 1 holds both calls, 2 and 3 their results, and 4 the answer to them.
  const std::vector<neutral::Message> messages{
      neutral::Message::user("fix it"),
      assistant_turn("", {{"read_file", "fc-1", "read_file", json::Value{{"path", "a"}}},
                          {"read_file", "fc-2", "read_file", json::Value{{"path", "b"}}}}),
      tool_result_to_user_message("read_file", "fc-1", "A"),
      tool_result_to_user_message("read_file", "fc-2", "B"),
      neutral::Message::assistant("Both read."),
      neutral::Message::user("Now fix.")};
  neutral::MessageLog log;
  for (const auto& m : messages) log.push_back(m);
  // The single content that messages 2 and 3 must become together, in the order of the calls.
  const auto answers = nlohmann::ordered_json::parse(R"({"parts":[
      {"thought":false,"functionResponse":{"name":"read_file","response":{"result":"A"},"id":"fc-1"}},
      {"thought":false,"functionResponse":{"name":"read_file","response":{"result":"B"},"id":"fc-2"}}],
      "role":"user"})");
  MockProviderServer server;
  const auto model = model_for(server);
  // As the loop asks: the log up to the last message shared, the last one the request's own.
  for (std::size_t last : {0u, 1u, 2u, 3u, 4u, 5u, 3u, 5u}) {
    SCOPED_TRACE(last);
    auto request = request_of("unused");
    // At 3 the log gives the user message, the calls and the first result, while the second result
    // is the request's own. The two results must then be joined across the border between shared
    // and own messages. At 4 and 5 both lie in the shared part. The jump back to 3 checks that the
    // border can move to an earlier place again.
    request.chat_history = neutral::MessageList({}, log.prefix(last), {messages[last]});
    const std::string expected = whole_body(request);
    const std::string body = posted(*model, server, std::move(request));
    EXPECT_EQ(body, expected);
    // Before index 3 the second result is not in the request yet, so only the comparison with the
    // whole body applies.
    if (last < 3) continue;
    const auto contents = nlohmann::ordered_json::parse(body).at("contents");
    ASSERT_GE(contents.size(), 3u) << body;
    EXPECT_EQ(contents[1].at("parts").size(), 2u) << body;
    EXPECT_EQ(contents[1].at("parts")[1].at("functionCall").at("id"), "fc-2") << body;
    EXPECT_EQ(contents[2], answers) << body;
  }
}

// A request that cannot be written fails with the error the whole request gives, whichever
// message or setting fails first, and the messages before the failing one are still sent as
// they were.
TEST(GeminiStream, AFailingSharedHistoryFailsAsTheWholeRequestDoes) {
  // A video message with free parameters; whether it can be written depends on what is passed in.
  auto video = [](json::Value params) {
    return neutral::Message{
        neutral::Message::User{neutral::OneOrMany<neutral::UserContent>::one(neutral::UserContent{
            neutral::Video{neutral::DocumentSourceKind::url("https://www.youtube.com/watch?v=1"),
                           std::nullopt, std::move(params)}})}};
  };
  // An image type that is refused as a message, to be set against the video that fails only when
  // written.
  const neutral::Message svg{
      neutral::Message::User{neutral::OneOrMany<neutral::UserContent>::one(neutral::UserContent{
          neutral::Image{neutral::DocumentSourceKind::base64("AA=="), neutral::ImageMediaType::SVG,
                         std::nullopt, std::nullopt}})}};
  neutral::MessageLog log;
  log.push_back(neutral::Message::user("fix it"));
  log.push_back(video(json::Value{{"fps", 1}}));
  log.push_back(video(json::Value(5)));  // written only as an object: fails when written
  log.push_back(neutral::Message::user("more"));
  struct Step {
    std::size_t size;
    bool svg_in_tail = false;
    bool bad_tools = false;
  };
  // Size 2 stops before the bad video at index 2, and sizes 3 and 4 include it. Steps with 4 and a
  // flag hold two faults at once, which shows whether both routes report the same one first. The
  // last step repeats the first after all the failures, and its body must come out whole.
  const std::vector<Step> steps{{2}, {4}, {4, true}, {1, true}, {2, false, true}, {4, false, true},
                                {3}, {2}};
  MockProviderServer server;
  const auto model = model_for(server);
  std::set<std::string> outcomes;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(k);
    // Builds the request anew for each use, because both whole_body and posted use theirs up.
    auto make = [&] {
      auto request = request_of("unused");
      std::vector<neutral::Message> tail{neutral::Message::user("go on")};
      if (steps[k].svg_in_tail) tail.push_back(svg);
      request.chat_history = neutral::MessageList({}, log.prefix(steps[k].size), std::move(tail));
      if (steps[k].bad_tools) request.additional_params = json::Value::parse(R"({"tools":1})");
      return request;
    };
    const std::string expected = whole_body(make());
    // Cuts at the first colon, which leaves the name of an error, or {"contents" for a body. That
    // is why the set below has three entries: refused messages and refused settings share the name
    // RequestError.
    outcomes.insert(expected.substr(0, expected.find(':')));
    EXPECT_EQ(posted(*model, server, make()), expected);
  }
  // Bodies, a refused message, a failed write and refused settings all came up.
  EXPECT_EQ(outcomes, (std::set<std::string>{"{\"contents\"", "RequestError", "JsonError"}));
}

TEST(GeminiStream, UrlRuleAndFailuresBeforeAnyRequest) {
  const GeminiExt ext = GeminiExtBuilder{"a b&c"}.build();
  using http_client::TransportKind;
  // The path loses its leading slashes and one is put between it and the base, which is left as it
  // is; a base that ends in a slash therefore gives two. In the key the blank becomes %20 and the
  // ampersand %26, so it cannot start a new parameter.
  EXPECT_EQ(ext.build_uri("https://h/", "/v1beta/models/m:streamGenerateContent",
                          TransportKind::Streaming),
            "https://h//v1beta/models/m:streamGenerateContent?alt=sse&key=a%20b%26c");
  // The path already has a question mark, so the parameters are joined to it with an ampersand.
  EXPECT_EQ(ext.build_uri("https://h", "//v1beta/models/m?x:streamGenerateContent",
                          TransportKind::Streaming),
            "https://h/v1beta/models/m?x:streamGenerateContent&alt=sse&key=a%20b%26c");
  // A plain request has no alt=sse, and the key is then the first parameter.
  EXPECT_EQ(ext.build_uri("https://h", "p", TransportKind::Plain), "https://h/p?key=a%20b%26c");
  EXPECT_EQ(streaming_endpoint("gemini-2.5-pro"),
            "/v1beta/models/gemini-2.5-pro:streamGenerateContent");

  // Has no replies queued; it is there to count requests, of which there must be none.
  MockProviderServer server;
  auto bad_tools = request_of("hi");
  bad_tools.additional_params = json::Value::parse(R"({"tools":{}})");
  auto refused = model_for(server)->stream(std::move(bad_tools));
  // Settings that cannot be read are reported by the call itself, unlike failures of the
  // connection, which arrive as items.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "RequestError: Invalid Gemini `additional_params.tools` payload: invalid type: map, "
            "expected a sequence");
  // A base URL the transport refuses: the error never shows the URL with its key.
  auto bad_url =
      CompletionModel::make(client_for("not a url", "secret-key"), "m")->stream(request_of("hi"));
  ASSERT_FALSE(bad_url);
  // Checks only the beginning, as the rest is the transport's own wording.
  EXPECT_TRUE(bad_url.error().to_string().starts_with("HttpError: Http error: "))
      << bad_url.error().to_string();
  EXPECT_EQ(bad_url.error().to_string().find("secret-key"), std::string::npos);
  // Speaks for the refused tools, since the second model was never pointed at this server.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(GeminiStream, ConnectionFailureArrivesAsTheErrorItem) {
  // Kept outside the block, because the address is needed after the server that gave it is gone.
  std::string base_url;
  {
    MockProviderServer gone;
    base_url = gone.base_url();
  }
  auto response =
      CompletionModel::make(client_for(base_url, "secret-key"), "m")->stream(request_of("hi"));
  // The call succeeds although nobody listens at the address; the failure shows only when the
  // items are read.
  ASSERT_TRUE(response);
  const auto items = drain(*response);
  ASSERT_EQ(items.size(), 2u);
  // The wording after the prefix comes from the HTTP library and may vary, so it is searched for
  // the key but not compared.
  EXPECT_TRUE(items[0].starts_with("error ProviderError: Http client error: ")) << items[0];
  EXPECT_EQ(items[0].find("secret-key"), std::string::npos) << items[0];
  EXPECT_EQ(items[1], "final 0/0/0");
}

}  // namespace
}  // namespace quorl::providers::gemini::completion
