/*
 * Builds completion requests through the fluent builder and checks what ends up in them, then
 * checks two helpers that shape provider data. The builder collects settings on a moved-through
 * value, and build() turns preamble, history and prompt into a single ordered chat history.
 * Documents stay apart from that history until normalized_documents() renders them as one user
 * message. The merge helper combines provider tools with free-form extra parameters, whose type
 * and existing content decide the result.
 */
#include "completion/request.hpp"

#include <gtest/gtest.h>

#include "completion/completion_model.hpp"
#include "json/dump.hpp"

namespace quorl::completion {
namespace {

Value json_of(const char* text) { return Value::parse(text); }

// A serialisation error is returned as text, so a failed comparison shows the reason instead of
// dereferencing an empty result.
std::string history_json(const CompletionRequest& request) {
  auto text = to_json_string(request.chat_history);
  return text ? *text : text.error().to_string();
}

TEST(CompletionRequestBuilder, PutsPreambleFirstAndPromptLast) {
  // build() never touches the model, so no model is needed here.
  std::shared_ptr<const CompletionModel> model;
  struct Case {
    std::optional<std::string> preamble;
    std::vector<Message> history;
    const char* json;
  };
  // An absent preamble and an empty one differ: nullopt adds no system message, while "" adds one
  // with empty content. With both preamble and history set, the order is P, m1, m2, q.
  std::vector<Case> cases = {
      {"P",
       {Message::user("m1"), Message::assistant("m2")},
       R"([{"role":"system","content":"P"},{"role":"user","content":[{"type":"text","text":"m1"}]},)"
       R"({"role":"assistant","id":null,"content":[{"text":"m2"}]},)"
       R"({"role":"user","content":[{"type":"text","text":"q"}]}])"},
      {std::nullopt, {}, R"([{"role":"user","content":[{"type":"text","text":"q"}]}])"},
      {"",
       {},
       R"([{"role":"system","content":""},{"role":"user","content":[{"type":"text","text":"q"}]}])"},
  };
  for (auto& c : cases) {
    auto builder = completion_request(model, Message::user("q"));
    // The setter consumes the builder, so its result has to be assigned back before the chain can
    // go on.
    if (c.preamble) builder = std::move(builder).preamble(*c.preamble);
    auto request = std::move(builder).messages(c.history).build();
    EXPECT_EQ(history_json(request), c.json);
    // The preamble has become the system message in the history; leaving the field set as well
    // would state it twice.
    EXPECT_FALSE(request.preamble.has_value());
  }
}

TEST(CompletionRequestBuilder, CarriesEveryFieldAndAppendsLists) {
  // build() never touches the model, so no model is needed here.
  std::shared_ptr<const CompletionModel> model;
  // List setters append, so tool() followed by tools() gives a, b. Scalar setters replace, so the
  // second max_tokens call turns 100 into 200.
  auto request = completion_request(model, Message::user("q"))
                     .tool({"a", "A", json_of(R"({"type":"object"})")})
                     .tools({{"b", "B", json_of("{}")}})
                     .document({"d1", "one", {}})
                     .max_tokens(100)
                     .max_tokens(200)
                     .temperature(0.5)
                     .tool_choice({ToolChoice::Required{}})
                     .additional_params(json_of(R"({"top_p":1})"))
                     .output_schema(json_of(R"({"type":"string"})"))
                     .model_override("other")
                     .build();
  ASSERT_EQ(request.tools.size(), 2u);
  EXPECT_EQ(request.tools[0].name, "a");
  EXPECT_EQ(request.tools[1].name, "b");
  EXPECT_EQ(request.max_tokens, 200u);
  EXPECT_EQ(request.temperature, 0.5);
  EXPECT_TRUE(std::holds_alternative<ToolChoice::Required>(request.tool_choice->value));
  EXPECT_EQ(request.additional_params->dump(), R"({"top_p":1})");
  EXPECT_EQ(request.output_schema->dump(), R"({"type":"string"})");
  EXPECT_EQ(request.model_override, "other");
  EXPECT_EQ(request.documents.size(), 1u);
  // The dump keeps the key order name, description, parameters, and the parameter schema is nested
  // as JSON rather than as a quoted string.
  EXPECT_EQ(json::dump(json::to_value(request.tools[0])),
            R"({"name":"a","description":"A","parameters":{"type":"object"}})");
}

TEST(MergeProviderTools, FollowsTheBaseObjectRules) {
  // The first tool has no "type" in its options, so its name is added as the last key. The second
  // has "type":"old", which is overwritten by "code" in its existing place, before x.
  std::vector<ProviderToolDefinition> tools = {{"web_search", json_of(R"({"max_uses":2})")},
                                               {"code", json_of(R"({"type":"old","x":1})")}};
  struct Case {
    std::optional<Value> params;
    bool with_tools;
    const char* merged;  // nullptr: absent
  };
  // Without tools the parameters come back untouched, even when they are not an object. With tools
  // the result is an object: true becomes "stream":true, and 5 is dropped. In an existing object
  // the other keys stay and "tools" moves to the end, so a, tools, z becomes a, z, tools. An old
  // tools array is kept in front of the new entries, while a value that is no array, such as
  // "bad", is replaced.
  std::vector<Case> cases = {
      {std::nullopt, false, nullptr},
      {json_of("true"), false, "true"},
      {json_of("[1]"), false, "[1]"},
      {json_of(R"({"a":1})"), false, R"({"a":1})"},
      {std::nullopt, true,
       R"({"tools":[{"max_uses":2,"type":"web_search"},{"type":"code","x":1}]})"},
      {json_of("true"), true,
       R"({"stream":true,"tools":[{"max_uses":2,"type":"web_search"},{"type":"code","x":1}]})"},
      {json_of(R"({"a":1,"tools":[{"kept":true}],"z":3})"), true,
       R"({"a":1,"z":3,"tools":[{"kept":true},{"max_uses":2,"type":"web_search"},)"
       R"({"type":"code","x":1}]})"},
      {json_of(R"({"tools":"bad","b":2})"), true,
       R"({"b":2,"tools":[{"max_uses":2,"type":"web_search"},{"type":"code","x":1}]})"},
      {json_of("5"), true,
       R"({"tools":[{"max_uses":2,"type":"web_search"},{"type":"code","x":1}]})"},
  };
  for (auto& c : cases) {
    auto merged = merge_provider_tools_into_additional_params(
        c.params, c.with_tools ? tools : std::vector<ProviderToolDefinition>{});
    // Presence is asserted first, so a null expected pointer is not compared as a string below.
    ASSERT_EQ(merged.has_value(), c.merged != nullptr);
    if (merged) {
      EXPECT_EQ(merged->dump(), c.merged);
    }
  }
}

TEST(CompletionRequest, NormalizedDocumentsAndTheirText) {
  // build() never touches the model, so no model is needed here.
  std::shared_ptr<const CompletionModel> model;
  // With no documents there is no message at all, rather than a user message with empty content.
  EXPECT_FALSE(completion_request(model, Message::user("q")).build().normalized_documents());

  // The metadata is given as b, a to show that the rendered text lists it as a, b. The value of a
  // holds a newline and quotes to exercise escaping.
  auto request =
      completion_request(model, Message::user("q"))
          .documents({{"a1", "hello", {}}, {"b2", "body", {{"b", "2"}, {"a", "x y\n\"q\""}}}})
          .build();
  auto message = request.normalized_documents();
  ASSERT_TRUE(message.has_value());
  // Each document becomes its own content item. The metadata line appears just for b2, since a1
  // has none. Metadata values are quoted and escaped once inside the text and again by JSON, which
  // is why a newline in the value shows up as a doubled backslash followed by n.
  EXPECT_EQ(
      *to_json_string(*message),
      R"({"role":"user","content":[)"
      R"({"type":"document","data":{"type":"string","value":"<file id: a1>\nhello\n</file>\n"},"media_type":"txt"},)"
      R"({"type":"document","data":{"type":"string","value":"<file id: b2>\n<metadata a: \"x y\\n\\\"q\\\"\" b: \"2\" />\nbody\n</file>\n"},"media_type":"txt"}]})");
}

}  // namespace
}  // namespace quorl::completion
