/*
 * Runs the streaming chat completions model against a mock HTTP server and checks both the bytes
 * it posts and the items it gives back. A test queues responses on the server, gets a model from
 * model_for, calls stream and passes the response to drain, which turns the items into short
 * strings so that a whole answer compares as one list. The early tests hold request bodies against
 * a fresh model or a fresh conversion. The later ones feed event streams that are split, cut,
 * filtered, delayed or malformed, and check which text and calls survive. The trace tests create
 * their recorder before the call, so that it sees the spans and events.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "completion/completion_model.hpp"
#include "json/dump.hpp"
#include "json/json_utils.hpp"
#include "mock_provider.hpp"
#include "neutral_request.hpp"
#include "providers/openai/client.hpp"
#include "providers/openai/completion/model.hpp"
#include "providers/openai/completion/request.hpp"
#include "telemetry/trace.hpp"
#include "trace_recorder.hpp"

namespace quorl::providers::openai::completion {
namespace {

using korvane::test_support::MockProviderServer;
using korvane::test_support::MockResponse;
namespace neutral = quorl::completion;
namespace qs = quorl::streaming;

// The base URL already ends in "/v1", and the client adds the rest of the path, giving
// "/v1/chat/completions". EXPECT_TRUE stands here because ASSERT_TRUE returns without a value and
// cannot be used in a function that returns one.
std::shared_ptr<const GenericCompletionModel> model_for(const MockProviderServer& server) {
  auto client = CompletionsClientBuilder(http_client::BearerAuth("sk-test"))
                    .base_url(server.base_url() + "/v1")
                    .build();
  EXPECT_TRUE(client);
  return GenericCompletionModel::make(*client, "gpt-test");
}

// Every item in a short text form.
std::vector<std::string> drain(qs::StreamingCompletionResponse& response) {
  std::vector<std::string> out;
  // next gives an optional around a result: an empty optional ends the loop, while an error inside
  // it is one more item. The loop goes on after an error because the final response still follows
  // it.
  while (auto item = response.next()) {
    if (!*item) {
      out.push_back("error " + item->error().to_string());
      continue;
    }
    // Refers into the current item, so it must not be kept past this turn of the loop.
    const auto& v = (*item)->value;
    if (auto* t = std::get_if<qs::StreamedAssistantContent::Text>(&v)) {
      out.push_back("text " + t->text);
    } else if (auto* r = std::get_if<qs::StreamedAssistantContent::ReasoningDelta>(&v)) {
      out.push_back("reasoning " + r->reasoning);
    } else if (auto* d = std::get_if<qs::StreamedAssistantContent::ToolCallDelta>(&v)) {
      if (auto* n = std::get_if<qs::ToolCallDeltaPart::Name>(&d->content.value)) {
        out.push_back("name " + d->id + " " + n->name);
      } else {
        // std::get throws when the part is neither a name nor an arguments chunk, so a new kind of
        // part would fail the test instead of being shown as arguments.
        out.push_back("args " + d->id + " " +
                      std::get<qs::ToolCallDeltaPart::ArgumentsChunk>(d->content.value).chunk);
      }
    } else if (auto* c = std::get_if<qs::StreamedAssistantContent::ToolCall>(&v)) {
      // The arguments are dumped from the assembled value, not copied from the fragments: the
      // pieces {"pa and th":"a"} show up here as {"path":"a"}.
      out.push_back("call " + c->tool_call.id + " " + c->tool_call.function.name + " " +
                    json::dump(c->tool_call.function.arguments));
    } else if (auto* f = std::get_if<qs::StreamedAssistantContent::Final>(&v)) {
      // The four numbers are input, output, total and cached input tokens, so "final 10/5/15/4"
      // means 10 in, 5 out, 15 together and 4 of the input cached.
      auto usage = f->response->token_usage();
      out.push_back("final " + std::to_string(usage->input_tokens) + "/" +
                    std::to_string(usage->output_tokens) + "/" +
                    std::to_string(usage->total_tokens) + "/" +
                    std::to_string(usage->cached_input_tokens));
    } else {
      // Keeps an item of an unforeseen kind visible in the list, where it breaks the comparison,
      // instead of dropping it.
      out.push_back("other");
    }
  }
  return out;
}

neutral::CompletionRequest request_of(std::string prompt) {
  return korvane::test_support::user_request(std::move(prompt));
}

// A model posting a conversation turn after turn writes each body exactly as a fresh model
// writes it alone, also when an earlier message changes.
TEST(ChatCompletionsStream, ATurnAfterEarlierTurnsPostsTheSameBodyAsAFreshModel) {
  std::vector<std::vector<neutral::Message>> turns;
  std::vector<neutral::Message> history{neutral::Message::user("fix it")};
  turns.push_back(history);
  history.push_back(neutral::Message::assistant("Looking \"here\"\n"));
  // The byte C3 starts a two-byte UTF-8 sequence, but a space follows it, so this text is not
  // valid UTF-8. Both models have to write it in the same way.
  history.push_back(neutral::Message::user("caf\xC3 result"));
  turns.push_back(history);
  history.push_back(neutral::Message::assistant("done"));
  turns.push_back(history);
  // Replaces the second of four messages and leaves the count at four. A model that judged by the
  // number of messages alone would post the earlier "Looking \"here\"" again.
  history[1] = neutral::Message::assistant("Looking elsewhere");
  turns.push_back(history);

  auto ok = [] { return MockResponse::event_stream({"data: [DONE]\n\n"}); };
  MockProviderServer long_lived;
  auto model = model_for(long_lived);
  for (const auto& messages : turns) {
    // The long-lived server starts with no responses, so one is queued ahead of each turn's
    // request.
    long_lived.push(ok());
    auto request = request_of("unused");
    request.chat_history = *neutral::OneOrMany<neutral::Message>::many(messages);
    // Passed as a copy, because the same request is moved into the fresh model below.
    auto response = model->stream(request);
    ASSERT_TRUE(response);
    drain(*response);

    // A new server and a new model for each turn, so nothing from an earlier turn can reach the
    // body used for comparison.
    MockProviderServer fresh_server({ok()});
    auto fresh = model_for(fresh_server)->stream(std::move(request));
    ASSERT_TRUE(fresh);
    drain(*fresh);
    ASSERT_EQ(fresh_server.request_count(), 1u);
    EXPECT_EQ(long_lived.requests().back().body, fresh_server.requests()[0].body);
  }
  // One request per turn, four in all: no turn was answered without posting and none was posted
  // twice.
  EXPECT_EQ(long_lived.request_count(), turns.size());
}

// One assistant message with a text and a call. The command holds quotes and a newline, and since
// the arguments travel as a string inside the JSON body, these characters are escaped twice.
neutral::Message tool_call_turn(const std::string& id) {
  neutral::ToolCall call{id,
                         "c-" + id,
                         {"exec_command", json::Value{{"cmd", "echo \"hi\"\n"}}},
                         std::nullopt,
                         std::nullopt};
  return neutral::Message{neutral::Message::Assistant{
      std::nullopt, *neutral::OneOrMany<neutral::AssistantContent>::many(
                        {neutral::AssistantContent::text("let me run it"), {std::move(call)}})}};
}

// One user message with two results, answering id and id + "b". It becomes two tool messages on
// the wire, so positions in the history and positions in the body drift apart. The second text
// adds a broken UTF-8 sequence, quotes and a tab.
neutral::Message tool_results_turn(const std::string& id) {
  auto result = [](std::string call, std::string text) {
    return neutral::UserContent{neutral::ToolResult{
        std::move(call), std::nullopt,
        neutral::OneOrMany<neutral::ToolResultContent>::one({neutral::Text{std::move(text)}})}};
  };
  return neutral::Message{neutral::Message::User{*neutral::OneOrMany<neutral::UserContent>::many(
      {result(id, "hi\n"), result(id + "b", "caf\xC3 \"x\"\t")})}};
}

// The body as it is written from the whole request: the wire request, its JSON, the stream
// options merged last.
std::string whole_body(neutral::CompletionRequest request, bool strict, bool tool_content_array) {
  // The strict and array flags must be the ones the model under test was built with; otherwise the
  // two bodies differ for a reason the test is not about.
  auto wire = CompletionRequest::try_from(
      OpenAIRequestParams{"gpt-test", std::move(request), strict, tool_content_array});
  EXPECT_TRUE(wire);
  // EXPECT_TRUE records the failure but does not stop, so this return keeps the missing value from
  // being dereferenced.
  if (!wire) return "";
  auto body = to_json(*wire);
  EXPECT_TRUE(body);
  // Has to come after to_json, which has already put the caller's extra parameters in the body.
  // One case passes "stream":false there, and the stream options must still be applied on top of
  // it.
  json::merge_inplace(
      *body, json::Value::parse(R"({"stream":true,"stream_options":{"include_usage":true}})"));
  return json::dump(*body);
}

// Requests whose history is a span of a conversation log post, turn after turn, the bytes of
// the whole request written afresh: when the span grows, when another conversation comes in
// between, when the same or an earlier point is sent again, with every kind of message.
TEST(ChatCompletionsStream, ASharedHistoryPostsTheBodyOfTheWholeRequest) {
  // Each flag switches on one feature of the request for all steps of a case. The first two go to
  // the model's constructor, the others shape the requests.
  struct Case {
    const char* name;
    bool strict = false;
    bool tool_content_array = false;
    bool documents = false;
    bool schema_and_tools = false;
    std::optional<json::Value> additional_params;
    // The preamble, the head's messages and the tools change between turns.
    bool changing_preamble_and_tools = false;
  };
  // The entries are positional: name, strict, tool content as array, documents, schema and tools,
  // extra parameters, changing preamble and tools. A new field in the middle of Case would shift
  // the flags silently, as four bools in a row convert to one another.
  const std::vector<Case> cases{
      {"preamble and tools changing between turns", false, false, false, false, std::nullopt, true},
      {"strict tools changing between turns, extra tools on one", true, false, false, false,
       std::nullopt, true},
      {"plain", false, false, false, false, std::nullopt, false},
      {"tool content as arrays", false, true, false, false, std::nullopt, false},
      {"documents ahead", false, false, true, false, std::nullopt, false},
      {"response format once a tool message is sent", true, false, false, true, std::nullopt,
       false},
      {"extra parameters", false, false, false, false,
       json::Value::parse(R"({"temperature":0.5,"stream":false,"user":"u"})")},
      {"extra parameters replacing the messages", false, false, false, false,
       json::Value::parse(R"({"messages":[]})")},
  };
  // Eight messages, picked so that history and wire do not match one to one: a result message
  // becomes two wire messages, the assistant message with reasoning alone becomes none, and a
  // system message stands in the middle.
  neutral::MessageLog first;
  for (auto& message : std::vector<neutral::Message>{
           neutral::Message::user("fix it"), tool_call_turn("1"), tool_results_turn("1"),
           neutral::Message{neutral::Message::Assistant{
               std::nullopt, neutral::OneOrMany<neutral::AssistantContent>::one(
                                 {neutral::Reasoning::new_("only thinking")})}},
           neutral::Message::system("be brief"), tool_call_turn("2"), tool_results_turn("2"),
           neutral::Message::assistant("Looking \"here\"\n")}) {
    first.push_back(std::move(message));
  }
  // Two messages with other content. Step 3 sends them between two spans of the first log, so what
  // was written for one conversation must not leak into the other.
  neutral::MessageLog second;
  second.push_back(neutral::Message::user("another task"));
  second.push_back(tool_call_turn("9"));
  struct Step {
    neutral::MessageLog* log;
    std::size_t size;
  };
  // Sizes 0, 1 and 3 grow the span, then the second log cuts in. Size 4 adds the message that has
  // reasoning alone, 8 takes the whole log and is sent twice, 2 goes back to an earlier point and
  // 7 grows again.
  const std::vector<Step> steps{{&first, 0}, {&first, 1}, {&first, 3}, {&second, 2}, {&first, 4},
                                {&first, 8}, {&first, 8}, {&first, 2}, {&first, 7}};

  // Five heads against six preambles, both picked by the step number modulo their count, so from
  // step 5 on they pair up differently: step 5 takes head 0 with preamble 5. Equal neighbours
  // check an unchanged turn, and the empty head checks a history that starts directly with the
  // log.
  const std::vector<std::vector<neutral::Message>> heads{
      {neutral::Message::system("You are a coder.")},
      {neutral::Message::system("You are a coder.")},
      {},
      {neutral::Message::system("Review \"this\".\n"), tool_results_turn("0")},
      {neutral::Message::system("Review \"this\".\n"), tool_results_turn("0")}};
  // A missing preamble and an empty one are separate entries. "Review \"this\".\n" is also the
  // text of a system message in the heads, so the same words arrive by two routes in neighbouring
  // steps.
  const std::vector<std::optional<std::string>> preambles{
      "Be careful.", "Be careful.", "Review \"this\".\n", std::nullopt, "", "Be careful."};
  const json::Value schema = json::Value::parse(
      R"({"type":"object","properties":{"cmd":{"type":"string"}},"additionalProperties":true})");
  // Entry 2 keeps the name and description of entry 1 and changes just the schema, so telling
  // toolsets apart by name would post a stale schema. Entry 3 drops the tools altogether, and
  // entry 4 adds a second one.
  const std::vector<std::vector<neutral::ToolDefinition>> toolsets{
      {{"exec_command", "runs", schema}},
      {{"exec_command", "runs", schema}},
      {{"exec_command", "runs", json::Value::parse(R"({"type":"object"})")}},
      {},
      {{"exec_command", "runs", schema}, {"list", "lists", json::Value::parse("{}")}}};

  auto ok = [] { return MockResponse::event_stream({"data: [DONE]\n\n"}); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Server and model live for the whole case, so the nine steps go through the same model one
    // after another. That is what would bring out anything wrongly carried over from an earlier
    // turn.
    MockProviderServer server;
    auto client = CompletionsClientBuilder(http_client::BearerAuth("sk-test"))
                      .base_url(server.base_url() + "/v1")
                      .build();
    ASSERT_TRUE(client);
    // Constructed directly because the strict and array settings have to be passed in, which
    // model_for does not do.
    auto model = std::make_shared<const GenericCompletionModel>(*client, "gpt-test", c.strict,
                                                                c.tool_content_array);
    for (std::size_t k = 0; k < steps.size(); ++k) {
      // Adds the step number to a failure message; with the case name above, it leads back to the
      // entry in steps.
      SCOPED_TRACE(k);
      auto request = request_of("unused");
      std::vector<neutral::Message> head{neutral::Message::system("You are a coder.")};
      if (c.changing_preamble_and_tools) head = heads[k % heads.size()];
      // The history has three parts: the head, the span of the log, and a last user message with
      // the step number. That last message differs at each step, so two bodies of a case differ
      // even when the span is the same.
      request.chat_history =
          neutral::MessageList(std::move(head), steps[k].log->prefix(steps[k].size),
                               {neutral::Message::user("turn " + std::to_string(k))});
      if (c.documents) request.documents.push_back({"doc", "some \"notes\"", {}});
      // Steps with sizes 0, 1 and 2 contain no tool result and the others do. The condition on
      // which the response format depends therefore changes back and forth during the case.
      if (c.schema_and_tools) {
        request.tools.push_back(
            {"exec_command", "runs", json::Value::parse(R"({"type":"object","properties":{}})")});
        request.output_schema = json::Value::parse(R"({"title":"Out","type":"object"})");
      }
      request.additional_params = c.additional_params;
      // Comes after the line that copies the case's extra parameters, since the branch inside
      // replaces them for one step.
      if (c.changing_preamble_and_tools) {
        request.preamble = preambles[k % preambles.size()];
        request.tools = toolsets[k % toolsets.size()];
        // Step 6 repeats step 5 in its span, head, preamble and toolset, because the picked
        // entries are equal. Apart from the last user message, the extra "tools" parameter is all
        // that changes, and it meets the tools the request already has.
        if (c.strict && k == 6) {
          request.additional_params = json::Value::parse(R"({"tools":[{"type":"web_search"}]})");
        }
      }
      // Worked out before the call below, which moves the request away.
      const std::string expected = whole_body(request, c.strict, c.tool_content_array);
      server.push(ok());
      auto response = model->stream(std::move(request));
      ASSERT_TRUE(response);
      drain(*response);
      // Exactly one new request per step, so the last recorded body belongs to this step and not
      // to an earlier one.
      ASSERT_EQ(server.request_count(), k + 1);
      EXPECT_EQ(server.requests().back().body, expected);
    }
  }
}

TEST(ChatCompletionsStream, DecodesReasoningTextToolCallAndUsage) {
  // The second fragment of the call has no id, so its index 0 is what ties it to call_1. The usage
  // arrives in a chunk of its own after the finish reason, with an empty list of choices.
  auto events = MockResponse::event_stream({
      "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"think\"}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\","
      "\"type\":\"function\",\"function\":{\"name\":\"read_file\",\"arguments\":\"{\\\"pa\"}}]}}]}"
      "\n\n",
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":"
      "{\"arguments\":\"th\\\":\\\"a\\\"}\"}}]}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n",
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5,"
      "\"total_tokens\":15,\"prompt_tokens_details\":{\"cached_tokens\":4}}}\n\n",
      "data: [DONE]\n\n",
  });
  MockProviderServer server({events});
  auto response = model_for(server)->stream(request_of("hi"));
  ASSERT_TRUE(response) << response.error().to_string();
  // The deltas come out as they arrive, and the assembled call follows them. The final item is
  // last and carries the usage.
  EXPECT_EQ(drain(*response), (std::vector<std::string>{
                                  "reasoning think",
                                  "text Hel",
                                  "text lo",
                                  "name call_1 read_file",
                                  "args call_1 {\"pa",
                                  "args call_1 th\":\"a\"}",
                                  "call call_1 read_file {\"path\":\"a\"}",
                                  "final 10/5/15/4",
                              }));
  // Read after draining, when the parts have been gathered. There are three entries, and rest()
  // leaves out the first, so index 0 is the second entry: the two text deltas joined into "Hello".
  const auto& choice = response->choice();
  ASSERT_EQ(choice.len(), 3u);
  EXPECT_EQ(std::get<neutral::Text>(choice.rest()[0].value).text, "Hello");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[0].header("accept"), "text/event-stream");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // Compared as bytes: "stream" and "stream_options" stand behind the messages, in the order in
  // which they are merged.
  EXPECT_EQ(requests[0].body, R"({"model":"gpt-test","messages":[{"role":"user","content":"hi"}],)"
                              R"("stream":true,"stream_options":{"include_usage":true}})");
}

// An HTTP failure does not make stream itself fail. It arrives as the first item, and the final
// response still follows with zero usage. The second queued response would give different items
// and a second request if the call were repeated, which the count of one rules out.
TEST(ChatCompletionsStream, AFailureStatusIsOneErrorThenTheFinalResponse) {
  MockProviderServer server({MockResponse::text(401, "{\"error\":\"bad key\"}", "application/json"),
                             MockResponse::event_stream({"data: never\n\n"})});
  auto response = model_for(server)->stream(request_of("hi"));
  ASSERT_TRUE(response);
  EXPECT_EQ(drain(*response),
            (std::vector<std::string>{"error ProviderError: Invalid status code 401 Unauthorized "
                                      "with message: {\"error\":\"bad key\"}",
                                      "final 0/0/0/0"}));
  EXPECT_EQ(server.request_count(), 1u);
}

// A success status whose body is the service's error object fails with that body in the text
// and the failure its error names, never as a mere wrong content type.
TEST(ChatCompletionsStream, AnErrorObjectAnsweredWithStatus200IsTheServicesError) {
  const std::string body =
      R"({"error":{"message":"Rate limit reached, retry","type":"rate_limit_exceeded"}})";
  // The status is 200 but the content type is not an event stream, so the body has to be read as a
  // plain answer for the error to be found.
  MockProviderServer server({MockResponse::text(200, body, "application/json")});
  auto response = model_for(server)->stream(request_of("hi"));
  ASSERT_TRUE(response);
  // Takes the first item by hand instead of draining, because the failure is read from the error
  // object itself and drain keeps just its text.
  auto item = response->next();
  ASSERT_TRUE(item && !*item);
  EXPECT_EQ(item->error().to_string(),
            "ProviderError: Invalid content type was returned: \"application/json\" with "
            "message: " +
                body);
  // The displayed text speaks of a wrong content type, while the structured failure names the
  // service's error with the type taken from the body. Callers that decide by kind depend on this
  // difference.
  const neutral::ProviderFailure failure = item->error().failure();
  EXPECT_EQ(failure.kind, neutral::ProviderFailure::Kind::ServiceError);
  EXPECT_EQ(failure.type, "rate_limit_exceeded");
  EXPECT_EQ(server.request_count(), 1u);
}

// The messages of the events on a target, each with its fields as name=value.
std::vector<std::string> events_on(const korvane::testing::TraceRecorder& recorder,
                                   std::string_view target) {
  std::vector<std::string> out;
  for (const auto& event : recorder.events()) {
    if (event.target != target) continue;
    std::string line = event.message;
    for (const auto& field : event.fields) {
      // std::get throws for a field that is not a string, so this helper fits targets whose events
      // carry text fields.
      line += " " + field.name + "=" + std::get<std::string>(field.value);
    }
    out.push_back(line);
  }
  return out;
}

TEST(ChatCompletionsStream, TracedCallOpensAChatSpanAndRecordsUsageAndEvents) {
  korvane::testing::TraceRecorder recorder;
  // The second event has two spaces after "data:". The event stream format strips one, which
  // leaves " [DONE]" with a leading space: not the end mark, and not JSON either. Parsing fails at
  // column 3, the D after space and bracket, and the stream goes on to the usage and the real
  // mark. The usage has no completion_tokens, so the output count comes from total minus prompt.
  auto events = MockResponse::event_stream({
      "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n",
      "data:  [DONE]\n\n",
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"total_tokens\":8,"
      "\"prompt_tokens_details\":{\"cached_tokens\":4}}}\n\n",
      "data: [DONE]\n\n",
  });
  MockProviderServer server({events});
  auto response = model_for(server)->stream(request_of("hi"));
  ASSERT_TRUE(response);
  EXPECT_EQ(drain(*response),
            (std::vector<std::string>{"text ok", "final 10/18446744073709551614/8/4"}));

  auto spans = recorder.spans_named("chat");
  ASSERT_EQ(spans.size(), 1u);
  const auto& span = spans[0];
  EXPECT_EQ(span.target, "quorl::completions");
  // Zero means no parent: no other span was open when the call began, so it opened its own.
  EXPECT_EQ(span.parent_id, 0u);
  EXPECT_EQ(span.text("gen_ai.operation.name"), "chat");
  EXPECT_EQ(span.text("gen_ai.provider.name"), "openai");
  EXPECT_EQ(span.text("gen_ai.request.model"), "gpt-test");
  EXPECT_EQ(span.text("gen_ai.response.model"), "gpt-test");
  EXPECT_EQ(span.text("gen_ai.input.messages"), R"([{"role":"user","content":"hi"}])");
  EXPECT_EQ(span.text("gen_ai.usage.input_tokens"), "10");
  // total below prompt: the unsigned difference wraps around
  EXPECT_EQ(span.text("gen_ai.usage.output_tokens"), "18446744073709551614");
  EXPECT_EQ(span.text("gen_ai.usage.cached_tokens"), "4");
  // None of the chunks carries an id, so the attribute stays unset instead of being recorded as
  // empty.
  EXPECT_EQ(span.text("gen_ai.response.id"), std::nullopt);

  // The request is logged as indented JSON, unlike the compact body that is posted. The stream
  // options appear in it, so logging follows their merge.
  const auto request_events = events_on(recorder, "quorl::completions");
  ASSERT_EQ(request_events.size(), 1u);
  EXPECT_EQ(request_events[0],
            "OpenAI Chat Completions streaming completion request: {\n"
            "  \"model\": \"gpt-test\",\n"
            "  \"messages\": [\n    {\n      \"role\": \"user\",\n      \"content\": \"hi\"\n    "
            "}\n  ],\n"
            "  \"stream\": true,\n"
            "  \"stream_options\": {\n    \"include_usage\": true\n  }\n}");
  // Three events in order of arrival: the connection, the unreadable " [DONE]" and the usage chunk
  // with its empty list of choices.
  EXPECT_EQ(events_on(recorder, "quorl::providers::openai::completion::streaming"),
            (std::vector<std::string>{
                "SSE connection opened",
                "Failed to parse SSE message error=Error(\"expected value\", line: 1, column: 3) "
                "message= [DONE]",
                "There is no choice",
            }));
  // The request is logged before the span opens; the stream's events happen inside it.
  for (const auto& event : recorder.events()) {
    EXPECT_EQ(event.span_id, event.target == "quorl::completions" ? 0u : span.id) << event.message;
  }
}

// With a span of the caller already entered, the call opens no "chat" span of its own and records
// the usage on the caller's. This holds for a failed call too, where the counts are zero.
TEST(ChatCompletionsStream, TracedCallerSpanGetsTheUsageAndAFailureIsLogged) {
  korvane::testing::TraceRecorder recorder;
  MockProviderServer server({MockResponse::text(401, "denied")});
  // The two usage fields are named when the span opens and have no value yet; the call fills them
  // in later.
  const telemetry::Span outer =
      telemetry::Span::open("turn", "test", telemetry::Level::Info,
                            {"gen_ai.usage.input_tokens", "gen_ai.usage.output_tokens"}, {});
  // Declared outside the block so that the items outlive it. The inner scope leaves the caller's
  // span, and lets go of the response, before the recorder is read.
  std::vector<std::string> items;
  {
    telemetry::Entered entered(outer);
    auto response = model_for(server)->stream(request_of("hi"));
    ASSERT_TRUE(response);
    items = drain(*response);
  }
  EXPECT_EQ(items, (std::vector<std::string>{
                       "error ProviderError: Invalid status code 401 Unauthorized with message: "
                       "denied",
                       "final 0/0/0/0"}));
  EXPECT_TRUE(recorder.spans_named("chat").empty());
  const auto turn = recorder.spans_named("turn");
  ASSERT_EQ(turn.size(), 1u);
  EXPECT_EQ(turn[0].text("gen_ai.usage.input_tokens"), "0");
  EXPECT_EQ(turn[0].text("gen_ai.usage.output_tokens"), "0");
  EXPECT_EQ(
      events_on(recorder, "quorl::providers::openai::completion::streaming"),
      (std::vector<std::string>{"SSE error error=InvalidStatusCodeWithMessage(401, \"denied\")"}));
}

// Index 1 arrives before index 0. The name and argument deltas keep the order of arrival, whereas
// the finished calls come out by index, a before b. Call b got no arguments at all and comes out
// with an empty object. The "ping" event has no choices and is passed over, and a "stop" finish
// releases the calls as "tool_calls" would.
TEST(ChatCompletionsStream, PendingCallsFlushInIndexOrderAtTheEnd) {
  auto events = MockResponse::event_stream({
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":["
      "{\"index\":1,\"id\":\"b\",\"function\":{\"name\":\"g\"}},"
      "{\"index\":0,\"id\":\"a\",\"function\":{\"name\":\"f\",\"arguments\":\"{\\\"x\\\":1}\"}}]}}]"
      "}\n\n",
      "data: {\"type\":\"ping\"}\n\n",
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
  });
  MockProviderServer server({events});
  auto response = model_for(server)->stream(request_of("hi"));
  ASSERT_TRUE(response);
  EXPECT_EQ(drain(*response), (std::vector<std::string>{
                                  "name b g",
                                  "name a f",
                                  "args a {\"x\":1}",
                                  "call a f {\"x\":1}",
                                  "call b g {}",
                                  "final 0/0/0/0",
                              }));
}

// An error object sent in place of a chunk fails the stream with the provider's message; what
// came before it stays, nothing after it is read.
TEST(ChatCompletionsStream, AnInBandErrorObjectIsAProviderError) {
  struct Case {
    std::string name;
    std::string error_event;
    std::string shown;
  };
  // The text is the error's "message" if it has one, the error itself if it is a string, and
  // otherwise the error value as JSON, as with {"code":500}. The last two cases carry "choices"
  // beside the error, so the error has to be looked for in ordinary chunks as well.
  const std::vector<Case> cases = {
      {"message", R"({"error":{"message":"upstream model crashed","type":"server_error"}})",
       "error ProviderError: upstream model crashed"},
      {"text", R"({"error":"quota gone"})", "error ProviderError: quota gone"},
      {"other", R"({"error":{"code":500}})", "error ProviderError: {\"code\":500}"},
      // Routers report a failure in the middle of an answer as a chunk that finishes it.
      {"in a finishing chunk",
       R"({"choices":[{"index":0,"delta":{"content":""},"finish_reason":"error"}],)"
       R"("error":{"code":"server_error","message":"Provider disconnected"}})",
       "error ProviderError: Provider disconnected"},
      {"in a chunk without choices", R"({"choices":[],"error":{"message":"overloaded"}})",
       "error ProviderError: overloaded"},
  };
  for (const auto& c : cases) {
    // One delta before the error and one after it: "partial" must come out and "never" must not,
    // though the connection itself is intact.
    auto events = MockResponse::event_stream({
        "data: {\"choices\":[{\"delta\":{\"content\":\"partial\"}}]}\n\n",
        "data: " + c.error_event + "\n\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"never\"}}]}\n\n",
    });
    MockProviderServer server({events});
    auto response = model_for(server)->stream(request_of("hi"));
    ASSERT_TRUE(response);
    EXPECT_EQ(drain(*response),
              (std::vector<std::string>{"text partial", c.shown, "final 0/0/0/0"}))
        << c.name;
  }
}

// A body that ends before a finish reason and before "[DONE]" cut the answer short: however it
// ends, the text that came is followed by one error, never taken for the whole answer.
TEST(ChatCompletionsStream, ABodyEndingBeforeTheAnswerFinishedIsAnError) {
  using korvane::test_support::BodyFraming;
  const std::string delta = "data: {\"choices\":[{\"delta\":{\"content\":\"half\"}}]}\n\n";
  const std::string cut = "error ProviderError: stream ended before the answer finished";
  struct Case {
    std::string name;
    std::vector<std::string> events;
    BodyFraming framing;
    std::vector<std::string> items;
    bool reset = false;  // the connection is reset after the events
  };
  // Finish reason and usage in a single chunk, so the answer and its counts are complete before
  // the connection is reset.
  const std::string finished =
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":"
      "{\"prompt_tokens\":3,\"completion_tokens\":2,\"total_tokens\":5}}\n\n";
  // The framing decides how the body's end is signalled: by a last chunk, by closing the
  // connection or by the announced length. A properly ended body says nothing about the answer, so
  // the cases without a finish mark fail under all three. Usage that arrived before the cut is
  // still reported, as in "final 3/2/5/0".
  const std::vector<Case> cases = {
      {"chunked end after deltas",
       {delta, delta},
       BodyFraming::kChunked,
       {"text half", "text half", cut, "final 0/0/0/0"}},
      {"closed after deltas", {delta}, BodyFraming::kClose, {"text half", cut, "final 0/0/0/0"}},
      {"usage without a finish reason",
       {delta,
        "data: "
        "{\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2,\"total_tokens\":5}"
        "}\n\n"},
       BodyFraming::kContentLength,
       {"text half", cut, "final 3/2/5/0"}},
      {"empty body", {}, BodyFraming::kChunked, {cut, "final 0/0/0/0"}},
      // Either mark finishes the answer.
      {"finish reason without [DONE]",
       {delta, "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\n"},
       BodyFraming::kClose,
       {"text half", "final 0/0/0/0"}},
      {"[DONE] without a finish reason",
       {delta, "data: [DONE]\n\n"},
       BodyFraming::kChunked,
       {"text half", "final 0/0/0/0"}},
      // What becomes of the connection after the finish reason leaves the answer whole.
      {"reset after the finish reason",
       {delta, finished},
       BodyFraming::kChunked,
       {"text half", "final 3/2/5/0"},
       true},
  };
  for (const auto& c : cases) {
    auto events = MockResponse::event_stream(c.events);
    events.framing = c.framing;
    events.reset = c.reset;
    MockProviderServer server({events});
    auto response = model_for(server)->stream(request_of("hi"));
    ASSERT_TRUE(response);
    EXPECT_EQ(drain(*response), c.items) << c.name;
  }
}

// A call runs once it comes out, so every call waits for the finish reason, also one that the
// next call at its index completed; "content_filter" stops the answer, and none comes out.
TEST(ChatCompletionsStream, CallsWaitForTheFinishReasonAndAFilteredAnswerHasNone) {
  // Index 0 is fixed and the id varies, so a second call with another id at the same index closes
  // the first one and starts anew.
  auto call = [](const std::string& id, const std::string& name) {
    return "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"" + id +
           "\",\"function\":{\"name\":\"" + name + "\",\"arguments\":\"{}\"}}]}}]}\n\n";
  };
  // Sends the end mark along with the finish reason, so the filtered cases fail because of the
  // reason and not because the stream broke off.
  auto finish = [](const std::string& reason) {
    return "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"" + reason +
           "\"}]}\n\ndata: [DONE]\n\n";
  };
  const std::string text = "data: {\"choices\":[{\"delta\":{\"content\":\"Sure\"}}]}\n\n";
  const std::string stopped = "error ProviderError: answer stopped: content_filter";
  struct Case {
    std::string name;
    std::vector<std::string> events;
    std::vector<std::string> items;
  };
  // The first two cases differ in the finish reason alone. Their deltas are the same, but after
  // "content_filter" an error takes the place of both calls.
  const std::vector<Case> cases = {
      {"two calls at one index",
       {call("a", "f"), call("b", "g"), finish("tool_calls")},
       {"name a f", "args a {}", "name b g", "args b {}", "call a f {}", "call b g {}",
        "final 0/0/0/0"}},
      {"filtered after two calls at one index",
       {call("a", "f"), call("b", "g"), finish("content_filter")},
       {"name a f", "args a {}", "name b g", "args b {}", stopped, "final 0/0/0/0"}},
      {"filtered after text",
       {text, finish("content_filter")},
       {"text Sure", stopped, "final 0/0/0/0"}},
  };
  for (const auto& c : cases) {
    MockProviderServer server({MockResponse::event_stream(c.events)});
    auto response = model_for(server)->stream(request_of("hi"));
    ASSERT_TRUE(response);
    EXPECT_EQ(drain(*response), c.items) << c.name;
  }
}

// One event stream and the items it must give.
struct StreamCase {
  // The events are complete pieces of the stream's text, blank lines included, because they are
  // joined byte for byte before being cut up again.
  std::string name;
  std::vector<std::string> events;
  std::vector<std::string> items;
};

// Each case served as it is and again in pieces of 1 to 7 bytes.
void expect_items_however_cut(const std::vector<StreamCase>& cases) {
  for (const auto& c : cases) {
    std::string body;
    for (const auto& e : c.events) body += e;
    std::vector<std::string> pieces;
    // The pieces have 1, 2, 3 and so on up to 7 bytes and then 1 again, as 7 % 7 + 1 is 1. The
    // offset moves on by the old size before the size changes, so no byte is skipped or sent
    // twice, and substr shortens the last piece. Cuts therefore fall inside field names, escapes
    // and line ends.
    for (std::size_t at = 0, size = 1; at < body.size(); at += size, size = size % 7 + 1) {
      pieces.push_back(body.substr(at, size));
    }
    // The same bytes with two different cuts must give the same items. Each run gets its own
    // server and model, so the second starts without anything from the first.
    for (const auto& events : {c.events, pieces}) {
      SCOPED_TRACE(c.name + (events.size() == c.events.size() ? "" : ", in pieces"));
      MockProviderServer server({MockResponse::event_stream(events)});
      auto response = model_for(server)->stream(request_of("hi"));
      ASSERT_TRUE(response);
      EXPECT_EQ(drain(*response), c.items);
    }
  }
}

std::string data(const std::string& json) { return "data: " + json + "\n\n"; }
// The argument is the whole delta object and is pasted in unchanged, so it has to be valid JSON
// unless a test wants a broken chunk. The choice has index 0, the one that is read.
std::string delta(const std::string& json) {
  return data(R"({"choices":[{"index":0,"delta":)" + json + "}]}");
}
// An empty delta with a finish reason: it adds nothing to the answer and just marks an end.
std::string finish(const std::string& reason) {
  return data(R"({"choices":[{"index":0,"delta":{},"finish_reason":")" + reason + R"("}]})");
}
const std::string kDone = "data: [DONE]\n\n";

// An answer is whole once its stream ends after a finish reason, and never whole when it lost a
// chunk: a chunk that may have carried part of it and cannot be read fails it as a cut answer, as
// does a "tool_calls" finish with no call read; JSON without choices is passed over. After a
// finish, text, reasoning, calls and finish reasons continue the answer (proxies put finish
// reasons on intermediate chunks), while error objects and lines that cannot be read are passed
// over; its calls come out only at its end, each once. Only the first choice is read. Arguments
// sent as an object, and the older single "function_call", read as the call they are. Each body
// is also served in pieces of 1 to 7 bytes.
TEST(ChatCompletionsStream, AnAnswerIsWholeAtItsFinishAndNeverWithALostChunk) {
  // A whole call in one chunk, with id a at index 0. The cases that need a second call use index 1
  // or an older function_call, so that this one is not continued by accident.
  const std::string call =
      delta(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}]})");
  const std::string text = delta(R"({"content":"Sure"})");
  // An empty list of choices with the counts 3, 2 and 5. Seeing "final 3/2/5/0" in a case proves
  // that the stream was still being read after the finish.
  const std::string usage =
      data(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})");
  const std::string done = kDone;
  // The parser's own message follows this prefix, with its line and column. Editing the JSON of a
  // case that fails to parse therefore shifts the expected column, 102 for the arguments sent as
  // the number 5.
  const std::string lost = "error ProviderError: stream chunk could not be read: ";
  // Bytes that are not UTF-8 are found when the line is read, before any JSON parsing, so this
  // text has no line or column.
  const std::string undecodable = lost + "invalid utf-8 sequence in event stream line";
  // A function_call has no id, so its items show two spaces where the id would stand, as in "name
  // f". When "length" cuts the stream inside call b, the fragment {"x is no complete JSON and b is
  // dropped, while the complete call a still comes out. The FF bytes sit in ordinary literals
  // between the raw ones, because a raw string would keep the backslash as text.
  expect_items_however_cut({
      {"arguments as an object",
       {delta(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f",)"
              R"("arguments":{"cmd":"echo {x}","n":[1]}}}]})"),
        finish("tool_calls"), done},
       {"name a f", R"(args a {"cmd":"echo {x}","n":[1]})",
        R"(call a f {"cmd":"echo {x}","n":[1]})", "final 0/0/0/0"}},
      {"the older function_call",
       {delta(R"({"role":"assistant","function_call":{"name":"f","arguments":"{\"x\":"}})"),
        delta(R"({"function_call":{"arguments":"1}"}})"), finish("function_call"), done},
       {"name  f", R"(args  {"x":)", "args  1}", R"(call  f {"x":1})", "final 0/0/0/0"}},
      {"arguments of the wrong kind after text",
       {text,
        delta(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":5}}]})"),
        finish("tool_calls"), done},
       {"text Sure", lost + "invalid type: integer `5`, expected a string at line 1 column 102",
        "final 0/0/0/0"}},
      {"a chunk that is no JSON",
       {call, "data: {\"choices\":[{\"delta\n\n", finish("tool_calls"), done},
       {"name a f", "args a {}", lost + "EOF while parsing a string at line 1 column 19",
        "final 0/0/0/0"}},
      {"tool_calls with no call read",
       {text, finish("tool_calls"), done},
       {"text Sure",
        "error ProviderError: finish reason tool_calls came without a tool call that could be "
        "read",
        "final 0/0/0/0"}},
      // A length stop keeps the text and the whole calls; the call it cut never comes out.
      {"length inside a call",
       {text, call,
        delta(
            R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"g","arguments":"{\"x"}}]})"),
        finish("length"), done},
       {"text Sure", "name a f", "args a {}", "name b g", R"(args b {"x)", "call a f {}",
        "final 0/0/0/0"}},
      {"JSON without choices between deltas",
       {text, data(R"({"type":"ping"})"), data("[1]"), finish("stop"), usage, done},
       {"text Sure", "final 3/2/5/0"}},
      {"an error object after the finish",
       {call, finish("tool_calls"),
        data(R"({"error":{"message":"upstream failed","type":"server_error","code":null}})"),
        usage},
       {"name a f", "args a {}", "call a f {}", "final 3/2/5/0"}},
      {"a content filter after the finish",
       {call, finish("tool_calls"), finish("content_filter"), usage},
       {"name a f", "args a {}", "call a f {}", "final 3/2/5/0"}},
      {"text after the finish",
       {text, finish("stop"), text, usage, done},
       {"text Sure", "text Sure", "final 3/2/5/0"}},
      {"a finish on every chunk of a text",
       {delta(R"({"content":"Alpha "})"), finish("stop"), delta(R"({"content":"beta "})"),
        finish("stop"),
        data(R"({"choices":[{"index":0,"delta":{"content":"gamma"},)"
             R"("finish_reason":"stop"}]})"),
        done},
       {"text Alpha ", "text beta ", "text gamma", "final 0/0/0/0"}},
      {"a call's fragment after the finish",
       {text, finish("stop"), call, done},
       {"text Sure", "name a f", "args a {}", "call a f {}", "final 0/0/0/0"}},
      {"a finish after each of two calls, then stop",
       {call, finish("tool_calls"),
        delta(R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"g","arguments":""}}]})"),
        delta(R"({"tool_calls":[{"index":1,"function":{"arguments":"{\"x\":2}"}}]})"),
        finish("tool_calls"), finish("stop"), done},
       {"name a f", "args a {}", "name b g", R"(args b {"x":2})", "call a f {}",
        R"(call b g {"x":2})", "final 0/0/0/0"}},
      {"text, reasoning, an empty piece and an older call after a call's finish",
       {call, finish("tool_calls"), delta(R"({"content":"Running it now."})"),
        delta(R"({"reasoning_content":"hm"})"), delta(R"({"reasoning":" still"})"),
        delta(R"({"tool_calls":[{"index":0,"function":{"arguments":""}}]})"),
        delta(R"({"function_call":{"name":"h","arguments":"{}"}})"), done},
       {"name a f", "args a {}", "text Running it now.", "reasoning hm", "reasoning  still",
        "name  h", "args  {}", "call a f {}", "call  h {}", "final 0/0/0/0"}},
      {"two choices interleaved",
       {delta(R"({"content":"Alpha "})"),
        data(R"({"choices":[{"index":1,"delta":{"content":"Second "}}]})"),
        data(R"({"choices":[{"index":1,"delta":{"tool_calls":[{"index":0,"id":"z",)"
             R"("function":{"name":"q","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})"),
        data(R"({"choices":[{"index":1,"delta":{}},{"index":0,"delta":{"content":"beta"}}]})"),
        finish("stop"), done},
       {"text Alpha ", "text beta", "final 0/0/0/0"}},
      // A line that is not UTF-8 loses its event: the call never comes out changed, the text
      // never with a hole.
      {"a line of the arguments that is not UTF-8",
       {delta(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f",)"
              R"("arguments":"{\"cmd\": \"echo FIRST"}}]})"),
        delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"MIDDLE)"
              "\xFF"
              R"("}}]})"),
        delta(R"({"tool_calls":[{"index":0,"function":{"arguments":" >> marker\"}"}}]})"),
        finish("tool_calls"), done},
       {"name a f", R"(args a {"cmd": "echo FIRST)", undecodable, "final 0/0/0/0"}},
      {"a line of the text that is not UTF-8",
       {delta(R"({"content":"Part one. "})"), delta("{\"content\":\"Part two \xFF. \"}"),
        delta(R"({"content":"Part three."})"), finish("stop"), done},
       {"text Part one. ", undecodable, "final 0/0/0/0"}},
      {"one line of a two-line event that is not UTF-8",
       {"data: {\"choices\":[{\"index\":0,\"delta\":\ndata: {\"content\":\"\xFF\"}}]}\n\n", text,
        finish("stop"), done},
       {undecodable, "final 0/0/0/0"}},
      // Nothing of the answer is in a comment, or after the finish.
      {"comments that are not UTF-8, a lost line after the finish",
       {": \xFF\xFE\n\n", text, finish("stop"), "data: \xFF\n\n", usage, done},
       {"text Sure", "final 3/2/5/0"}},
  });
}

// What the answer does not need never fails it: a choice without a delta or with a null one
// (a content filter's report between chunks), an empty finish reason on every chunk, a usage
// without its total or with a null cached count, a lone call without an index.
TEST(ChatCompletionsStream, WhatTheAnswerDoesNotNeedNeverFailsIt) {
  // Places the events under test between two text deltas. If one of them ended or failed the
  // answer, "beta." would be missing from the items.
  auto texts = [](std::vector<std::string> between) {
    std::vector<std::string> events = {delta(R"({"content":"Alpha "})")};
    for (auto& e : between) events.push_back(std::move(e));
    events.push_back(delta(R"({"content":"beta."})"));
    return events;
  };
  // Appends the closing events, which lets a case vary the middle, the end or both.
  auto ending = [](std::vector<std::string> events, std::vector<std::string> end) {
    for (auto& e : end) events.push_back(std::move(e));
    return events;
  };
  // The choice has a null finish reason and no delta at all. The offsets and filter results are
  // extra fields that must be ignored.
  const std::string filter_report = data(
      R"({"choices":[{"content_filter_offsets":{"check_offset":0,"start_offset":0,)"
      R"("end_offset":6},"content_filter_results":{"hate":{"filtered":false,"severity":"safe"}},)"
      R"("finish_reason":null,"index":0}],"created":0,"id":"","model":"","object":""})");
  // Just the delta object, not a whole event, so that a case can wrap it with delta or put a
  // finish reason beside it.
  const std::string call =
      R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}]})";
  const std::vector<std::string> text_items = {"text Alpha ", "text beta.", "final 0/0/0/0"};
  const std::vector<std::string> call_items = {"name a f", "args a {}", "call a f {}",
                                               "final 0/0/0/0"};
  // The usage is pasted in as raw JSON, which makes it possible to send something that is no
  // object, such as the string "lots"; that case ends with zero counts.
  auto usage_finish = [](const std::string& usage) {
    return data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":)" + usage +
                "}");
  };
  // A missing total is made up from the parts, 3 + 2 = 5, and a null cached count reads as 0.
  // Fragments without an index continue the same call when they come in separate chunks, so {"x":
  // and 1} join to {"x":1}. Two entries without an index in one chunk, with different ids, are two
  // calls.
  expect_items_however_cut({
      {"a content filter's report without a delta",
       ending(texts({filter_report}), {finish("stop"), kDone}), text_items},
      {"a finish without a delta",
       ending(texts({}), {data(R"({"choices":[{"index":0,"finish_reason":"stop"}]})"), kDone}),
       text_items},
      {"a null delta between texts and on the finish",
       ending(texts({data(R"({"choices":[{"index":0,"delta":null}]})")}),
              {data(R"({"choices":[{"index":0,"delta":null,"finish_reason":"stop"}]})"), kDone}),
       text_items},
      {"a null delta on a tool_calls finish",
       {delta(call), data(R"({"choices":[{"index":0,"delta":null,"finish_reason":"tool_calls"}]})"),
        kDone},
       call_items},
      {"an empty finish reason on every chunk",
       {data(R"({"choices":[{"index":0,"delta":{"content":"Alpha "},"finish_reason":""}]})"),
        data(R"({"choices":[{"index":0,"delta":{"content":"beta."},"finish_reason":""}]})"),
        finish("stop"), kDone},
       text_items},
      {"an empty finish reason beside a call",
       {data(R"({"choices":[{"index":0,"delta":)" + call + R"(,"finish_reason":""}]})"),
        finish("tool_calls"), kDone},
       call_items},
      {"a usage without its total",
       ending(texts({}), {usage_finish(R"({"prompt_tokens":3,"completion_tokens":2})"), kDone}),
       {"text Alpha ", "text beta.", "final 3/2/5/0"}},
      {"a null cached count",
       ending(texts({}), {usage_finish(R"({"prompt_tokens":3,"completion_tokens":2,)"
                                       R"("total_tokens":5,"prompt_tokens_details":)"
                                       R"({"cached_tokens":null}})"),
                          kDone}),
       {"text Alpha ", "text beta.", "final 3/2/5/0"}},
      {"a usage that is no usage", ending(texts({}), {usage_finish(R"("lots")"), kDone}),
       text_items},
      {"a lone call without an index",
       {delta(R"({"tool_calls":[{"id":"a","type":"function","function":{"name":"f",)"
              R"("arguments":"{\"x\":"}}]})"),
        delta(R"({"tool_calls":[{"function":{"arguments":"1}"}}]})"), finish("tool_calls"), kDone},
       {"name a f", R"(args a {"x":)", "args a 1}", R"(call a f {"x":1})", "final 0/0/0/0"}},
      {"two calls without indexes in one chunk",
       {delta(R"({"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}},)"
              R"({"id":"b","function":{"name":"g","arguments":"{}"}}]})"),
        finish("tool_calls"), kDone},
       {"name a f", "args a {}", "name b g", "args b {}", "call a f {}", "call b g {}",
        "final 0/0/0/0"}},
  });
}

// A finished answer ends at its finish: the usage sent right behind it is still taken, but
// nothing after it is waited for, keep-alives included, and the connection is closed.
TEST(ChatCompletionsStream, AFinishedAnswerDoesNotWaitForTheConnectionToClose) {
  // The usage leaves out completion_tokens, so the 2 in the expected "final 3/2/5/0" is 5 - 3. It
  // also shows that reading goes on past the finish for what comes right behind it.
  MockResponse held = MockResponse::event_stream(
      {delta(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}]})"),
       finish("tool_calls"),
       data(R"({"choices":[],"usage":{"prompt_tokens":3,"total_tokens":5}})")});
  // A minute of keep-alives, then a connection that stays open.
  for (int k = 0; k < 600; ++k) {
    held.body.push_back({": keep-alive\n\n", std::chrono::milliseconds(100)});
  }
  // Keeps the connection open after the last piece, so a reader waiting for the body's end would
  // not get its answer.
  held.hang = true;
  MockProviderServer server({held});
  auto response = model_for(server)->stream(request_of("hi"));
  ASSERT_TRUE(response);
  EXPECT_EQ(drain(*response),
            (std::vector<std::string>{"name a f", "args a {}", "call a f {}", "final 3/2/5/0"}));
  // The server handles its connections on its own time, so the test waits for it before asking
  // which responses were abandoned.
  server.wait_until_served(1);
  // The braces make a vector with the one element 0, not an empty one: the response at index 0 was
  // given up by the client before its body had been sent in full.
  EXPECT_EQ(server.abandoned(), std::vector<std::size_t>{0});
}

// An answer that went on after a finish reason is whole only at its end, "[DONE]" or the close
// of its quiet window: a reset, a close mid-body or an in-band error before that cuts it, and
// none of its calls comes out. A finish that nothing of the answer followed still stands.
TEST(ChatCompletionsStream, AnAnswerThatWentOnAfterAFinishAndIsThenCutIsNoAnswer) {
  // Text and finish reason share a chunk, as with proxies that mark each piece as finished. From
  // the second such chunk on, the answer has gone on after a finish.
  auto text_stop = [](const std::string& text) {
    return data(R"({"choices":[{"index":0,"delta":{"content":")" + text +
                R"("},"finish_reason":"stop"}]})");
  };
  // A piece of call a's arguments with a finish beside it; the first piece names the call.
  auto piece = [](bool first, const std::string& arguments) {
    // The later pieces carry neither id nor name and belong to call a by their index 0.
    json::Value fragment = {{"index", 0}, {"function", {{"arguments", arguments}}}};
    if (first) {
      fragment["id"] = "a";
      fragment["function"]["name"] = "f";
    }
    // Built as a JSON value and dumped, so the quotes in the argument pieces are escaped properly.
    // The doubled braces make the one-element lists for the choices and the tool calls.
    return data(json::dump(json::Value{{"choices",
                                        {{{"index", 0},
                                          {"delta", {{"tool_calls", {fragment}}}},
                                          {"finish_reason", "tool_calls"}}}}}));
  };
  // How the connection behaves after the events: reset, closed in the middle of the body, or kept
  // open. With kHeld the failure can come from the in-band error alone.
  enum class End { kReset, kCut, kHeld };
  struct Case {
    std::string name;
    std::vector<std::string> events;
    End end;
    std::string error;  // how the error item starts
  };
  // Just the beginning is compared, since the rest of a transport error's text depends on how the
  // connection broke.
  const std::string transport = "error ProviderError: Http client error: ";
  const std::vector<Case> cases = {
      {"stop on every text chunk, reset",
       {text_stop("Alpha "), text_stop("beta "), text_stop("gamma. ")},
       End::kReset,
       transport},
      {"stop on every text chunk, closed mid-body",
       {text_stop("Alpha "), text_stop("beta ")},
       End::kCut,
       transport},
      {"a finish on every argument piece, reset mid-arguments",
       {piece(true, R"({"cmd": )"), piece(false, R"("echo LE)")},
       End::kReset,
       transport},
      {"a finish on every chunk, then an in-band error",
       {text_stop("Alpha "), text_stop("beta "),
        data(R"({"choices":[],"error":{"message":"upstream failed","type":"server_error"}})")},
       End::kHeld,
       "error ProviderError: upstream failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockResponse cut = MockResponse::event_stream(c.events);
    // At most one of the three flags is set, so each case tests a single kind of ending.
    cut.reset = c.end == End::kReset;
    cut.cut = c.end == End::kCut;
    cut.hang = c.end == End::kHeld;
    MockProviderServer server({cut});
    auto response = model_for(server)->stream(request_of("hi"));
    ASSERT_TRUE(response);
    // What came before the failure may be lost with the connection; the failure, then the
    // final response, and no call, whatever came.
    const auto items = drain(*response);
    // Guards the index below: with fewer than two items, the unsigned size minus 2 would wrap
    // around.
    ASSERT_GE(items.size(), 2u);
    EXPECT_TRUE(items[items.size() - 2].starts_with(c.error)) << ::testing::PrintToString(items);
    EXPECT_EQ(items.back(), "final 0/0/0/0");
    // The half-sent arguments {"cmd": "echo LE must not come out as a call, even though a
    // "tool_calls" finish stood beside each piece.
    for (const auto& item : items) EXPECT_FALSE(item.starts_with("call ")) << item;
  }
  // A whole answer (its finish, then usage) followed by a reset stays whole.
  MockResponse whole = MockResponse::event_stream(
      {delta(R"({"content":"Sure"})"), finish("stop"),
       data(R"({"choices":[],"usage":{"prompt_tokens":3,"total_tokens":5}})")});
  // The usage chunk after the finish has no part of the answer in it, so the finish still stands
  // and the reset is not reported.
  whole.reset = true;
  MockProviderServer server({whole});
  auto response = model_for(server)->stream(request_of("hi"));
  ASSERT_TRUE(response);
  EXPECT_EQ(drain(*response), (std::vector<std::string>{"text Sure", "final 3/2/5/0"}));
}

// A chunk that adds nothing does not hold a finished answer open: with a finish repeated every
// 100 ms for a minute, the answer ends a second after the first and the body is left unread.
// Parts of the answer that follow a finish each start the window over: calls 0.4 s apart, two
// seconds in all, each come out, on a connection held open.
TEST(ChatCompletionsStream, OnlyWhatAddsToTheAnswerHoldsItOpen) {
  const std::string first =
      delta(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}]})");
  MockResponse repeated = MockResponse::event_stream({first, finish("tool_calls")});
  // The repeated finishes come 100 ms apart, well inside the one-second window. If they started it
  // over, the answer would stay open for the whole minute.
  for (int k = 0; k < 600; ++k) {
    repeated.body.push_back({finish("tool_calls"), std::chrono::milliseconds(100)});
  }
  MockResponse spread = MockResponse::event_stream({first, finish("tool_calls")});
  // Five more calls with the ids b to f at the indexes 1 to 5. The gaps of 400 ms fit into the
  // window, but the five together take 2 s, so the later calls come out only if each part starts
  // the window over.
  for (int k = 1; k <= 5; ++k) {
    const std::string id = std::string(1, static_cast<char>('a' + k));
    spread.body.push_back({delta(R"({"tool_calls":[{"index":)" + std::to_string(k) + R"(,"id":")" +
                                 id + R"(","function":{"name":"f","arguments":"{}"}}]})"),
                           std::chrono::milliseconds(400)});
  }
  // The body does not end by itself, so this answer too has to be ended by the window running out.
  spread.hang = true;
  // The responses are served in this order, and the indexes reported as abandoned refer to it: 0
  // is the repeated finish, 1 the spread calls.
  MockProviderServer server({repeated, spread});
  auto response = model_for(server)->stream(request_of("hi"));
  ASSERT_TRUE(response);
  EXPECT_EQ(drain(*response),
            (std::vector<std::string>{"name a f", "args a {}", "call a f {}", "final 0/0/0/0"}));
  response = model_for(server)->stream(request_of("hi"));
  ASSERT_TRUE(response);
  std::vector<std::string> calls;
  // Keeps the finished calls alone; the name and argument deltas in between are covered by other
  // tests.
  for (const auto& item : drain(*response)) {
    if (item.starts_with("call ")) calls.push_back(item);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"call a f {}", "call b f {}", "call c f {}",
                                             "call d f {}", "call e f {}", "call f f {}"}));
  // The repeated finish's body was left unread; the calls' was read to its end.
  server.wait_until_served(2);
  EXPECT_EQ(server.abandoned(), std::vector<std::size_t>{0});
}

// Arguments nested past the reader's depth limit stay the text they arrived as.
TEST(ChatCompletionsStream, DeeplyNestedArgumentsStayText) {
  // An object whose one value is 100000 arrays inside each other: valid JSON, but too deep for the
  // reader.
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // Written through the JSON library so that the long text is escaped correctly as a string inside
  // the chunk. The chunk itself is shallow, so its own parsing succeeds and the depth matters only
  // for the arguments.
  const nlohmann::ordered_json chunk = {
      {"choices",
       {{{"delta",
          {{"tool_calls",
            {{{"index", 0}, {"id", "c1"}, {"function", {{"name", "f"}, {"arguments", deep}}}}}}}},
         {"finish_reason", "tool_calls"}}}}};
  MockProviderServer server({MockResponse::event_stream({"data: " + chunk.dump() + "\n\n"})});
  auto response = model_for(server)->stream(request_of("hi"));
  ASSERT_TRUE(response);
  const auto items = drain(*response);
  // Name, arguments, call and final. The second item is the long argument text itself and is not
  // compared.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], "name c1 f");
  // The expected arguments are a JSON string, quoted and escaped, not an object. The call still
  // comes out with its text complete instead of failing the answer.
  EXPECT_EQ(items[2], "call c1 f " + nlohmann::ordered_json(deep).dump());
  EXPECT_EQ(items[3], "final 0/0/0/0");
}

// What cannot be converted makes stream itself return the error, unlike an HTTP failure, which
// arrives as an item. The server has no response queued, and its request count stays at zero.
TEST(ChatCompletionsStream, ConversionErrorsComeBackBeforeAnyRequest) {
  MockProviderServer server;
  auto request = request_of("hi");
  request.tool_choice = neutral::ToolChoice{neutral::ToolChoice::Specific{{"f"}}};
  auto response = model_for(server)->stream(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().to_string(),
            "ProviderError: Provider doesn't support only using specific tools");
  request = request_of("hi");
  // The extra parameters are merged into the body's object, so a bare boolean has no keys to add
  // and is refused.
  request.additional_params = json::Value(true);
  response = model_for(server)->stream(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().to_string(),
            "JsonError: can only flatten structs and maps (got a boolean)");
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace quorl::providers::openai::completion
