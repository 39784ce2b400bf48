#include "providers/gemini/streaming/chunk.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace quorl::providers::gemini::streaming {
namespace {

using completion::gemini_api_types::FinishReason;

struct ChunkCase {
  const char* name;
  const char* data;
  const char* error;  // empty: the chunk reads
};

// Tests are listed by the case's name, not by its bytes.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class ChunkRead : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkRead, ReadsOrFailsWholly) {
  auto chunk = read_chunk(GetParam().data);
  if (std::string(GetParam().error).empty()) {
    EXPECT_TRUE(chunk) << chunk.error().to_string();
  } else {
    ASSERT_FALSE(chunk) << GetParam().data;
    EXPECT_EQ(chunk.error().to_string(), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Candidates, ChunkRead,
    ::testing::Values(
        ChunkCase{"EmptyCandidate", R"({"candidates":[{}]})", ""},
        ChunkCase{"NullFinishReason", R"({"candidates":[{"finishReason":null}]})", ""},
        // A reason outside the known names reads (as an unlisted one); only its type is checked.
        ChunkCase{"LowerCaseFinishReason", R"({"candidates":[{"finishReason":"stop"}]})", ""},
        ChunkCase{"FinishReasonNotAString", R"({"candidates":[{"finishReason":1}]})",
                  "invalid type: integer `1`, expected string or map at line 1 column 32"},
        ChunkCase{"ContentTwice", R"({"candidates":[{"content":{},"content":{}}]})",
                  "duplicate field `content` at line 1 column 38"},
        ChunkCase{"UnknownNestedKeySkipped",
                  R"({"candidates":[{"grounding":{"a":[{"b":[]}]},"index":0}],"x":[1]})", ""},
        ChunkCase{
            "RatingWithExtraKey",
            R"({"candidates":[{"safetyRatings":[{"category":"HARM_CATEGORY_HARASSMENT","probability":"NEGLIGIBLE","blocked":false}]}]})",
            ""},
        ChunkCase{"RatingWithoutProbability",
                  R"({"candidates":[{"safetyRatings":[{"category":"HARM_CATEGORY_HARASSMENT"}]}]})",
                  "missing field `probability` at line 1 column 72"},
        ChunkCase{"EmptyRating", R"({"candidates":[{"safetyRatings":[{}]}]})",
                  "missing field `category` at line 1 column 35"},
        ChunkCase{
            "LowerCaseCategory",
            R"({"candidates":[{"safetyRatings":[{"category":"harm_category_harassment","probability":"LOW"}]}]})",
            "unknown variant `harm_category_harassment`, expected one of "
            "`HARM_CATEGORY_UNSPECIFIED`, `HARM_CATEGORY_DEROGATORY`, "
            "`HARM_CATEGORY_TOXICITY`, `HARM_CATEGORY_VIOLENCE`, `HARM_CATEGORY_SEXUAL`, "
            "`HARM_CATEGORY_MEDICAL`, `HARM_CATEGORY_DANGEROUS`, `HARM_CATEGORY_HARASSMENT`, "
            "`HARM_CATEGORY_HATE_SPEECH`, `HARM_CATEGORY_SEXUALLY_EXPLICIT`, "
            "`HARM_CATEGORY_DANGEROUS_CONTENT`, `HARM_CATEGORY_CIVIC_INTEGRITY` at line 1 "
            "column 71"},
        ChunkCase{"EmptyCitationSources",
                  R"({"candidates":[{"citationMetadata":{"citationSources":[{}]}}]})", ""},
        ChunkCase{"CitationWithoutSources", R"({"candidates":[{"citationMetadata":{}}]})",
                  "missing field `citationSources` at line 1 column 37"},
        ChunkCase{
            "FractionalStartIndex",
            R"({"candidates":[{"citationMetadata":{"citationSources":[{"startIndex":1.5}]}}]})",
            "invalid type: floating point `1.5`, expected i32 at line 1 column 72"},
        ChunkCase{"IntegerAvgLogprobs", R"({"candidates":[{"avgLogprobs":-1}]})", ""},
        ChunkCase{
            "EmptyLogprobs",
            R"({"candidates":[{"logprobsResult":{"topCandidates":[],"chosenCandidates":[]}}]})",
            ""},
        ChunkCase{
            "LogprobCandidateWithoutToken",
            R"({"candidates":[{"logprobsResult":{"topCandidates":[],"chosenCandidates":[{"tokenId":1}]}}]})",
            "missing field `token` at line 1 column 86"},
        ChunkCase{"SecondCandidateMalformed", R"({"candidates":[{"index":0},{"index":"1"}]})",
                  "invalid type: string \"1\", expected i32 at line 1 column 39"},
        ChunkCase{"MissingCandidates", R"({"usageMetadata":{"totalTokenCount":1}})",
                  "missing field `candidates` at line 1 column 39"},
        ChunkCase{"NullCandidates", R"({"candidates":null})",
                  "invalid type: null, expected a sequence at line 1 column 18"},
        ChunkCase{"UsageWithoutTotal",
                  R"({"candidates":[],"usageMetadata":{"promptTokenCount":1}})",
                  "missing field `totalTokenCount` at line 1 column 55"},
        ChunkCase{
            "UsageNullPrompt",
            R"({"candidates":[],"usageMetadata":{"totalTokenCount":1,"promptTokenCount":null}})",
            "invalid type: null, expected i32 at line 1 column 77"},
        ChunkCase{"UsageOutOfRange",
                  R"({"candidates":[],"usageMetadata":{"totalTokenCount":2147483648}})",
                  "invalid value: integer `2147483648`, expected i32 at line 1 column 62"},
        ChunkCase{"UsageNotObject", R"({"candidates":[],"usageMetadata":7})",
                  "invalid type: integer `7`, expected struct PartialUsage at line 1 column 34"},
        ChunkCase{"PositionalChunk", R"([[], "m", [5, null, 1, null]])", ""},
        ChunkCase{"PositionalUsageTooShort", R"([[], null, [5, null, 1]])",
                  "invalid length 3, expected struct PartialUsage with 5 elements at line 1 "
                  "column 23"},
        ChunkCase{"NotAChunk", R"("x")",
                  "invalid type: string \"x\", expected struct StreamGenerateContentResponse at "
                  "line 1 column 3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GeminiChunk, ReadsTheFirstCandidatesContentAndUsage) {
  auto chunk = read_chunk(
      R"({"candidates":[{"content":{"parts":[{"text":"Hi","thought":true}],"role":"model"},)"
      R"("finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5,)"
      R"("thoughtsTokenCount":3,"cachedContentTokenCount":4,"totalTokenCount":18},"modelVersion":"g"})");
  ASSERT_TRUE(chunk) << chunk.error().to_string();
  ASSERT_EQ(chunk->candidates.size(), 1u);
  EXPECT_EQ(chunk->candidates[0].finish_reason, FinishReason::Stop);
  ASSERT_TRUE(chunk->candidates[0].content);
  EXPECT_EQ(chunk->candidates[0].content->parts.at(0).thought, true);
  ASSERT_TRUE(chunk->usage_metadata);
  const auto usage = chunk->usage_metadata->token_usage();
  EXPECT_EQ(usage.input_tokens, 10u);
  EXPECT_EQ(usage.output_tokens, 12u);
  EXPECT_EQ(usage.total_tokens, 22u);
  EXPECT_EQ(usage.cached_input_tokens, 0u);
}

// The quick reading gives exactly the full reader's chunk where it reads one, and leaves every
// other shape to the full reader; read_chunk answers as the full reader does, errors included.
TEST(ChunkQuickRead, TextChunksReadAsTheFullReaderReadsThem) {
  struct QuickCase {
    std::string name;
    std::string data;
    bool quick;
  };
  const QuickCase cases[] = {
      {"typical",
       R"({"candidates": [{"content": {"parts": [{"text": "Hello"}],"role": "model"},"index": 0}],)"
       R"("usageMetadata": {"promptTokenCount": 5,"totalTokenCount": 5,)"
       R"("promptTokensDetails": [{"modality": "TEXT","tokenCount": 5}]},)"
       R"("modelVersion": "gemini-2.5-flash","responseId": "r1"})",
       true},
      {"finish and every count",
       R"({"candidates":[{"content":{"parts":[{"text":""}],"role":"model"},"finishReason":"STOP",)"
       R"("index":0,"finishMessage":null}],"usageMetadata":{"promptTokenCount":5,)"
       R"("candidatesTokenCount":9,"cachedContentTokenCount":null,"thoughtsTokenCount":2147483647,)"
       R"("totalTokenCount":14}})",
       true},
      {"thought with signature and escapes",
       R"({"candidates":[{"content":{"parts":[{"thought":true,"text":"a\"b\n\u00e9\ud83d\ude00",)"
       R"("thoughtSignature":"c2ln"},{"text":"x","thought":null,"thoughtSignature":null}]}}]})",
       true},
      {"empty and null members",
       R"({"candidates":[{},{"content":null,"index":null,"finishReason":null,"safetyRatings":null},)"
       R"({"content":{}},{"content":{"parts":[],"role":null}}],"usageMetadata":null,)"
       R"("modelVersion":null})",
       true},
      {"no candidates at all", R"({"candidates":[]})", true},
      {"user role", R"({"candidates":[{"content":{"role":"user","parts":[{"text":"q"}]}}]})", true},
      {"missing candidates", R"({"usageMetadata":{"totalTokenCount":1}})", false},
      {"function call part",
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{}}}]}}]})",
       false},
      {"text part with a further key",
       R"({"candidates":[{"content":{"parts":[{"text":"a","extra":1}]}}]})", false},
      {"safety ratings",
       R"({"candidates":[{"safetyRatings":[{"category":"HARM_CATEGORY_HARASSMENT",)"
       R"("probability":"NEGLIGIBLE"}]}]})",
       false},
      {"unknown finish reason", R"({"candidates":[{"finishReason":"stop"}]})", false},
      {"unknown role", R"({"candidates":[{"content":{"role":"system"}}]})", false},
      {"null parts", R"({"candidates":[{"content":{"parts":null}}]})", false},
      {"null text", R"({"candidates":[{"content":{"parts":[{"text":null}]}}]})", false},
      {"number as thought", R"({"candidates":[{"content":{"parts":[{"text":"a","thought":1}]}}]})",
       false},
      {"repeated text", R"({"candidates":[{"content":{"parts":[{"text":"a","text":"b"}]}}]})",
       false},
      {"no total count", R"({"candidates":[],"usageMetadata":{"promptTokenCount":1}})", false},
      {"null prompt count",
       R"({"candidates":[],"usageMetadata":{"promptTokenCount":null,"totalTokenCount":1}})", false},
      {"count beyond 32 bits",
       R"({"candidates":[],"usageMetadata":{"totalTokenCount":2147483648}})", false},
      {"negative count", R"({"candidates":[],"usageMetadata":{"totalTokenCount":-1}})", false},
      {"fractional index", R"({"candidates":[{"index":0.5}]})", false},
      {"candidate as array", R"({"candidates":[[null,null]]})", false},
      {"invalid UTF-8", "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"\xE2\x82\"}]}}]}",
       false},
      {"trailing text", R"({"candidates":[]} x)", false},
  };
  for (const auto& c : cases) {
    const auto quick = read_text_chunk(c.data);
    EXPECT_EQ(quick.has_value(), c.quick) << c.name;
    const auto full = json::from_str<StreamGenerateContentResponse>(c.data);
    if (quick) {
      ASSERT_TRUE(full.has_value()) << c.name << ": " << full.error().to_string();
      EXPECT_TRUE(*quick == *full) << c.name;
    }
    const auto read = read_chunk(c.data);
    ASSERT_EQ(read.has_value(), full.has_value()) << c.name;
    if (read) {
      EXPECT_TRUE(*read == *full) << c.name;
    } else {
      EXPECT_EQ(read.error().to_string(), full.error().to_string()) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorl::providers::gemini::streaming
