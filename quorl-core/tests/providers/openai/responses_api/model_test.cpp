/*
 * Checks how provider-neutral messages and completion requests become OpenAI Responses JSON, first
 * in memory and then as bytes received by a local mock server. Small builders make messages;
 * items_of converts one message and body_of a whole request, both returning either JSON or the
 * error's text. The model tests stream through a real client and read back what the server
 * recorded. The last two use whole_body as the reference and posted as the actual result, sending
 * many requests through one model so that anything carried over from an earlier request would show
 * up as a byte difference.
 */
#include "providers/openai/responses_api/model.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/dump.hpp"
#include "mock_provider.hpp"
#include "mock_responses.hpp"
#include "providers/openai/responses_api/convert.hpp"

namespace quorl::providers::openai::responses_api {
namespace {

namespace n = quorl::completion;
namespace mr = korvane::test_support::responses;
using korvane::test_support::MockProviderServer;
using n::Message;
using n::OneOrMany;
using n::UserContent;
using Kind = n::DocumentSourceKind;

// many yields a value that is dereferenced without a check, so the list must hold at least one
// item. The builders below follow the same rule.
Message user(std::vector<UserContent> items) {
  return {Message::User{*OneOrMany<UserContent>::many(std::move(items))}};
}

// The id belongs to the message, not to its parts: it appears as "id":"msg_1" on the output
// message item, and the key is left out when there is none.
Message assistant(std::optional<std::string> id, std::vector<n::AssistantContent> items) {
  return {
      Message::Assistant{std::move(id), *OneOrMany<n::AssistantContent>::many(std::move(items))}};
}

// The fixed "tr" is the result's own id and appears in none of the expected items; the API links a
// result to its call through call_id, which is why that one is a parameter.
UserContent tool_result(std::optional<std::string> call_id, std::vector<n::ToolResultContent> c) {
  return {n::ToolResult{"tr", std::move(call_id),
                        *OneOrMany<n::ToolResultContent>::many(std::move(c))}};
}

n::ToolResultContent text_content(std::string t) { return {n::Text{std::move(t)}}; }
// Serves to provoke the refusal of non-text tool output, so its address is never loaded.
n::ToolResultContent image_content() {
  return {n::Image{Kind::url("http://i"), std::nullopt, std::nullopt, std::nullopt}};
}

// Carries a signature and extra parameters on purpose: the expected items contain neither "sig"
// nor "x". The arguments object is sent as a string of JSON, so {"a":1} becomes "{\"a\":1}".
n::AssistantContent call(std::optional<std::string> call_id) {
  return {n::ToolCall{"fc_1", std::move(call_id),
                      n::ToolFunction{"f", json::Value::parse(R"({"a":1})")}, "sig",
                      json::Value{{"x", 1}}}};
}

// The blocks keep the order given, which matters because the order decides which encrypted content
// is sent.
n::AssistantContent reasoning(std::optional<std::string> id,
                              std::vector<n::ReasoningContent> blocks) {
  return {n::Reasoning{std::move(id), std::move(blocks)}};
}

// The type and detail are optional so that the defaults can be tested: no detail is written as
// "auto", and no type leaves the media type in a data URL empty, as in data:;base64,AAA.
UserContent image(Kind data, std::optional<n::ImageMediaType> type,
                  std::optional<n::ImageDetail> detail) {
  return {n::Image{std::move(data), type, detail, std::nullopt}};
}

// The media type picks the conversion: PDF becomes an input_file, while a plain string or base64
// of another or no type is sent as input_text.
UserContent document(Kind data, std::optional<n::DocumentMediaType> type) {
  return {n::Document{std::move(data), type, std::nullopt}};
}

// The message's items as a JSON array, or the error's text.
std::string items_of(Message m) {
  auto items = input_items_from(std::move(m));
  // One item that cannot be converted fails the whole message, so no partial array is returned.
  if (!items) return items.error().to_string();
  json::Value out = json::Value::array();
  // Appends in the converter's order, which makes the order of items part of the comparison.
  for (const auto& item : *items) out.push_back(to_json(item));
  return json::dump(out);
}

// Pairs a message with either its JSON items or its error text. items_of takes its argument by
// value, so it converts a copy and leaves the shared parameter intact.
struct ConversionCase {
  std::string name;
  Message message;
  std::string expected;
  friend void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }
};

// Plain reasoning text is sent as a summary_text entry just as a summary is, and its signature is
// dropped.
const n::ReasoningContent kT{n::ReasoningContent::Text{"T", "sig"}};
const n::ReasoningContent kE{n::ReasoningContent::Encrypted{"E"}};
// Redacted content competes with encrypted content for the single encrypted_content field, and the
// first of the two wins: blocks R, E give "R", while T, E, R, S give "E".
const n::ReasoningContent kR{n::ReasoningContent::Redacted{"R"}};
const n::ReasoningContent kS{n::ReasoningContent::Summary{"S"}};

class Conversion : public ::testing::TestWithParam<ConversionCase> {};

// Compares dumped text, not parsed JSON, so key order and left-out keys count as well.
TEST_P(Conversion, GivesItemsOrRefuses) {
  EXPECT_EQ(items_of(GetParam().message), GetParam().expected);
}

// Several rows pin down order. Tool results are converted one content at a time: without a call
// id, text then image fails on the missing id, while image then text fails on the image first. One
// result with two texts becomes two outputs sharing call id c1. For the assistant, reasoning moves
// to the front: text, call, reasoning is sent as reasoning, message, function_call. Base64 in a
// document without a media type is passed on undecoded, so "SGk=" stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Responses, Conversion,
    ::testing::Values(
        ConversionCase{
            "System", Message::system("Be brief."),
            R"([{"type":"message","role":"system","content":[{"type":"input_text","text":"Be brief."}]}])"},
        ConversionCase{
            "TextImageText",
            user({UserContent::text("a"),
                  image(Kind::url("https://x/i.png"), std::nullopt, std::nullopt),
                  UserContent::text("b")}),
            R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"a"}]},)"
            R"({"type":"message","role":"user","content":[{"type":"input_image","image_url":"https://x/i.png","detail":"auto"}]},)"
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"b"}]}])"},
        ConversionCase{
            "TwoToolResults",
            user({tool_result("c1", {text_content("x")}), tool_result("c2", {text_content("y")})}),
            R"([{"type":"function_call_output","call_id":"c1","output":"x","status":"completed"},)"
            R"({"type":"function_call_output","call_id":"c2","output":"y","status":"completed"}])"},
        ConversionCase{
            "ToolResultTwoTexts", user({tool_result("c1", {text_content("x"), text_content("y")})}),
            R"([{"type":"function_call_output","call_id":"c1","output":"x","status":"completed"},)"
            R"({"type":"function_call_output","call_id":"c1","output":"y","status":"completed"}])"},
        ConversionCase{"ToolResultTextThenImage",
                       user({UserContent::text("before"),
                             tool_result("c1", {text_content("x"), image_content()})}),
                       "ProviderError: This thing only supports text!"},
        ConversionCase{"ToolResultWithoutCallIdText",
                       user({tool_result(std::nullopt, {text_content("x"), image_content()})}),
                       "RequestError: Tool result `call_id` is required for OpenAI Responses API"},
        ConversionCase{"ToolResultWithoutCallIdImage",
                       user({tool_result(std::nullopt, {image_content(), text_content("x")})}),
                       "ProviderError: This thing only supports text!"},
        ConversionCase{
            "PngBase64High",
            user({image(Kind::base64("iVBO"), n::ImageMediaType::PNG, n::ImageDetail::High)}),
            R"([{"type":"message","role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,iVBO","detail":"high"}]}])"},
        ConversionCase{
            "Base64WithoutMediaType",
            user({image(Kind::base64("AAA"), std::nullopt, std::nullopt)}),
            R"([{"type":"message","role":"user","content":[{"type":"input_image","image_url":"data:;base64,AAA","detail":"auto"}]}])"},
        ConversionCase{"RawImage",
                       user({image(Kind::raw({1, 2}), n::ImageMediaType::PNG, std::nullopt)}),
                       "RequestError: Raw file data not supported, encode as base64 first"},
        ConversionCase{"StringImage",
                       user({image(Kind::string("pic"), std::nullopt, std::nullopt)}),
                       "RequestError: Unsupported document type: pic"},
        ConversionCase{"UnknownImage", user({image(Kind::unknown(), std::nullopt, std::nullopt)}),
                       "RequestError: Unsupported document type: <unknown>"},
        ConversionCase{
            "TextDocument", user({document(Kind::string("notes"), n::DocumentMediaType::TXT)}),
            R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"notes"}]}])"},
        ConversionCase{
            "Base64DocumentKeptAsText", user({document(Kind::base64("SGk="), std::nullopt)}),
            R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"SGk="}]}])"},
        ConversionCase{
            "PdfByUrl", user({document(Kind::url("https://x/a.pdf"), n::DocumentMediaType::PDF)}),
            R"([{"type":"message","role":"user","content":[{"type":"input_file","file_url":"https://x/a.pdf","filename":"document.pdf"}]}])"},
        ConversionCase{
            "PdfBase64", user({document(Kind::base64("JVBE"), n::DocumentMediaType::PDF)}),
            R"([{"type":"message","role":"user","content":[{"type":"input_file","file_data":"data:application/pdf;base64,JVBE","filename":"document.pdf"}]}])"},
        ConversionCase{"PdfRaw", user({document(Kind::raw({1}), n::DocumentMediaType::PDF)}),
                       "RequestError: Raw file data not supported, encode as base64 first"},
        ConversionCase{
            "MarkdownByUrl",
            user({document(Kind::url("https://x/a.md"), n::DocumentMediaType::MARKDOWN)}),
            "ProviderError: Unsupported message: Document(Document { data: "
            "Url(\"https://x/a.md\"), "
            "media_type: Some(MARKDOWN), additional_params: None })"},
        ConversionCase{"Audio",
                       user({{n::Audio{Kind::base64("QQ=="), std::nullopt, std::nullopt}}}),
                       "ProviderError: Unsupported message: Audio(Audio { data: Base64(\"QQ==\"), "
                       "media_type: None, additional_params: None })"},
        ConversionCase{
            "AssistantTextWithoutId", assistant(std::nullopt, {n::AssistantContent::text("ok")}),
            R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}],"status":"completed"}])"},
        ConversionCase{
            "AssistantTextCallReasoning",
            assistant("msg_1", {n::AssistantContent::text("ok"), call("call_1"),
                                reasoning("rs_1", {kT, kE, kR, kS})}),
            R"([{"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"T"},{"type":"summary_text","text":"S"}],"encrypted_content":"E"},)"
            R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}],"id":"msg_1","status":"completed"},)"
            R"({"type":"function_call","id":"fc_1","arguments":"{\"a\":1}","call_id":"call_1","name":"f","status":"completed"}])"},
        ConversionCase{
            "RedactedBeforeEncrypted", assistant(std::nullopt, {reasoning("rs_1", {kR, kE})}),
            R"([{"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"R"}])"},
        ConversionCase{"ReasoningWithoutId",
                       assistant(std::nullopt,
                                 {n::AssistantContent::text("ok"), reasoning(std::nullopt, {kS})}),
                       "ProviderError: Message conversion error: An OpenAI-generated ID is "
                       "required when using "
                       "OpenAI reasoning items"},
        ConversionCase{
            "CallWithoutCallId",
            assistant(std::nullopt, {n::AssistantContent::text("ok"), call(std::nullopt)}),
            "RequestError: Assistant tool call `call_id` is required for OpenAI Responses API"},
        ConversionCase{
            "AssistantImage",
            assistant(std::nullopt,
                      {{n::Image{Kind::url("u"), std::nullopt, std::nullopt, std::nullopt}}}),
            "ProviderError: Assistant image content is not supported in OpenAI Responses API"}),
    [](const auto& info) { return info.param.name; });

