#include "providers/openai/completion/streaming/chunk.hpp"

#include <gtest/gtest.h>

namespace quorl::providers::openai::completion::streaming {
namespace {

TEST(StreamingCompletionChunk, ReadsAFullChunk) {
  auto chunk = read_chunk(R"( {"id":"c1","choices":[{"index":0,"delta":{"role":"assistant",
      "content":"Hi","reasoning_content":"hm","tool_calls":[{"index":1,"id":"call_1",
      "type":"function","function":{"name":"f","arguments":"{\"a\""}}]},"finish_reason":"tool_calls"},
      {"delta":{}}],
      "usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,
      "prompt_tokens_details":{"cached_tokens":2}}} )");
  ASSERT_TRUE(chunk) << chunk.error().to_string();
  ASSERT_EQ(chunk->choices.size(), 2u);
  const auto& choice = chunk->choices[0];
  EXPECT_EQ(choice.delta.content, "Hi");
  EXPECT_EQ(choice.delta.reasoning_content, "hm");
  ASSERT_EQ(choice.delta.tool_calls.size(), 1u);
  EXPECT_EQ(choice.delta.tool_calls[0],
            (StreamingToolCall{1, "call_1", StreamingFunction{"f", "{\"a\""}}));
  EXPECT_TRUE(choice.finish_reason && choice.finish_reason->is_tool_calls());
  EXPECT_EQ(chunk->usage, (Usage{3, 7, PromptTokensDetails{2}}));
}

TEST(StreamingCompletionChunk, AbsentAndNullValues) {
  struct Case {
    const char* data;
    StreamingCompletionChunk expected;
  };
  const Case cases[] = {
      {R"({"choices":[],"usage":null})", {}},
      {R"({"choices":[{"delta":{"tool_calls":null},"finish_reason":null}]})",
       {{StreamingChoice{}}, std::nullopt}},
      {R"({"choices":[{"delta":{"content":null}}]})", {{StreamingChoice{}}, std::nullopt}},
      {R"({"choices":[],"usage":{"prompt_tokens":1,"total_tokens":1,"prompt_tokens_details":{}}})",
       {{}, Usage{1, 1, PromptTokensDetails{0}}}},
      {R"({"choices":[{"delta":{},"finish_reason":"something_new"}]})",
       {{StreamingChoice{{}, FinishReason{"something_new"}}}, std::nullopt}},
      {R"({"choices":[{"delta":[null,null,[]]}]})", {{StreamingChoice{}}, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto chunk = read_chunk(c.data);
    ASSERT_TRUE(chunk) << c.data << ": " << chunk.error().to_string();
    EXPECT_EQ(*chunk, c.expected) << c.data;
  }
}

TEST(StreamingCompletionChunk, StrictReadingFailsTheWholeChunk) {
  struct Case {
    const char* data;
    const char* message;
  };
  const Case cases[] = {
      {R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":1}})",
       "missing field `total_tokens`"},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", "duplicate field `content`"},
      {R"({"choices":[{"delta":{},"finish_reason":3}]})",
       "data did not match any variant of untagged enum FinishReason"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})", "missing field `function`"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":{}}}]}}]})",
       "invalid type: map, expected a string"},
      {R"({"choices":[{"delta":null}]})", "invalid type: null, expected struct StreamingDelta"},
      {R"({"choices":null})", "invalid type: null, expected a sequence"},
      {R"({"usage":{"prompt_tokens":1,"total_tokens":1,"prompt_tokens_details":{"cached_tokens":null}},"choices":[]})",
       "invalid type: null, expected u64"},
      {R"({"choices":[{"delta":{"tool_calls":{}}}]})", "invalid type: map, expected a sequence"},
      {R"({"choices":[]})"
       " x",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    auto chunk = read_chunk(c.data);
    ASSERT_FALSE(chunk) << c.data;
    EXPECT_TRUE(chunk.error().message().starts_with(c.message))
        << c.data << ": " << chunk.error().to_string();
  }
}

}  // namespace
}  // namespace quorl::providers::openai::completion::streaming
