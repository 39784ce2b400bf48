// The Messages request body: key order, system blocks, tools and their fixed tool choice,
// additional parameters and the cache marks.
#include "providers/anthropic/completion/request_body.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "agent/prompt_request/history.hpp"
#include "json/dump.hpp"
#include "neutral_request.hpp"

namespace quorl::providers::anthropic::completion {
namespace {

using Json = nlohmann::ordered_json;
using neutral::Message;

neutral::CompletionRequest request_with(std::vector<Message> history) {
  auto request = korvane::test_support::history_request(std::move(history));
  request.max_tokens = 100;
  return request;
}

const BodySettings kPlain{"claude-x", std::nullopt, false, false, std::nullopt};

std::string body_of(neutral::CompletionRequest request, const BodySettings& settings = kPlain) {
  auto body = build_request_body(settings, std::move(request));
  if (!body) return "error " + body.error().to_string();
  return json::dump(*body);
}

neutral::ToolDefinition tool(const char* name) {
  return {name, std::string("does ") + name, Json{{"type", "object"}}};
}

const std::string kHi = R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}])";

TEST(AnthropicRequestBody, BodiesForTheRequestsParts) {
  struct Case {
    const char* name;
    std::function<void(neutral::CompletionRequest&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing optional: four keys", [](auto&) {},
       R"({"model":"claude-x",)" + kHi + R"(,"max_tokens":100,"stream":true})"},
      {"model override", [](auto& r) { r.model_override = "claude-y"; },
       R"({"model":"claude-y",)" + kHi + R"(,"max_tokens":100,"stream":true})"},
      {"one system block from two system messages",
       [](auto& r) {
         r = request_with({Message::system(" "), Message::system(""), Message::user("hi")});
       },
       R"({"model":"claude-x",)" + kHi +
           R"(,"max_tokens":100,"stream":true,"system":[{"type":"text","text":" "}]})"},
      {"preamble first",
       [](auto& r) {
         r = request_with({Message::system("second"), Message::user("hi")});
         r.preamble = "first";
       },
       R"({"model":"claude-x",)" + kHi +
           R"(,"max_tokens":100,"stream":true,"system":[{"type":"text","text":"first"},)"
           R"({"type":"text","text":"second"}]})"},
      {"tool choice none with tools is still automatic",
       [](auto& r) {
         r.tools = {tool("a"), tool("b"), tool("c")};
         r.tool_choice = neutral::ToolChoice{neutral::ToolChoice::None{}};
       },
       R"({"model":"claude-x",)" + kHi +
           R"(,"max_tokens":100,"stream":true,"tools":[)"
           R"({"name":"a","description":"does a","input_schema":{"type":"object"}},)"
           R"({"name":"b","description":"does b","input_schema":{"type":"object"}},)"
           R"({"name":"c","description":"does c","input_schema":{"type":"object"}}],)"
           R"("tool_choice":{"type":"auto"}})"},
      {"tool choice without tools is not sent",
       [](auto& r) {
         r.tool_choice = neutral::ToolChoice{neutral::ToolChoice::Required{}};
         r.output_schema = Json{{"type", "object"}};
       },
       R"({"model":"claude-x",)" + kHi + R"(,"max_tokens":100,"stream":true})"},
      {"removing tools moves the last parameter into its place",
       [](auto& r) {
         r.tools = {tool("a")};
         r.additional_params =
             Json{{"tools", Json::array({Json{{"name", "X"}}})}, {"p", 1}, {"q", 2}};
       },
       R"({"model":"claude-x",)" + kHi +
           R"(,"max_tokens":100,"stream":true,"tools":[)"
           R"({"name":"a","description":"does a","input_schema":{"type":"object"}},{"name":"X"}],)"
           R"("tool_choice":{"type":"auto"},"q":2,"p":1})"},
      {"parameters replace earlier keys in place",
       [](auto& r) {
         r.temperature = 0.25;
         r.additional_params = Json{{"stream", false}, {"max_tokens", 7}, {"top_k", 3}};
       },
       R"({"model":"claude-x",)" + kHi +
           R"(,"max_tokens":7,"stream":false,"temperature":0.25,"top_k":3})"},
      {"parameters that are not an object add nothing",
       [](auto& r) { r.additional_params = Json("thinking"); },
       R"({"model":"claude-x",)" + kHi + R"(,"max_tokens":100,"stream":true})"},
      {"a temperature that is not finite is null", [](auto& r) { r.temperature = NAN; },
       R"({"model":"claude-x",)" + kHi + R"(,"max_tokens":100,"stream":true,"temperature":null})"},
      {"tools null fails",
       [](auto& r) {
         r.additional_params = Json{{"tools", nullptr}};
       },
       "error RequestError: Invalid Anthropic `additional_params.tools` payload: invalid type: "
       "null, expected a sequence"},
      {"tools object fails",
       [](auto& r) {
         r.additional_params = Json{{"tools", {{"a", 1}}}};
       },
       "error RequestError: Invalid Anthropic `additional_params.tools` payload: invalid type: "
       "map, expected a sequence"},
      {"no limit", [](auto& r) { r.max_tokens.reset(); },
       "error RequestError: `max_tokens` must be set for Anthropic"},
  };
  for (const auto& c : cases) {
    auto request = request_with({Message::user("hi")});
    c.change(request);
    EXPECT_EQ(body_of(std::move(request)), c.expected) << c.name;
  }
}