// Builds a request with nothing but a history; the tests then set the fields they need by name.
// The initializers are positional, so they must follow the field order of CompletionRequest. The
// history must not be empty.
n::CompletionRequest request(std::vector<Message> history) {
  return n::CompletionRequest{
      std::nullopt, std::nullopt, *OneOrMany<Message>::many(std::move(history)),
      {},           {},           std::nullopt,
      std::nullopt, std::nullopt, std::nullopt,
      std::nullopt};
}

// Builds the body without a client or a network. No stream key appears unless the parameters bring
// one in, unlike in the bodies that the streaming tests post.
std::string body_of(n::CompletionRequest r) {
  auto body = completion_request_from("gpt-5", std::move(r));
  if (!body) return body.error().to_string();
  return write_compact(*body);
}

// Lists a property but no required keys. The tool schemas built from it gain
// "additionalProperties":false and "required":["a"], so the input must lack both for the tests to
// show the change.
const json::Value kSchema =
    json::Value::parse(R"({"type":"object","properties":{"a":{"type":"string"}}})");

TEST(ResponsesRequestConstruction, BodiesAndRefusals) {
  // Documents are sent as a user message ahead of the history, so even the system message "sys"
  // comes after them.
  auto with_docs = request({Message::system("sys"), Message::user("q")});
  with_docs.documents = {{"d1", "doc", {}}};
  // Parses the text afresh for each request, so a row can state its additional parameters as the
  // JSON a caller would pass.
  auto params = [](const char* text) {
    auto r = request({Message::user("q")});
    r.additional_params = json::Value::parse(text);
    return r;
  };
  auto boolean = request({Message::user("q")});
  // A bare true is accepted and results in "stream":true, whereas the number 5 is refused as not
  // being a parameters object.
  boolean.additional_params = json::Value(true);
  auto schema = request({Message::user("q")});
  // The title supplies the format's name, "Plan" here, and also stays inside the schema.
  schema.output_schema = json::Value::parse(R"({"title":"Plan","type":"object"})");
  auto untitled = request({Message::user("q")});
  // A title that is not a string cannot be the name, so "response_schema" is used instead, while
  // the 5 remains in the schema.
  untitled.output_schema = json::Value::parse(R"({"title":5,"type":"object"})");
  auto schema_and_text = params(R"({"text":{"format":{"type":"text"}}})");
  // Sets both sources of the text setting. The expected body keeps the format from the parameters
  // and holds no trace of the output schema.
  schema_and_text.output_schema = kSchema;
  auto specific = request({Message::user("q")});
  // Restricting the choice to named tools has no counterpart in this conversion and is refused,
  // not weakened to auto.
  specific.tool_choice = n::ToolChoice{n::ToolChoice::Specific{{"f"}}};
  auto override_model = request({Message::user("q")});
  override_model.model_override = "gpt-5-mini";
  auto preamble = request({Message::user("q")});
  preamble.preamble = "P";

  // The converted form of the user message "q", shared by most rows so that the rest of an
  // expected body stands out.
  const std::string q =
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"q"}]})";
  struct Case {
    const char* name;
    n::CompletionRequest request;
    std::string expected;
  };
  // Asking for reasoning adds "reasoning.encrypted_content" to include, once. With
  // ["file_search_call.results"] given, the list becomes two entries; with the entry already there
  // it stays at one. A temperature of 0.5 among the parameters is dropped, since the request has
  // its own field for it. Tool errors have a wording of their own because the tools are read
  // separately from the other parameters.
  const Case cases[] = {
      {"system from the history", request({Message::system("sys"), Message::user("q")}),
       R"({"input":[{"type":"message","role":"system","content":[{"type":"input_text","text":"sys"}]},)" +
           q + R"(],"model":"gpt-5"})"},
      {"documents before the system message", with_docs,
       R"({"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"<file id: d1>\ndoc\n</file>\n"}]},)"
       R"({"type":"message","role":"system","content":[{"type":"input_text","text":"sys"}]},)" +
           q + R"(],"model":"gpt-5"})"},
      {"preamble first", preamble,
       R"({"input":[{"type":"message","role":"system","content":[{"type":"input_text","text":"P"}]},)" +
           q + R"(],"model":"gpt-5"})"},
      {"model override", override_model, R"({"input":[)" + q + R"(],"model":"gpt-5-mini"})"},
      {"stream and store", params(R"({"stream":false,"store":false})"),
       R"({"input":[)" + q + R"(],"model":"gpt-5","stream":false,"store":false})"},
      {"boolean parameters", boolean, R"({"input":[)" + q + R"(],"model":"gpt-5","stream":true})"},
      {"temperature among the parameters skipped", params(R"({"temperature":0.5})"),
       R"({"input":[)" + q + R"(],"model":"gpt-5"})"},
      {"reasoning adds the encrypted content",
       params(R"({"reasoning":{"effort":"low"},"include":["file_search_call.results"]})"),
       R"({"input":[)" + q +
           R"(],"model":"gpt-5","include":["file_search_call.results","reasoning.encrypted_content"],"reasoning":{"effort":"low"}})"},
      {"reasoning without include", params(R"({"reasoning":{}})"),
       R"({"input":[)" + q +
           R"(],"model":"gpt-5","include":["reasoning.encrypted_content"],"reasoning":{"effort":null}})"},
      {"reasoning with the include already there",
       params(R"({"include":["reasoning.encrypted_content"],"reasoning":{}})"),
       R"({"input":[)" + q +
           R"(],"model":"gpt-5","include":["reasoning.encrypted_content"],"reasoning":{"effort":null}})"},
      {"output schema titled", schema,
       R"({"input":[)" + q +
           R"(],"model":"gpt-5","text":{"format":{"type":"json_schema","name":"Plan","schema":{"title":"Plan","type":"object","additionalProperties":false},"strict":true}}})"},
      {"output schema untitled", untitled,
       R"({"input":[)" + q +
           R"(],"model":"gpt-5","text":{"format":{"type":"json_schema","name":"response_schema","schema":{"title":5,"type":"object","additionalProperties":false},"strict":true}}})"},
      {"text from the parameters wins", schema_and_text,
       R"({"input":[)" + q + R"(],"model":"gpt-5","text":{"format":{"type":"text"}}})"},
      {"tools object", params(R"({"tools":{"type":"function"}})"),
       "RequestError: Invalid OpenAI Responses tools payload in additional_params: invalid type: "
       "map, expected a sequence"},
      {"tool without type", params(R"({"tools":[{"name":"f"}]})"),
       "RequestError: Invalid OpenAI Responses tools payload in additional_params: missing field "
       "`type`"},
      {"bad parameters", params(R"({"truncation":"off"})"),
       "RequestError: Invalid OpenAI Responses additional_params payload: unknown variant `off`, "
       "expected `auto` or `disabled`"},
      {"parameters not an object", params("5"),
       "RequestError: Invalid OpenAI Responses additional_params payload: invalid type: integer "
       "`5`, expected struct AdditionalParameters"},
      {"specific tools", specific,
       "ProviderError: Provider doesn't support only using specific tools"},
      {"message error before the parameters",
       [&] {
         // These parameters fail on their own, as the "bad parameters" row shows. Joined with a
         // call that lacks its id, they prove that messages are converted before the parameters
         // are read.
         auto r = params(R"({"truncation":"off"})");
         r.chat_history = OneOrMany<Message>::one(assistant(std::nullopt, {call(std::nullopt)}));
         return r;
       }(),
       "RequestError: Assistant tool call `call_id` is required for OpenAI Responses API"},
  };
  // The request is copied for each call, and a failed row does not stop the ones after it.
  for (const auto& c : cases) EXPECT_EQ(body_of(c.request), c.expected) << c.name;
}

