/*
 * Checks the exact JSON text written for a CompletionRequest, its tool definitions and its input
 * items. Values are built in C++, written with write_compact, write_indented or to_json plus
 * json::dump, and compared with literal text, so a change of key order fails just as a change of
 * value does. The tests go from the whole request, through keys left out when unset, down to tools
 * and the shapes an input item can take.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "json/dump.hpp"
#include "json/parse.hpp"
#include "providers/openai/responses_api/request.hpp"

namespace quorl::providers::openai::responses_api {
namespace {

using quorl::completion::OneOrMany;
// The wire's own records, named apart from the neutral ones that neighbouring tests bring in.
using WireMessage = responses_api::Message;
using WireUserContent = responses_api::UserContent;

// Builds a user message with a single text part, written as an `input_text` object inside a
// one-element `content` array. The nullopt adds no key.
InputItem user_text(std::string text) {
  return InputItem{
      Role::User,
      {WireMessage{WireMessage::User{
          OneOrMany<WireUserContent>::one({WireUserContent::InputText{std::move(text)}}),
          std::nullopt}}}};
}

CompletionRequest minimal(InputItem item) {
  return CompletionRequest{OneOrMany<InputItem>::one(std::move(item)), "gpt-5"};
}

TEST(ResponsesRequestBody, EveryTopLevelKeyInOrder) {
  CompletionRequest r = minimal(user_text("hi"));
  r.instructions = "Be brief.";
  r.max_output_tokens = 16384;
  r.stream = true;
  r.temperature = 0.5;
  r.tool_choice = openai::completion::ToolChoice::Required;
  r.tools.push_back(ResponsesToolDefinition{
      "function", "read_file", json::Value{{"type", "object"}}, true, "Reads a file.", {}});
  // This has to be a reference, since a copy would leave `r` without these settings. They are
  // written at the top level after `tools`, not under a key of their own.
  AdditionalParameters& p = r.additional_parameters;
  // An explicit false is still a set value, so `background` and `store` reach the body as false
  // instead of being left out.
  p.background = false;
  p.text = TextConfig{TextFormat{TextFormat::Text{}}};
  p.include = std::vector<Include>{Include::ReasoningEncryptedContent};
  p.top_p = 0.9;
  p.truncation = TruncationStrategy::Auto;
  p.user = "u-1";
  p.metadata = json::Value{{"run", "r1"}};
  p.parallel_tool_calls = true;
  p.previous_response_id = "resp_0";
  p.reasoning = Reasoning{ReasoningEffort::Medium, ReasoningSummaryLevel::Auto};
  p.service_tier = OpenAIServiceTier::Default;
  p.store = false;

  // Adjacent raw literals join into one string, so the pieces must carry their own commas, and a
  // new key in the body has to be added here at its exact place.
  const std::string expected =
      R"({"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}],)"
      R"("model":"gpt-5","instructions":"Be brief.","max_output_tokens":16384,"stream":true,)"
      R"("temperature":0.5,"tool_choice":"required",)"
      R"("tools":[{"type":"function","name":"read_file","parameters":{"type":"object"},)"
      R"("strict":true,"description":"Reads a file."}],)"
      R"("background":false,"text":{"format":{"type":"text"}},)"
      R"("include":["reasoning.encrypted_content"],"top_p":0.9,"truncation":"auto","user":"u-1",)"
      R"("metadata":{"run":"r1"},"parallel_tool_calls":true,"previous_response_id":"resp_0",)"
      R"("reasoning":{"effort":"medium","summary":"auto"},"service_tier":"default","store":false})";
  EXPECT_EQ(write_compact(r), expected);

  // The indented text holds the same keys in the same order, one per line.
  const std::string indented = write_indented(r);
  EXPECT_NE(indented.find("\n  \"model\": \"gpt-5\",\n"), std::string::npos) << indented;
  auto reparsed = json::parse(indented);
  ASSERT_TRUE(reparsed);
  // Dumping the reparsed value gives the compact text again only if parsing keeps keys in the
  // order they were read; a sorting container would put `background` first.
  EXPECT_EQ(json::dump(*reparsed), expected);
}

TEST(ResponsesRequestBody, OptionalKeysOnlyWhenSet) {
  CompletionRequest r = minimal(user_text("x"));
  r.stream = true;
  // Comparing the whole body shows that unset optionals, and the empty `tools` list, leave no key
  // behind, not even a null or `[]`.
  EXPECT_EQ(
      write_compact(r),
      R"({"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"x"}]}],"model":"gpt-5","stream":true})");
  // Cleared so that `temperature` comes directly after `model` in the fragment searched for below.
  r.stream.reset();
  // JSON has no NaN. The optional is set, so the key stays and its value turns into null, unlike
  // an unset temperature, which has no key at all.
  r.temperature = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(write_compact(r).find(R"("model":"gpt-5","temperature":null})"), std::string::npos);
}

TEST(ResponsesRequestBody, ToolDefinitionKeys) {
  struct Case {
    ResponsesToolDefinition tool;
    std::string expected;
  };
  // An empty name or description, null parameters and a false `strict` are left out, which is how
  // the last row shrinks to just its type. Extra keys go straight into the tool object after the
  // fixed ones and keep their given order, so `z` stays ahead of `a`.
  const Case cases[] = {
      {{"function", "f", json::Value{{"type", "object"}}, true, "", {}},
       R"({"type":"function","name":"f","parameters":{"type":"object"},"strict":true})"},
      {{"function", "f", json::Value(), false, "d", json::Value{{"z", 1}, {"a", 2}}},
       R"({"type":"function","name":"f","description":"d","z":1,"a":2})"},
      {{"web_search", "", json::Value(), false, "", {}}, R"({"type":"web_search"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(to_json(c.tool)), c.expected);
}

TEST(ResponsesRequestBody, InputItemForms) {
  // The arguments are held as a JSON value but written as a string of JSON text, so {"n":1}
  // appears with escaped quotes in the expected rows.
  OutputFunctionCall call{"fc_1", json::Value{{"n", 1}}, "call_1", "f", ToolStatus::Completed};
  OpenAIReasoning bare{"rs_1", {}, std::nullopt, std::nullopt};
  OpenAIReasoning full{"rs_2", {ReasoningSummary{"s"}}, "enc", ToolStatus::InProgress};
  // An empty id stands for none and drops the `id` key; a given id is written between `content`
  // and `status`.
  auto assistant = [](std::string id) {
    return WireMessage{WireMessage::Assistant{
        OneOrMany<AssistantContentType>::one({AssistantContent{quorl::completion::Text{"ok"}}}),
        std::move(id), std::nullopt, ToolStatus::Completed}};
  };
  struct Case {
    const char* name;
    InputItem item;
    std::string expected;
  };
  // For a tool result the item's role is appended last, but a message writes its own role and the
  // item's is ignored: Role::Assistant around a System message comes out as `system`. Function
  // calls and reasoning carry a `type` as top-level items and lose it as parts of an assistant
  // message, while a refusal part keeps it.
  const Case cases[] = {
      {"AssistantWithoutId",
       {Role::Assistant, {assistant("")}},
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}],"status":"completed"})"},
      {"AssistantWithId",
       {Role::Assistant, {assistant("msg_1")}},
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}],"id":"msg_1","status":"completed"})"},
      {"ReasoningBare", {std::nullopt, {bare}}, R"({"type":"reasoning","id":"rs_1","summary":[]})"},
      {"ReasoningFull",
       {std::nullopt, {full}},
       R"({"type":"reasoning","id":"rs_2","summary":[{"type":"summary_text","text":"s"}],"encrypted_content":"enc","status":"in_progress"})"},
      {"FunctionCallArgumentsAsText",
       {std::nullopt, {call}},
       R"({"type":"function_call","id":"fc_1","arguments":"{\"n\":1}","call_id":"call_1","name":"f","status":"completed"})"},
      {"OutputWithRoleLast",
       {Role::User, {ToolResult{"call_1", "done", ToolStatus::Completed}}},
       R"({"type":"function_call_output","call_id":"call_1","output":"done","status":"completed","role":"user"})"},
      {"MessageRoleNotRepeated",
       {Role::Assistant,
        {WireMessage{WireMessage::System{OneOrMany<SystemContent>::one({"sys"}), "n"}}}},
       R"({"type":"message","role":"system","content":[{"type":"input_text","text":"sys"}],"name":"n"})"},
      {"FileDataAndName",
       {Role::User,
        {WireMessage{
            WireMessage::User{OneOrMany<WireUserContent>::one({WireUserContent::InputFile{
                                  std::nullopt, "data:application/pdf;base64,QQ==", "a.pdf"}}),
                              std::nullopt}}}},
       R"({"type":"message","role":"user","content":[{"type":"input_file","file_data":"data:application/pdf;base64,QQ==","filename":"a.pdf"}]})"},
      {"ImageToolAndAudioParts",
       {std::nullopt,
        {WireMessage{WireMessage::User{
            *OneOrMany<WireUserContent>::many(
                {{WireUserContent::InputImage{"https://x/i.png",
                                              quorl::completion::ImageDetail::High}},
                 {WireUserContent::Tool{"t1", "out"}},
                 {WireUserContent::Audio{{"QUE=", quorl::completion::AudioMediaType::WAV}}}}),
            std::nullopt}}}},
       R"({"type":"message","role":"user","content":[{"type":"input_image","image_url":"https://x/i.png","detail":"high"},)"
       R"({"type":"tool","tool_call_id":"t1","output":"out"},{"type":"audio","input_audio":{"data":"QUE=","format":"wav"}}]})"},
      {"AssistantCallAndReasoningPartsHaveNoType",
       {std::nullopt,
        {WireMessage{WireMessage::Assistant{
            *OneOrMany<AssistantContentType>::many(
                {{call}, {bare}, {AssistantContent{AssistantContent::Refusal{"no"}}}}),
            "", std::nullopt, ToolStatus::Incomplete}}}},
       R"({"type":"message","role":"assistant","content":[{"id":"fc_1","arguments":"{\"n\":1}","call_id":"call_1","name":"f","status":"completed"},)"
       R"({"id":"rs_1","summary":[]},{"type":"refusal","refusal":"no"}],"status":"incomplete"})"},
      {"ToolMessage",
       {std::nullopt, {WireMessage{WireMessage::ToolOutput{"t2", "o"}}}},
       R"({"type":"message","role":"tool","tool_call_id":"t2","output":"o"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(to_json(c.item)), c.expected) << c.name;
}

}  // namespace
}  // namespace quorl::providers::openai::responses_api
