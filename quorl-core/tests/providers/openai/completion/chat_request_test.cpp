/*
 * Checks how a provider-neutral completion request becomes the JSON body of an OpenAI chat
 * completions call, down to the order of its keys. Small builders make the messages, tool calls
 * and tool results, and body_of runs the conversion, the JSON writing and the dump in turn. A
 * failure at either of the first two steps becomes a string starting with "error ", so one string
 * comparison serves both the accepted and the refused requests. No server or model takes part.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/dump.hpp"
#include "neutral_request.hpp"
#include "providers/openai/completion/request.hpp"

namespace quorl::providers::openai::completion {
namespace {

namespace n = quorl::completion;
using n::Message;
using n::OneOrMany;
using n::UserContent;

// The arguments are held as parsed JSON here, while the expected body carries them as a string:
// {"a":1} is written as "{\"a\":1}".
n::AssistantContent call(std::string id, std::string name, const char* args) {
  return {n::ToolCall{std::move(id), std::nullopt,
                      n::ToolFunction{std::move(name), json::Value::parse(args)}, std::nullopt,
                      std::nullopt}};
}

// The result of many is dereferenced without a check, so pass at least one item; the same holds
// for user and tool_result.
Message assistant(std::vector<n::AssistantContent> items) {
  return {
      Message::Assistant{std::nullopt, *OneOrMany<n::AssistantContent>::many(std::move(items))}};
}

Message user(std::vector<UserContent> items) {
  return {Message::User{*OneOrMany<UserContent>::many(std::move(items))}};
}

// Keeps the texts as separate parts, so that {"x", "y"} shows how the conversion joins them into
// "x\ny".
UserContent tool_result(std::string id, std::vector<std::string> texts) {
  std::vector<n::ToolResultContent> content;
  for (auto& t : texts) content.push_back({n::Text{std::move(t)}});
  return {n::ToolResult{std::move(id), std::nullopt,
                        *OneOrMany<n::ToolResultContent>::many(std::move(content))}};
}

n::CompletionRequest request(std::vector<Message> history) {
  return korvane::test_support::history_request(std::move(history));
}

// The conversion and the JSON writing can fail independently, so both results are checked before
// use.
std::string body_of(n::CompletionRequest r, bool strict = false, bool array = false) {
  auto converted = CompletionRequest::try_from({"m", std::move(r), strict, array});
  if (!converted) return "error " + converted.error().to_string();
  auto body = to_json(*converted);
  if (!body) return "error " + body.error().to_string();
  return json::dump(*body);
}

// Has neither "required" nor "additionalProperties", so the strict case shows them being added
// (["a"] and false), and the case without strict shows the schema passing through as it is.
const json::Value kSchema =
    json::Value::parse(R"({"type":"object","properties":{"a":{"type":"string"}}})");

TEST(ChatCompletionsRequest, WritesTheExactBody) {
  auto reasoning = n::Reasoning::new_("r1");
  // The encrypted part must stay out of the body: together with the later reasoning "r2", the
  // expected reasoning_content is exactly "r1r2".
  reasoning.content.push_back({n::ReasoningContent::Encrypted{"secret"}});
  // The system message is part of the history here, and the expected body puts the document's user
  // message ahead of it.
  auto with_docs = request({Message::system("sys"), Message::user("q")});
  with_docs.documents = {{"d1", "doc", {}}};
  auto strict_tools = request({Message::user("q")});
  strict_tools.tools = {{"f", "does f", kSchema}};
  strict_tools.tool_choice = n::ToolChoice{n::ToolChoice::Required{}};
  // Copied after the tool and the Required choice are set, so both carry over. The history holds
  // no tool message, and the expected body therefore has no response_format in spite of the output
  // schema.
  auto schema_with_tools = strict_tools;
  schema_with_tools.output_schema = json::Value::parse(R"({"title":"Out","type":"object"})");
  // This schema has no title, so the response format takes the name "response_schema". It also
  // gains "additionalProperties":false although the case runs with strict off.
  auto schema_no_tools = request({Message::user("q")});
  schema_no_tools.output_schema = json::Value::parse(R"({"type":"object"})");
  schema_no_tools.temperature = 0.5;
  schema_no_tools.max_tokens = 100;
  auto params = request({Message::user("q")});
  // "model" already has a place in the body and is replaced there, while top_p is new and goes to
  // the end.
  params.additional_params = json::Value::parse(R"({"model":"other","top_p":1})");

  struct Case {
    const char* name;
    n::CompletionRequest request;
    bool strict;
    bool array;
    std::string expected;
  };
  // A lone text is written as a plain string and two parts as an array. A user message with tool
  // results becomes one tool message per result, and the text between them is dropped.
  const Case cases[] = {
      {"single text", request({Message::user("hi")}), false, false,
       R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
      {"several parts", request({user({UserContent::text("a"), UserContent::text("b")})}), false,
       false,
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})"},
      {"tool results joined, other items dropped",
       request({user({tool_result("t1", {"x", "y"}), UserContent::text("dropped"),
                      tool_result("t2", {"z"})})}),
       false, false,
       R"({"model":"m","messages":[{"role":"tool","tool_call_id":"t1","content":"x\ny"},{"role":"tool","tool_call_id":"t2","content":"z"}]})"},
      {"tool content array", request({user({tool_result("t1", {"x", "y"})})}), false, true,
       R"({"model":"m","messages":[{"role":"tool","tool_call_id":"t1","content":[{"type":"text","text":"x\ny"}]}]})"},
      {"assistant tool calls only and reasoning",
       request(
           {Message::user("q"),
            assistant({{reasoning}, call("c1", "f", R"({"a":1})"), {n::Reasoning::new_("r2")}})}),
       false, false,
       R"({"model":"m","messages":[{"role":"user","content":"q"},{"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}],"reasoning_content":"r1r2"}]})"},
      {"documents after the preamble", with_docs, false, false,
       R"({"model":"m","messages":[{"role":"user","content":"<file id: d1>\ndoc\n</file>\n"},{"role":"system","content":[{"type":"text","text":"sys"}]},{"role":"user","content":"q"}]})"},
      {"strict tools", strict_tools, true, false,
       R"({"model":"m","messages":[{"role":"user","content":"q"}],"tools":[{"type":"function","function":{"name":"f","description":"does f","parameters":{"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false,"required":["a"]},"strict":true}}],"tool_choice":"required"})"},
      {"output schema with tools and no tool message", schema_with_tools, false, false,
       R"({"model":"m","messages":[{"role":"user","content":"q"}],"tools":[{"type":"function","function":{"name":"f","description":"does f","parameters":{"type":"object","properties":{"a":{"type":"string"}}}}}],"tool_choice":"required"})"},
      {"output schema without tools", schema_no_tools, false, false,
       R"({"model":"m","messages":[{"role":"user","content":"q"}],"temperature":0.5,"max_tokens":100,"response_format":{"type":"json_schema","json_schema":{"name":"response_schema","strict":true,"schema":{"type":"object","additionalProperties":false}}}})"},
      {"additional parameters replace the model", params, false, false,
       R"({"model":"other","messages":[{"role":"user","content":"q"}],"top_p":1})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(body_of(c.request, c.strict, c.array), c.expected) << c.name;
}

TEST(ChatCompletionsRequest, RefusesWhatTheWireCannotCarry) {
  // A base64 image is sent as a data URI, which cannot be formed without the media type.
  n::Image base64_no_type{n::DocumentSourceKind::base64("AAA"), std::nullopt, n::ImageDetail::High,
                          std::nullopt};
  n::Document url_doc{n::DocumentSourceKind::url("http://x"), std::nullopt, std::nullopt};
  std::vector<n::ToolResultContent> image_result{
      {n::Image{n::DocumentSourceKind::url("http://i"), std::nullopt, std::nullopt, std::nullopt}}};
  struct Case {
    n::CompletionRequest request;
    std::string error;
  };
  // In the last case the assistant message holds reasoning alone and gives no wire message, so
  // nothing is left to send and the whole request is refused.
  const Case cases[] = {
      {request({user({{base64_no_type}})}),
       "RequestError: Message conversion error: OpenAI Image URI must have media type"},
      {request({user({{url_doc}})}),
       "RequestError: Message conversion error: Documents must be base64 or a string"},
      {request({user({{n::ToolResult{"t", std::nullopt,
                                     *OneOrMany<n::ToolResultContent>::many(image_result)}}})}),
       "RequestError: Message conversion error: OpenAI does not support images in tool results. "
       "Tool results must be text."},
      {request({assistant({{n::Reasoning::new_("only")}})}),
       "RequestError: OpenAI Chat Completions request has no provider-compatible messages after "
       "conversion"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_of(c.request), "error " + c.error);
}

// Fills in what the neutral items leave out: an image without a detail gets "auto", and audio
// without a media type gets the format "mp3". The PNG type goes into the data URI's prefix.
TEST(ChatCompletionsRequest, ImagesAndAudio) {
  n::Image png{n::DocumentSourceKind::base64("AAA"), n::ImageMediaType::PNG, n::ImageDetail::High,
               std::nullopt};
  n::Image url{n::DocumentSourceKind::url("http://i"), std::nullopt, std::nullopt, std::nullopt};
  n::Audio audio{n::DocumentSourceKind::base64("BBB"), std::nullopt, std::nullopt};
  EXPECT_EQ(
      body_of(request({user({{png}, {url}, {audio}})})),
      R"({"model":"m","messages":[{"role":"user","content":[)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAA","detail":"high"}},)"
      R"({"type":"image_url","image_url":{"url":"http://i","detail":"auto"}},)"
      R"({"type":"audio","input_audio":{"data":"BBB","format":"mp3"}}]}]})");
}

}  // namespace
}  // namespace quorl::providers::openai::completion