// The prompt loop stores each tool result as a user message of its own; every result of a turn
// goes in the one message right after the calls, in call order, with what follows them.
TEST(AnthropicRequestBody, ToolResultsOfATurnShareTheMessageAfterTheCalls) {
  using korvane::test_support::assistant_turn;
  using quorl::agent::prompt_request::tool_result_to_user_message;
  auto r = request_with(
      {Message::user("fix"),
       assistant_turn("\n\n", {{"toolu_1", std::nullopt, "read_file", Json{{"path", "a"}}},
                               {"toolu_2", std::nullopt, "read_file", Json{{"path", "b"}}}}),
       tool_result_to_user_message("toolu_1", std::nullopt, "A"),
       tool_result_to_user_message("toolu_2", std::nullopt, "B"), Message::system("aside"),
       Message::user("go on")});
  const Json body = Json::parse(body_of(std::move(r)));
  EXPECT_EQ(body.at("messages"), Json::parse(R"([
      {"role":"user","content":[{"type":"text","text":"fix"}]},
      {"role":"assistant","content":[
        {"type":"tool_use","id":"toolu_1","name":"read_file","input":{"path":"a"}},
        {"type":"tool_use","id":"toolu_2","name":"read_file","input":{"path":"b"}}]},
      {"role":"user","content":[
        {"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":"A"}]},
        {"type":"tool_result","tool_use_id":"toolu_2","content":[{"type":"text","text":"B"}]},
        {"type":"text","text":"go on"}]}])"));
  EXPECT_EQ(body.at("system"), Json::parse(R"([{"type":"text","text":"aside"}])"));
}

TEST(AnthropicRequestBody, LimitFromTheRequestThenFromTheModel) {
  BodySettings settings = kPlain;
  settings.default_max_tokens = 64000;
  auto request = request_with({Message::user("hi")});
  EXPECT_EQ(body_of(request, settings),
            R"({"model":"claude-x",)" + kHi + R"(,"max_tokens":100,"stream":true})");
  request.max_tokens.reset();
  EXPECT_EQ(body_of(request, settings),
            R"({"model":"claude-x",)" + kHi + R"(,"max_tokens":64000,"stream":true})");
}

TEST(AnthropicRequestBody, CacheMarksWhenTheHandleAsksForThem) {
  BodySettings caching = kPlain;
  caching.prompt_caching = true;
  caching.automatic_caching = true;
  caching.automatic_caching_ttl = CacheTtl::OneHour;
  auto request = request_with(
      {Message::system("a"), Message::system("b"), Message::user("x"), Message::user("hi")});
  EXPECT_EQ(body_of(request, caching),
            R"({"model":"claude-x","messages":[)"
            R"({"role":"user","content":[{"type":"text","text":"x"},)"
            R"({"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]}],)"
            R"("max_tokens":100,"stream":true,"cache_control":{"type":"ephemeral","ttl":"1h"},)"
            R"("system":[{"type":"text","text":"a"},)"
            R"({"type":"text","text":"b","cache_control":{"type":"ephemeral"}}]})");

  caching.automatic_caching_ttl.reset();
  auto ends_in_tool_use = request_with(
      {Message::user("hi"),
       Message{Message::Assistant{
           std::nullopt,
           neutral::OneOrMany<neutral::AssistantContent>::one({neutral::ToolCall{
               "t", std::nullopt, {"f", Json::object()}, std::nullopt, std::nullopt}})}}});
  EXPECT_EQ(
      body_of(ends_in_tool_use, caching),
      R"({"model":"claude-x",)" + kHi.substr(0, kHi.size() - 1) +
          R"(,{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":{}}]}],)"
          R"("max_tokens":100,"stream":true,"cache_control":{"type":"ephemeral"}})");
}

TEST(AnthropicRequestBody, ApplyCacheControlClearsEarlierMarks) {
  std::vector<SystemContent> system;
  std::vector<completion::Message> messages = {
      {Role::User, *OneOrMany<Content>::many({{Content::Text{"a", CacheControl{CacheTtl::OneHour}}},
                                              {Content::Thinking{"t", std::nullopt}}})},
      {Role::User, OneOrMany<Content>::one({Content::Text{"b", std::nullopt}})}};
  apply_cache_control(system, messages);
  EXPECT_TRUE(system.empty());
  EXPECT_EQ(
      json::dump(to_json(messages[0])),
      R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t"}]})");
  EXPECT_EQ(
      json::dump(to_json(messages[1])),
      R"({"role":"user","content":[{"type":"text","text":"b","cache_control":{"type":"ephemeral"}}]})");
}

}  // namespace
}  // namespace quorl::providers::anthropic::completion
