/*
 * Checks how the JSON text of a streamed completion chunk becomes a StreamingCompletionChunk. The
 * first tests give read_chunk fixed texts and compare the result with a chunk written out by hand,
 * or with the start of an error message. The later tables hold no expected chunks: they run one
 * text through read_delta_chunk, json::from_str and read_chunk, and take the json::from_str result
 * as the reference. The hand-written expectations therefore anchor what a chunk means, while the
 * tables hold the readers to one another. Cases share no state, but a failing ASSERT skips the
 * rest of its table.
 */
#include "providers/openai/completion/streaming/chunk.hpp"

#include <gtest/gtest.h>

namespace quorl::providers::openai::completion::streaming {
namespace {

TEST(StreamingCompletionChunk, ReadsAFullChunk) {
  // The line breaks inside this raw literal are part of the data. They fall between JSON tokens,
  // where white space is allowed, so a break moved into a string value would change the test.
  auto chunk = read_chunk(R"( {"id":"c1","choices":[{"index":0,"delta":{"role":"assistant",
      "content":"Hi","reasoning_content":"hm","tool_calls":[{"index":1,"id":"call_1",
      "type":"function","function":{"name":"f","arguments":"{\"a\""}}]},"finish_reason":"tool_calls"},
      {"delta":{}}],
      "usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,
      "prompt_tokens_details":{"cached_tokens":2}}} )");
  // GoogleTest evaluates the streamed message only when the check fails, so error() is not called
  // on a chunk that was read. The ASSERT also keeps the dereferences below from running without a
  // value.
  ASSERT_TRUE(chunk) << chunk.error().to_string();
  ASSERT_EQ(chunk->choices.size(), 2u);
  const auto& choice = chunk->choices[0];
  EXPECT_EQ(choice.delta.content, "Hi");
  EXPECT_EQ(choice.delta.reasoning_content, "hm");
  ASSERT_EQ(choice.delta.tool_calls.size(), 1u);
  // The arguments are a fragment, not a full JSON document: the escaped text decodes to the four
  // characters {"a" and must be kept as it is, with no attempt to parse it.
  EXPECT_EQ(choice.delta.tool_calls[0],
            (StreamingToolCall{1, "call_1", StreamingFunction{"f", "{\"a\""}}));
  EXPECT_TRUE(choice.finish_reason && choice.finish_reason->is_tool_calls());
  // Usage holds the prompt count, then the total, then the cached count. The 4 completion tokens
  // do not appear on their own, since the given total of 7 is used.
  EXPECT_EQ(chunk->usage, (Usage{3, 7, PromptTokensDetails{2}}));
}

