// Reading the data text of Messages stream events.
#include "providers/anthropic/streaming/events.hpp"

#include <gtest/gtest.h>

namespace quorl::providers::anthropic::streaming {
namespace {

using E = StreamingEvent;

TEST(AnthropicEvents, VariantsAndTheirFields) {
  auto read = [](const char* text) {
    auto event = read_event(text);
    EXPECT_TRUE(event) << text << ": " << event.error().to_string();
    return event ? *event : E{E::Unknown{}};
  };
  EXPECT_EQ(read(R"({"type":"ping","extra":[1]})"), E{E::Ping{}});
  EXPECT_EQ(read(R"({"type":"message_stop"})"), E{E::MessageStop{}});
  EXPECT_EQ(read(R"({"type":"error","error":{"type":"overloaded_error","message":"x"}})"),
            E{E::Unknown{}});
  EXPECT_EQ(read(R"({"type":"Ping"})"), E{E::Unknown{}});
  EXPECT_EQ(read(" {\"index\":18446744073709551615,\"type\":\"content_block_stop\"}\r\n "),
            E{E::ContentBlockStop{18446744073709551615u}});
  EXPECT_EQ(read(R"({"type":"message_delta","delta":{},"usage":{"output_tokens":3}})"),
            (E{E::MessageDeltaEvent{{}, {3, std::nullopt, std::nullopt, std::nullopt}}}));
  EXPECT_EQ(read(R"({"type":"message_delta","delta":{"stop_reason":null,"stop_sequence":"##"},)"
                 R"("usage":{"output_tokens":3,"input_tokens":null,"cache_read_input_tokens":0}})"),
            (E{E::MessageDeltaEvent{{std::nullopt, "##"}, {3, std::nullopt, std::nullopt, 0}}}));
  EXPECT_EQ(
      read(R"({"type":"message_start","message":{"id":"m","type":"message","role":"x",)"
           R"("content":[],"model":"c","stop_reason":"whatever","usage":)"
           R"({"input_tokens":5,"output_tokens":1,"cache_creation_input_tokens":null}}})"),
      (E{E::MessageStartEvent{MessageStart{
          "m", "x", {}, "c", "whatever", std::nullopt, Usage{5, std::nullopt, std::nullopt, 1}}}}));
  EXPECT_EQ(read(R"({"delta":{"partial_json":"{\"a","type":"input_json_delta"},)"
                 R"("type":"content_block_delta","index":2})"),
            (E{E::ContentBlockDelta{2, ContentDelta{ContentDelta::InputJsonDelta{"{\"a"}}}}));
  EXPECT_EQ(
      read(R"({"type":"content_block_start","index":0,"content_block":)"
           R"({"type":"tool_use","id":"t","name":"f","input":{}}})"),
      (E{E::ContentBlockStart{0, Content{Content::ToolUse{"t", "f", json::Value::object()}}}}));
}

TEST(AnthropicEvents, ReadFailures) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {R"({"type":"ping"} x)", "trailing characters at line 1 column 17"},
      {R"("ping")",
       "invalid type: string \"ping\", expected internally tagged enum StreamingEvent "
       "at line 1 column 6"},
      {R"({"type":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"index":0})", "missing field `type` at line 1 column 11"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"content_block_stop"})", "missing field `index` at line 1 column 29"},
      {R"({"type":"content_block_stop","index":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 39"},
      {R"({"type":"content_block_stop","index":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 40"},
      {R"({"type":"content_block_stop","index":"1"})",
       "invalid type: string \"1\", expected u64 at line 1 column 40"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta"}})",
       "unknown variant `citations_delta`, expected one of `text_delta`, `input_json_delta`, "
       "`thinking_delta`, `signature_delta` at line 1 column 73"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})",
       "missing field `text` at line 1 column 69"},
      {R"({"type":"message_delta","delta":{}})", "missing field `usage` at line 1 column 35"},
      {R"({"type":"message_delta","delta":{},"usage":{}})",
       "missing field `output_tokens` at line 1 column 45"},
      {R"({"type":"message_delta","delta":{},"usage":{"output_tokens":null}})",
       "invalid type: null, expected u64 at line 1 column 64"},
      {R"({"type":"message_start","message":{"id":"m","role":"r","content":null,"model":"c",)"
       R"("usage":{"input_tokens":1,"output_tokens":1}}})",
       "invalid type: null, expected a sequence at line 1 column 69"},
      {R"({"type":"message_start","message":{"id":"m","role":"r","content":[{"type":"web"}],)"
       R"("model":"c","usage":{"input_tokens":1,"output_tokens":1}}})",
       "unknown variant `web`, expected one of `text`, `image`, `tool_use`, `tool_result`, "
       "`document`, `thinking`, `redacted_thinking` at line 1 column 79"},
  };
  for (const auto& [text, error] : cases) {
    auto event = read_event(text);
    ASSERT_FALSE(event) << text;
    EXPECT_EQ(event.error().to_string(), error) << text;
  }
}

}  // namespace
}  // namespace quorl::providers::anthropic::streaming