// The exact bytes a Responses request puts on the wire, captured by the loopback mock over a
// plain keyed client.
TEST(ResponsesModel, KitchenSinkRequestBytes) {
  // The reply is scripted before the request is sent. Its one text piece, "ok", is what the loop
  // below must collect.
  MockProviderServer server(
      {mr::Turn().created().text("m", "ok").completed(mr::usage(1, 1, 0)).response()});
  // The version segment is part of the base URL, and the client appends "/responses", giving the
  // target "/v1/responses" checked further down.
  auto client = ResponsesClientBuilder(http_client::BearerAuth("sk-test"))
                    .base_url(server.base_url() + "/v1")
                    .build();
  ASSERT_TRUE(client);
  // A tool held by the model itself. Its extra settings are written beside the type, as
  // {"type":"web_search","size":"low"}, and its empty name, description and parameters are left
  // out.
  GenericResponsesCompletionModel model(
      *client, "gpt-5",
      {ResponsesToolDefinition{"web_search", "", json::Value(), false, "",
                               json::Value{{"size", "low"}}}});
  // A full tool round: instructions, a task, an assistant turn with reasoning, text and a call,
  // then the result, whose call id matches the one in the call.
  auto r = request({Message::system("You fix bugs."), Message::user("Fix it."),
                    assistant("msg_1", {reasoning("rs_1", {kS, kE}),
                                        n::AssistantContent::text("Reading."), call("call_1")}),
                    user({tool_result("call_1", {text_content("def f(): pass")})})});
  r.documents = {{"d1", "notes", {}}};
  // The second tool has an empty description, which is left out of the body, and no properties, so
  // its schema gains additionalProperties but no required list.
  r.tools = {{"read_file", "Reads a file.", kSchema},
             {"noop", "", json::Value::parse(R"({"type":"object"})")}};
  // Competes with the temperature of 2 in the parameters below. The body must carry 0.25, as the
  // request's own field wins.
  r.temperature = 0.25;
  r.max_tokens = 16384;
  r.tool_choice = n::ToolChoice{n::ToolChoice::Auto{}};
  // Mixes values that are overridden, merged and passed through. "stream":false turns into true
  // because this is a stream call, the tools go between the request's tools and the model's, and
  // metadata, store and parallel_tool_calls are kept. The function tool gains strict and a
  // required list, while file_search is passed on unchanged.
  r.additional_params = json::Value::parse(
      R"({"stream":false,"store":false,"reasoning":{"effort":"high","summary":"auto"},"temperature":2,)"
      R"("tools":[{"type":"function","name":"grep","parameters":{"type":"object","properties":{"p":{"type":"string"}}}},)"
      R"({"type":"file_search","vector_store_ids":["vs_1"]}],"metadata":{"run":"r1"},"parallel_tool_calls":false})");

  auto response = model.stream(std::move(r));
  ASSERT_TRUE(response) << response.error().to_string();
  std::string text;
  // Two layers per step: an empty item ends the stream, and a present one may still hold an error,
  // which is checked before its value is read.
  while (auto item = response->next()) {
    ASSERT_TRUE(*item) << item->error().to_string();
    // Other kinds of item are skipped, so the check on the text does not depend on how many there
    // are.
    if (auto* t = std::get_if<quorl::streaming::StreamedAssistantContent::Text>(&(*item)->value)) {
      text += t->text;
    }
  }
  EXPECT_EQ(text, "ok");

  const auto sent = server.requests();
  // Fatal, because the lines below index the first request. It also shows that one stream call
  // posts once.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/v1/responses");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(sent[0].header("accept"), "text/event-stream");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // The added keys come after the original ones, in this order. A different order would be equal
  // as JSON but not as bytes.
  const std::string schema =
      R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false,"required":["a"]})";
  // The tools are ordered by source: the request's two, then those from the parameters, then the
  // model's own. The document message leads the input although the history begins with a system
  // message.
  EXPECT_EQ(
      sent[0].body,
      R"({"input":[)"
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"<file id: d1>\nnotes\n</file>\n"}]},)"
      R"({"type":"message","role":"system","content":[{"type":"input_text","text":"You fix bugs."}]},)"
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Fix it."}]},)"
      R"({"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"S"}],"encrypted_content":"E"},)"
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Reading."}],"id":"msg_1","status":"completed"},)"
      R"({"type":"function_call","id":"fc_1","arguments":"{\"a\":1}","call_id":"call_1","name":"f","status":"completed"},)"
      R"({"type":"function_call_output","call_id":"call_1","output":"def f(): pass","status":"completed"}],)"
      R"("model":"gpt-5","max_output_tokens":16384,"stream":true,"temperature":0.25,"tool_choice":"auto",)"
      R"("tools":[{"type":"function","name":"read_file","parameters":)" +
          schema +
          R"(,"strict":true,"description":"Reads a file."},)"
          R"({"type":"function","name":"noop","parameters":{"type":"object","additionalProperties":false},"strict":true},)"
          R"({"type":"function","name":"grep","parameters":{"type":"object","properties":{"p":{"type":"string"}},"additionalProperties":false,"required":["p"]},"strict":true},)"
          R"({"type":"file_search","vector_store_ids":["vs_1"]},{"type":"web_search","size":"low"}],)"
          R"("include":["reasoning.encrypted_content"],"metadata":{"run":"r1"},"parallel_tool_calls":false,)"
          R"("reasoning":{"effort":"high","summary":"auto"},"store":false})");
}