// Covers input that still gives a chunk although parts are null, missing or of an unexpected kind.
// Comparing whole chunks also catches a value that turns up where none should be.
TEST(StreamingCompletionChunk, AbsentAndNullValues) {
  struct ChunkCase {
    const char* data;
    StreamingCompletionChunk expected;
  };
  // The expected values are positional: a chunk is its choices, then its usage; a choice is its
  // delta, finish reason and index. Without a total, usage adds up its parts, so prompt 1 and
  // completion 2 give Usage{1, 3}. With a prompt count alone, or a negative one, there is no usage
  // at all. Empty prompt details still count as present, with 0 cached tokens. An unknown finish
  // reason keeps its text, and a delta may come as an array whose elements fill its fields in
  // order.
  const ChunkCase cases[] = {
      {R"({"choices":[],"usage":null})", {}},
      {R"({"choices":[{"delta":{"tool_calls":null},"finish_reason":null}]})",
       {{StreamingChoice{}}, std::nullopt}},
      {R"({"choices":[{"delta":{"content":null}}]})", {{StreamingChoice{}}, std::nullopt}},
      {R"({"choices":[],"usage":{"prompt_tokens":1,"total_tokens":1,"prompt_tokens_details":{}}})",
       {{}, Usage{1, 1, PromptTokensDetails{0}}}},
      {R"({"choices":[{"delta":{},"finish_reason":"something_new"}]})",
       {{StreamingChoice{{}, FinishReason{"something_new"}}}, std::nullopt}},
      {R"({"choices":[{"delta":[null,null,[]]}]})", {{StreamingChoice{}}, std::nullopt}},
      // What the answer does not need: a missing or null delta is an empty one, a call without
      // an index has none, and a usage reads in part or not at all.
      {R"({"choices":[{"delta":null}]})", {{StreamingChoice{}}, std::nullopt}},
      {R"({"choices":[{"index":0,"finish_reason":"stop"}]})",
       {{StreamingChoice{{}, FinishReason{"stop"}, 0}}, std::nullopt}},
      // A choice's index that is no count is none; a reasoning that is no string is none.
      {R"({"choices":[{"index":"0","delta":{"reasoning":{"text":"x"}}}]})",
       {{StreamingChoice{}}, std::nullopt}},
      {R"({"choices":[{"index":1,"delta":{"reasoning":"thinking"}}]})",
       {{StreamingChoice{StreamingDelta{std::nullopt, std::nullopt, {}, "thinking"}, std::nullopt,
                         1}},
        std::nullopt}},
      {R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{}}]}}]})",
       {{StreamingChoice{
            StreamingDelta{std::nullopt, std::nullopt, {StreamingToolCall{std::nullopt, "a", {}}}},
            std::nullopt}},
        std::nullopt}},
      {R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
       {{}, Usage{1, 3, std::nullopt}}},
      {R"({"usage":{"prompt_tokens":1,"total_tokens":1,"prompt_tokens_details":{"cached_tokens":null}},"choices":[]})",
       {{}, Usage{1, 1, PromptTokensDetails{0}}}},
      {R"({"choices":[],"usage":{"prompt_tokens":1}})", {}},
      {R"({"choices":[],"usage":{"prompt_tokens":-1,"total_tokens":1}})", {}},
      {R"({"choices":[],"usage":"n/a"})", {}},
  };
  for (const auto& c : cases) {
    auto chunk = read_chunk(c.data);
    ASSERT_TRUE(chunk) << c.data << ": " << chunk.error().to_string();
    EXPECT_EQ(*chunk, c.expected) << c.data;
  }
}

// The counterpart of the lenient cases: here one bad part costs the whole chunk, even if the rest
// could be read.
TEST(StreamingCompletionChunk, StrictReadingFailsTheWholeChunk) {
  struct ChunkCase {
    const char* data;
    const char* message;
  };
  // Null is not treated alike everywhere: null tool_calls read as an empty list, but null choices
  // are an error. Likewise a call may lack its index but not its function. The last text is a
  // complete chunk followed by more characters, which shows that the reader checks to the end of
  // the input.
  const ChunkCase cases[] = {
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", "duplicate field `content`"},
      {R"({"choices":[{"delta":{},"finish_reason":3}]})",
       "data did not match any variant of untagged enum FinishReason"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})", "missing field `function`"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":[]}}]}}]})",
       "invalid type: sequence, expected a string"},
      {R"({"choices":[{"delta":7}]})", "invalid type: integer `7`, expected struct StreamingDelta"},
      {R"({"choices":null})", "invalid type: null, expected a sequence"},
      {R"({"choices":[{"delta":{"tool_calls":{}}}]})", "invalid type: map, expected a sequence"},
      {R"({"choices":[]})"
       " x",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    auto chunk = read_chunk(c.data);
    ASSERT_FALSE(chunk) << c.data;
    // Only the start is compared, so whatever follows the listed words in a message may change
    // without breaking the test.
    EXPECT_TRUE(chunk.error().message().starts_with(c.message))
        << c.data << ": " << chunk.error().to_string();
  }
}

struct ChunkCase {
  std::string name;
  // Owns its text, because one case is put together at run time from a temporary string, to which
  // a plain pointer would be left dangling.
  std::string data;
  bool quick;  // whether the quick reading takes it
};

