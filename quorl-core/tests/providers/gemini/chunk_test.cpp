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
        ChunkCase{"LowerCaseFinishReason", R"({"candidates":[{"finishReason":"stop"}]})",
                  "unknown variant `stop`, expected one of `FINISH_REASON_UNSPECIFIED`, `STOP`, "
                  "`MAX_TOKENS`, `SAFETY`, `RECITATION`, `LANGUAGE`, `OTHER`, `BLOCKLIST`, "
                  "`PROHIBITED_CONTENT`, `SPII`, `MALFORMED_FUNCTION_CALL` at line 1 column 37"},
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

}  // namespace
}  // namespace quorl::providers::gemini::streaming