// The body as the whole request writes it: every message converted, written in one piece.
std::string whole_body(const GenericResponsesCompletionModel& model, n::CompletionRequest r) {
  // Converts the complete history each time, so the result depends on the model's settings and
  // this request alone and can serve as the reference.
  auto body = model.create_completion_request(std::move(r));
  if (!body) return body.error().to_string();
  // The stream call posts true even when the parameters say false, so the reference has to set it
  // before writing.
  body->stream = true;
  return write_compact(*body);
}

// What the stream call gave: the posted body, or the error's text when nothing was posted.
std::string posted(const GenericResponsesCompletionModel& model, MockProviderServer& server,
                   n::CompletionRequest r) {
  // The server keeps its requests across calls, so the count before the call is needed to tell a
  // new request from an old one.
  const std::size_t before = server.request_count();
  auto response = model.stream(std::move(r));
  // Returning here, before a reply is queued, leaves no unused reply on the server for the next
  // call to pick up.
  if (!response) return response.error().to_string();
  // The reply is queued after stream has returned, which relies on stream not waiting for the
  // reply before it hands back the response.
  server.push(mr::Turn().created().text("m", "ok").completed(mr::usage(1, 1, 0)).response());
  // Drains the stream so that the exchange is finished before the requests are counted. The items
  // do not matter here, since the posted body is what gets compared.
  while (auto item = response->next()) {
  }
  // Exactly one new request is expected. The text returned otherwise cannot equal a JSON body, so
  // the comparison in the caller fails visibly.
  if (server.request_count() != before + 1) return "no request";
  return server.requests().back().body;
}

