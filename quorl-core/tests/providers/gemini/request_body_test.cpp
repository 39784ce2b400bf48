/*
 * Pins the exact JSON text built for a Gemini completion request, and the error texts given when a
 * request cannot become a body. Requests start from a message history, get some settings changed,
 * and pass through create_request_body and then write_body. Comparing the compact text as a string
 * makes key order, explicit nulls and omitted keys all count; the parallel-call test parses the
 * text back instead. The last test covers the model name, which is resolved apart from the body.
 */
#include "providers/gemini/completion/request_body.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "agent/prompt_request/history.hpp"
#include "neutral_request.hpp"

namespace quorl::providers::gemini::completion {
namespace {

namespace neutral = quorl::completion;
using neutral::Message;

neutral::CompletionRequest request(std::vector<Message> history) {
  return korvane::test_support::history_request(std::move(history));
}

// Either step can fail, and its error text comes back in place of the body, so a test compares one
// string whether it expects success or failure. The request is taken by value: a test can pass r,
// change a field and pass it again.
std::string body_of(neutral::CompletionRequest r) {
  auto body = create_request_body(std::move(r));
  if (!body) return body.error().to_string();
  auto text = write_body(*body, json::TextWriter::Style::Compact);
  return text ? *text : text.error().to_string();
}

// A fragment, not a whole object: callers supply the comma before it and the closing brace after
// it. As a plain pointer it also needs a std::string on the other side of the +.
const char* kTail = R"("safetySettings":null,"systemInstruction":null)";

TEST(GeminiRequestBody, MinimalRequestWritesNullSettings) {
  EXPECT_EQ(
      body_of(request({Message::user("hi")})),
      R"({"contents":[{"parts":[{"thought":false,"text":"hi"}],"role":"user"}],)"
      R"("toolConfig":null,"generationConfig":null,"safetySettings":null,"systemInstruction":null})");
}

TEST(GeminiRequestBody, RequestSettingsAlwaysReachTheGenerationConfig) {
  auto r = request({Message::user("hi")});
  r.temperature = 0.2;
  r.max_tokens = 16384;
  const std::string contents =
      R"({"contents":[{"parts":[{"thought":false,"text":"hi"}],"role":"user"}],)";
  EXPECT_EQ(
      body_of(r),
      contents +
          R"("toolConfig":null,"generationConfig":{"maxOutputTokens":16384,"temperature":0.2},)" +
          kTail + "}");

  // The request's own fields win over the same keys in the extra generationConfig: temperature
  // stays 0.2, not 0.9, while topK, which has no rival, is carried over as 40.
  r.additional_params = json::Value::parse(R"({"generationConfig":{"topK":40,"temperature":0.9}})");
  EXPECT_EQ(
      body_of(r),
      contents +
          R"("toolConfig":null,"generationConfig":{"maxOutputTokens":16384,"temperature":0.2,"topK":40},)" +
          kTail + "}");

  // An output schema brings defaults with it: 4096 tokens and temperature 1.0 are written although
  // this test sets neither, whereas the minimal request has a null generationConfig.
  auto schema = request({Message::user("hi")});
  schema.output_schema = json::Value::parse(R"({"type":"object"})");
  EXPECT_EQ(
      body_of(schema),
      contents +
          R"("toolConfig":null,"generationConfig":{"responseMimeType":"application/json","responseJsonSchema":{"type":"object"},"maxOutputTokens":4096,"temperature":1.0},)" +
          kTail + "}");
  // An explicit limit replaces its own default and no other: 10 takes the place of 4096,
  // temperature remains 1.0.
  schema.max_tokens = 10;
  EXPECT_EQ(
      body_of(schema),
      contents +
          R"("toolConfig":null,"generationConfig":{"responseMimeType":"application/json","responseJsonSchema":{"type":"object"},"maxOutputTokens":10,"temperature":1.0},)" +
          kTail + "}");
}

// The prompt loop stores each tool result as a user message of its own; the service takes the
// answers to a turn's parallel calls only together, in the content right after the calls, each
// with the id its call came with.
TEST(GeminiRequestBody, ParallelCallResultsShareOneContentAfterTheCalls) {
  using korvane::test_support::assistant_turn;
  using quorl::agent::prompt_request::tool_result_to_user_message;
  // The second call has no id, so both it and its answer are written without the key. The system
  // text between the last result and the question does not split the content: the question becomes
  // the third part after the two answers.
  auto r = request(
      {Message::user("fix"),
       assistant_turn("two reads",
                      {{"read_file", "fc-1", "read_file", json::Value{{"path", "a"}}},
                       {"read_file", std::nullopt, "read_file", json::Value{{"path", "b"}}}}),
       tool_result_to_user_message("read_file", "fc-1", "A"),
       tool_result_to_user_message("read_file", std::nullopt, "B"), Message::system("aside"),
       Message::user("and now?")});
  // Parsing both sides lets the expected text be laid out over several lines; ordered_json still
  // compares object keys in order.
  const auto contents = nlohmann::ordered_json::parse(body_of(std::move(r))).at("contents");
  EXPECT_EQ(contents, nlohmann::ordered_json::parse(R"([
      {"parts":[{"thought":false,"text":"fix"}],"role":"user"},
      {"parts":[{"thought":false,"text":"two reads"},
                {"thought":false,"functionCall":{"name":"read_file","args":{"path":"a"},"id":"fc-1"}},
                {"thought":false,"functionCall":{"name":"read_file","args":{"path":"b"}}}],
       "role":"model"},
      {"parts":[{"thought":false,"functionResponse":{"name":"read_file","response":{"result":"A"},
                                                     "id":"fc-1"}},
                {"thought":false,"functionResponse":{"name":"read_file","response":{"result":"B"}}},
                {"thought":false,"text":"and now?"}],
       "role":"user"}])"));
}

TEST(GeminiRequestBody, SystemTextsDocumentsAndExtraKeys) {
  // System texts leave the turns wherever they stand. They are gathered after the preamble in
  // history order, giving pre, one, two, and the empty one adds no part.
  auto r = request({Message::system("one"), Message::user("hi"), Message::system(""),
                    Message::assistant("yo"), Message::system("two")});
  r.preamble = "pre";
  // The document is written as a part of its own at the front of the user content, before the text
  // "hi".
  r.documents = {neutral::request::Document{"d1", "doc text", {}}};
  // The tools key is taken out of the extras and the last key fills its place: a, tools, b, c,
  // toolConfig is written as a, toolConfig, b, c. Removing it in another way would change this
  // order.
  r.additional_params =
      json::Value::parse(R"({"a":1,"tools":[],"b":2,"c":3,"toolConfig":{"x":1}})");
  r.tool_choice = neutral::ToolChoice{neutral::ToolChoice::Specific{{"read_file"}}};
  EXPECT_EQ(
      body_of(r),
      R"({"contents":[{"parts":[{"thought":false,"text":"<file id: d1>\ndoc text\n</file>\n"},)"
      R"({"thought":false,"text":"hi"}],"role":"user"},)"
      R"({"parts":[{"thought":false,"text":"yo"}],"role":"model"}],)"
      R"("toolConfig":{"functionCallingConfig":{"mode":"ANY","allowed_function_names":["read_file"]}},)"
      R"("generationConfig":null,"safetySettings":null,)"
      R"("systemInstruction":{"parts":[{"thought":false,"text":"pre"},{"thought":false,"text":"one"},)"
      R"({"thought":false,"text":"two"}],"role":"model"},"a":1,"toolConfig":{"x":1},"b":2,"c":3})");

  // With nothing but an empty system text, contents is an empty list and systemInstruction stays
  // null rather than holding no parts.
  auto only_system = request({Message::system("")});
  EXPECT_EQ(body_of(only_system), R"({"contents":[],"toolConfig":null,"generationConfig":null,)" +
                                      std::string(kTail) + "}");
}

TEST(GeminiRequestBody, FunctionToolComesBeforeExtraTools) {
  auto r = request({Message::user("hi")});
  // The second tool's object schema has no properties, so its declaration is written without a
  // parameters key; its empty description is still written.
  r.tools = {
      {"read_file", "Read",
       json::Value::parse(
           R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})")},
      {"noop", "", json::Value::parse(R"({"type":"object","properties":{}})")}};
  // Extra tools are appended as further entries of the same list, after the one entry that holds
  // both function declarations.
  r.additional_params = json::Value::parse(R"({"tools":[{"k":1}]})");
  r.tool_choice = neutral::ToolChoice{neutral::ToolChoice::Auto{}};
  EXPECT_EQ(
      body_of(r),
      R"({"contents":[{"parts":[{"thought":false,"text":"hi"}],"role":"user"}],)"
      R"("tools":[{"functionDeclarations":[{"name":"read_file","description":"Read",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}},)"
      R"({"name":"noop","description":""}],"codeExecution":null},{"k":1}],)"
      R"("toolConfig":{"functionCallingConfig":{"mode":"AUTO"}},"generationConfig":null,)" +
          std::string(kTail) + "}");
  // Without function tools no functionDeclarations entry is made, so the extra tool stands alone
  // in the list.
  auto extra_only = request({Message::user("hi")});
  extra_only.additional_params = json::Value::parse(R"({"tools":[{"k":1}]})");
  EXPECT_NE(body_of(extra_only).find(R"("tools":[{"k":1}],"toolConfig")"), std::string::npos);
  // An empty extra list leaves the tools key out altogether instead of writing an empty list.
  auto empty = request({Message::user("hi")});
  empty.additional_params = json::Value::parse(R"({"tools":[]})");
  EXPECT_EQ(body_of(empty).find("\"tools\""), std::string::npos);
}

TEST(GeminiRequestBody, FailuresInTheirOrder) {
  struct Case {
    const char* params;
    const char* error;
  };
  // The second case has two faults, a null tools and a generationConfig that is no object. The
  // tools error is the one reported, so that payload is checked before the rest of the parameters.
  const Case cases[] = {
      {R"({"tools":"x"})",
       "RequestError: Invalid Gemini `additional_params.tools` payload: invalid type: string "
       "\"x\", expected a sequence"},
      {R"({"tools":null,"generationConfig":1})",
       "RequestError: Invalid Gemini `additional_params.tools` payload: invalid type: null, "
       "expected a sequence"},
      {R"("x")", "JsonError: invalid type: string \"x\", expected struct AdditionalParameters"},
      {"null", "JsonError: invalid type: null, expected struct AdditionalParameters"},
      {R"({"generationConfig":{"maxOutputTokens":-1}})",
       "JsonError: invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = request({Message::user("hi")});
    r.additional_params = json::Value::parse(c.params);
    // Every case also carries a tool that cannot be converted. Its error must not show up, which
    // proves that the additional parameters are checked before the function tools.
    r.tools = {{"bad", "", json::Value(1)}};
    EXPECT_EQ(body_of(r), c.error) << c.params;
  }
  // The same tool with no bad parameters ahead of it: now its own error surfaces.
  auto bad_tool = request({Message::user("hi")});
  bad_tool.tools = {{"bad", "", json::Value(1)}};
  EXPECT_EQ(body_of(bad_tool),
            "ProviderError: Tool 'bad' could not be converted to a schema: "
            "ResponseError(\"Expected a JSON object for Schema\")");
  auto bad_message = request(
      {Message{Message::User{neutral::OneOrMany<neutral::UserContent>::one(neutral::UserContent{
          neutral::Image{neutral::DocumentSourceKind::base64("AA=="), neutral::ImageMediaType::SVG,
                         std::nullopt, std::nullopt}})}}});
  EXPECT_EQ(body_of(bad_message),
            "RequestError: Message conversion error: Unsupported image media type SVG");
}

TEST(GeminiRequestBody, ModelOverrideWins) {
  auto r = request({Message::user("hi")});
  EXPECT_EQ(resolve_request_model("gemini-a", r), "gemini-a");
  // Presence decides, not content: an empty override still replaces the default model.
  r.model_override = "";
  EXPECT_EQ(resolve_request_model("gemini-a", r), "");
  r.model_override = "gemini-b";
  EXPECT_EQ(resolve_request_model("gemini-a", r), "gemini-b");
}

}  // namespace
}  // namespace quorl::providers::gemini::completion