// The quick reading gives exactly the full reader's chunk where it reads one, and leaves every
// other shape to the full reader; read_chunk answers as the full reader does, errors included.
template <std::size_t N>
void check_against_full_reader(const ChunkCase (&cases)[N]) {
  // Taking the array by reference lets N be deduced and keeps the size this loop needs. The
  // function must return void, as the ASSERT macros leave it with a plain return.
  for (const auto& c : cases) {
    const auto quick = read_delta_chunk(c.data);
    // Without this check a quick reading that declined everything would pass, since the comparison
    // below runs only when it gives a chunk. It also fails when a shape marked false starts to be
    // taken.
    EXPECT_EQ(quick.has_value(), c.quick) << c.name;
    const auto full = json::from_str<StreamingCompletionChunk>(c.data);
    // An empty quick result is not an error in the data. The "usage record" text is declined here
    // and still reads in full, while "repeated delta key" is declined and fails in full too.
    if (quick) {
      ASSERT_TRUE(full.has_value()) << c.name << ": " << full.error().to_string();
      EXPECT_EQ(*quick, *full) << c.name;
    }
    const auto read = read_chunk(c.data);
    // Must be an ASSERT: if the two disagreed, one of the branches below would take a value or an
    // error that is not there.
    ASSERT_EQ(read.has_value(), full.has_value()) << c.name;
    if (read) {
      EXPECT_EQ(*read, *full) << c.name;
    } else {
      // Compares the complete error text, so a caller of read_chunk cannot tell from a failure
      // that a quick reading exists.
      EXPECT_EQ(read.error().to_string(), full.error().to_string()) << c.name;
    }
  }
}

TEST(StreamingCompletionChunk, TextDeltasReadQuicklyAsTheFullReaderReadsThem) {
  // Twenty arrays inside one another are valid JSON under an unknown key, yet too deep for the
  // quick reading. The white space case nests four levels, counting the outer object, and is
  // taken; the exact limit between them is not pinned.
  const std::string deep = std::string(20, '[') + std::string(20, ']');
  const ChunkCase cases[] = {
      {"typical",
       R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
       R"("system_fingerprint":null,"choices":[{"index":0,"delta":{"role":"assistant",)"
       R"("content":"Hello"},"logprobs":null,"finish_reason":null}]})",
       true},
      {"escapes and characters",
       R"({"choices":[{"delta":{"content":"a\"b\\c\/d\be\ff\ng\rh\ti\u00e9\u20ac\ud83d\ude00\u0000 café 😀"}}]})",
       true},
      {"reasoning and finish",
       R"({"choices":[{"delta":{"reasoning_content":"hm","content":""},"finish_reason":"stop"}]})",
       true},
      {"empty and null parts",
       R"({"choices":[{"delta":{"content":null,"tool_calls":null}},{"delta":{"tool_calls":[]}}],"usage":null})",
       true},
      {"no choices", R"({"choices":[]})", true},
      {"white space and skipped values",
       " \t\r\n{ \"x\" : [ true , false , null , -0.5 , 12 , { \"y\" : [ ] , \"z\" : { } } ] ,"
       " \"choices\" : [ { \"delta\" : { \"content\" : \"ok\" } } ] } \n",
       true},
      {"usage record", R"({"choices":[],"usage":{"prompt_tokens":1,"total_tokens":1}})", false},
      {"tool call without its function", R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})",
       false},
      {"repeated top key", R"({"choices":[],"choices":[]})", false},
      {"repeated delta key", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      {"repeated unknown key", R"({"id":1,"id":2,"choices":[]})", false},
      {"escaped key", R"({"choices":[{"delta":{"con\u0074ent":"a"}}]})", false},
      {"lone surrogate", R"({"choices":[{"delta":{"content":"\ud83d"}}]})", false},
      {"invalid UTF-8", "{\"choices\":[{\"delta\":{\"content\":\"\xC3(\"}}]}", false},
      {"raw control character", "{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}", false},
      {"bad escape", R"({"choices":[{"delta":{"content":"\x"}}]})", false},
      {"exponent", R"({"created":1e3,"choices":[]})", false},
      {"long number", R"({"created":12345678901234567890,"choices":[]})", false},
      {"leading zero", R"({"created":01,"choices":[]})", false},
      {"trailing comma", R"({"choices":[],})", false},
      {"trailing text", R"({"choices":[]} x)", false},
      {"choice as array", R"({"choices":[[{"content":"a"},null]]})", false},
      {"null choices", R"({"choices":null})", false},
      {"no delta", R"({"choices":[{"finish_reason":"stop"}]})", true},
      {"null delta", R"({"choices":[{"delta":null,"finish_reason":"stop"}]})", true},
      {"number as finish reason", R"({"choices":[{"delta":{},"finish_reason":1}]})", false},
      {"number as content", R"({"choices":[{"delta":{"content":1}}]})", false},
      {"deep nesting", R"({"x":)" + deep + R"(,"choices":[]})", false},
      {"not an object", R"([{"choices":[]}])", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"choices\":[]}", false},
      {"cut short", R"({"choices":[{"delta":{"content":"a)", false},
  };
  check_against_full_reader(cases);
}