// Requests whose history is a span of a conversation log post, turn after turn, the bytes of
// the whole request written afresh: when the span grows, when another conversation comes in
// between, when the same or an earlier point is sent again, with every kind of message.
TEST(ResponsesModel, ASharedHistoryPostsTheBodyOfTheWholeRequest) {
  // Switches for the parts of a request that surround the history. The rows below set them by
  // position, so a new flag belongs at the end.
  struct Case {
    const char* name;
    bool documents = false;
    bool preamble = false;
    bool settings = false;
    bool own_tools = false;
    // The head's messages and the request's tools change between turns.
    bool changing = false;
  };
  const std::vector<Case> cases{
      {"plain"},
      {"documents and a preamble ahead", true, true},
      {"tools, schema, reasoning and a model override", false, false, true},
      {"the handle's own tools", false, false, false, true},
      {"head and tools changing", false, false, false, false, true},
      {"head and tools changing, extra and own tools", false, true, true, true, true},
  };
  // Picked by turn number modulo five. The first two are equal, so turns 0 and 1 keep the head
  // while the log grows; after that it changes, vanishes and becomes two messages long. Over nine
  // turns the picks are 0, 1, 2, 3, 4, 0, 1, 2, 3.
  const std::vector<std::vector<Message>> heads{
      {Message::system("You are a coder.")},
      {Message::system("You are a coder.")},
      {Message::system("Review \"this\".\n")},
      {},
      {Message::system("You are a coder."), Message::user("first")}};
  // Changes in step with the heads: the same tool twice, then the same name with another schema,
  // then no tools, then two.
  const std::vector<std::vector<n::ToolDefinition>> toolsets{
      {{"read_file", "Reads a file.", kSchema}},
      {{"read_file", "Reads a file.", kSchema}},
      {{"read_file", "Reads a file.", json::Value::parse(R"({"type":"object"})")}},
      {},
      {{"read_file", "Reads a file.", kSchema}, {"list", "Lists.", json::Value::object()}}};
  n::MessageLog first;
  // Eight messages covering text with quotes and a newline, reasoning, calls, results and a system
  // message in mid-history. The tool output holds a lone \xC3 byte, which is not valid UTF-8, so
  // both ways of writing the body must treat broken text alike.
  for (auto& message : std::vector<Message>{
           Message::user("fix \"it\"\n"),
           assistant("msg_1", {reasoning("rs_1", {kS, kE}), n::AssistantContent::text("Reading."),
                               call("call_1")}),
           user({tool_result("call_1", {text_content("caf\xC3 out"), text_content("more")}),
                 UserContent::text("and then")}),
           assistant(std::nullopt, {reasoning("rs_2", {kT})}), Message::system("be brief"),
           assistant(std::nullopt, {call("call_2")}),
           user({tool_result("call_2", {text_content("ok")})}), Message::assistant("done")}) {
    first.push_back(std::move(message));
  }
  // A separate log whose second message differs from the first log's, so mixing up the two
  // conversations would change the body.
  n::MessageLog second;
  second.push_back(Message::user("another task"));
  second.push_back(assistant("msg_9", {call("call_9")}));
  // Points at a log and says how many of its messages, counted from the start, the turn uses.
  struct Step {
    n::MessageLog* log;
    std::size_t size;
  };
  // The path starts with an empty span, grows to 1 and 3 messages, switches to the other log,
  // returns at 4 and grows to 8. It then repeats 8, goes back to 2 and ends at 7, so growth,
  // interruption, repetition and going back are all covered.
  const std::vector<Step> steps{{&first, 0}, {&first, 1}, {&first, 3}, {&second, 2}, {&first, 4},
                                {&first, 8}, {&first, 8}, {&first, 2}, {&first, 7}};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Server and model are new for each case, so nothing is carried over from one set of switches
    // to the next.
    MockProviderServer server;
    auto client = ResponsesClientBuilder(http_client::BearerAuth("sk-test"))
                      .base_url(server.base_url() + "/v1")
                      .build();
    ASSERT_TRUE(client);
    std::vector<ResponsesToolDefinition> own;
    if (c.own_tools) {
      own.push_back({"web_search", "", json::Value(), false, "", json::Value{{"size", "low"}}});
    }
    // One model serves all nine turns of a case. Building it inside the loop would remove the
    // history between turns that this test is about.
    const GenericResponsesCompletionModel model(*client, "gpt-5", own);
    for (std::size_t k = 0; k < steps.size(); ++k) {
      SCOPED_TRACE(k);
      // The builder needs at least one message; the next statement replaces this history, so the
      // text must not turn up in a body.
      auto r = request({Message::user("unused")});
      // Three parts make up the history: a head, the shared span of the log and a tail. Turn 2
      // without changing heads is the system message, three logged messages and "turn 2". The
      // numbered tail differs from turn to turn, so a body left from another turn cannot pass.
      r.chat_history = n::MessageList(
          c.changing ? heads[k % heads.size()] : std::vector{Message::system("You are a coder.")},
          steps[k].log->prefix(steps[k].size), {Message::user("turn " + std::to_string(k))});
      if (c.documents) r.documents = {{"d1", "some \"notes\"", {}}};
      if (c.preamble) r.preamble = "P";
      if (c.settings) {
        r.tools = {{"read_file", "Reads a file.", kSchema}};
        r.output_schema = json::Value::parse(R"({"title":"Out","type":"object"})");
        // Brings in a stream value that must be overridden and a tool without a name, next to the
        // reasoning setting that extends include.
        r.additional_params = json::Value::parse(
            R"({"stream":false,"reasoning":{"effort":"low"},"tools":[{"type":"file_search"}]})");
        r.model_override = "gpt-5-mini";
        r.temperature = 0.5;
      }
      // Has to come after the settings block: the last case turns on both, and the changing tools
      // replace the fixed one set there.
      if (c.changing) r.tools = toolsets[k % toolsets.size()];
      // The reference takes a copy, so it must be computed before the request is moved into the
      // post on the next line.
      const std::string expected = whole_body(model, r);
      EXPECT_EQ(posted(model, server, std::move(r)), expected);
    }
  }
}

// A message that cannot be converted fails the request with the error the whole request
// gives, and the messages before it are still sent as they were.
TEST(ResponsesModel, AMessageThatCannotBeConvertedFailsAsTheWholeRequestDoes) {
  MockProviderServer server;
  auto client = ResponsesClientBuilder(http_client::BearerAuth("sk-test"))
                    .base_url(server.base_url() + "/v1")
                    .build();
  ASSERT_TRUE(client);
  // Shared by all the sizes below, so a refused request is followed by good ones on the same
  // model.
  const GenericResponsesCompletionModel model(*client, "gpt-5");
  n::MessageLog log;
  log.push_back(Message::user("fix it"));
  log.push_back(assistant("msg_1", {call("call_1")}));
  log.push_back(assistant("msg_2", {call(std::nullopt)}));  // no call id
  log.push_back(Message::user("never sent"));
  // Takes the first messages of the log with no head and a fixed tail. A size of 3 or more
  // includes the call without an id, and a size of 4 also takes the message behind it.
  auto at = [&](std::size_t size) {
    auto r = request({Message::user("unused")});
    r.chat_history = n::MessageList({}, log.prefix(size), {Message::user("go on")});
    return r;
  };
  const std::string refused =
      "RequestError: Assistant tool call `call_id` is required for OpenAI Responses API";
  // Alternates between success and refusal: 2 passes, 4 fails, 1 passes, 3 fails, 2 passes. A
  // failure halfway through the log must not spoil the shorter spans sent afterwards.
  for (std::size_t size : {2, 4, 1, 3, 2}) {
    SCOPED_TRACE(size);
    const std::string expected = whole_body(model, at(size));
    // Checks the reference itself, so that the two sides cannot agree merely by both refusing or
    // both accepting the wrong sizes.
    EXPECT_EQ(expected == refused, size >= 3);
    EXPECT_EQ(posted(model, server, at(size)), expected);
  }
  auto empty = request({Message::user("unused")});
  // All three parts are empty. An empty input is refused before anything is posted, so the error's
  // text comes back instead of a body.
  empty.chat_history = n::MessageList({}, log.prefix(0), {});
  EXPECT_EQ(posted(model, server, std::move(empty)),
            "RequestError: OpenAI Responses request input must contain at least one item");
}

}  // namespace
}  // namespace quorl::providers::openai::responses_api