// Tool-call fragments as providers send them: the first with id, type and name, the rest with
// argument pieces only.
TEST(StreamingCompletionChunk, ToolCallDeltasReadQuicklyAsTheFullReaderReadsThem) {
  // An index of 15 digits, 123456789012345, is taken and one of 16 is declined. A missing or null
  // index is accepted, but a sign, fraction, exponent or quotes around the number are not. The
  // function must be present as an object, though it may be empty, and unknown keys in it such as
  // extra are skipped. In the last case the tool call alone would qualify; the usage record beside
  // it sends the whole chunk to the full reader.
  const ChunkCase cases[] = {
      {"first fragment",
       R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
       R"("choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,)"
       R"("id":"call_abc","type":"function","function":{"name":"read_file","arguments":""}}]},)"
       R"("logprobs":null,"finish_reason":null}]})",
       true},
      {"argument piece",
       R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
       R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"pa"}}]},)"
       R"("logprobs":null,"finish_reason":null}]})",
       true},
      {"null id and name",
       R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":null,"type":null,"function":)"
       R"({"name":null,"arguments":"th\u00e9"}}]}}]})",
       true},
      {"two calls and a large index",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{}},)"
       R"({"index":123456789012345,"function":{"arguments":"x","extra":[1]}}]}}]})",
       true},
      {"finish with tool calls",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})", true},
      {"no index", R"({"choices":[{"delta":{"tool_calls":[{"function":{}}]}}]})", true},
      {"null index",
       R"({"choices":[{"delta":{"tool_calls":[{"index":null,"id":"a","function":{}}]}}]})", true},
      {"no function", R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})", false},
      {"null function", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":null}]}}]})",
       false},
      {"negative index", R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"function":{}}]}}]})",
       false},
      {"fractional index",
       R"({"choices":[{"delta":{"tool_calls":[{"index":1.0,"function":{}}]}}]})", false},
      {"index with exponent",
       R"({"choices":[{"delta":{"tool_calls":[{"index":1e0,"function":{}}]}}]})", false},
      {"index beyond 15 digits",
       R"({"choices":[{"delta":{"tool_calls":[{"index":1234567890123456,"function":{}}]}}]})",
       false},
      {"index as text", R"({"choices":[{"delta":{"tool_calls":[{"index":"0","function":{}}]}}]})",
       false},
      {"number as arguments",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":1}}]}}]})", false},
      {"object as arguments",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":{}}}]}}]})",
       false},
      {"number as id",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":7,"function":{}}]}}]})", false},
      {"repeated index",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"index":1,"function":{}}]}}]})", false},
      {"repeated arguments",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"a","arguments":"b"}}]}}]})",
       false},
      {"fragment as array", R"({"choices":[{"delta":{"tool_calls":[[0,null,{}]]}}]})", false},
      {"function as array",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":["f","{}"]}]}}]})", false},
      {"calls as object", R"({"choices":[{"delta":{"tool_calls":{}}}]})", false},
      {"usage beside a fragment",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{}}]}}],)"
       R"("usage":{"prompt_tokens":1,"total_tokens":2}})",
       false},
  };
  check_against_full_reader(cases);
}

}  // namespace
}  // namespace quorl::providers::openai::completion::streaming
