/*
 * Feeds small JSON texts to the Gemini stream chunk readers and checks what comes back: a filled
 * chunk or an exact error message. A parameterised table covers which shapes read and which fail,
 * and two plain tests then look into the resulting chunk for candidates and usage. The last test
 * runs the same text through read_text_chunk, json::from_str and read_chunk and compares the three
 * results, taking json::from_str as the reference. The tests share no state and can run in any
 * order.
 */
#include "providers/gemini/streaming/chunk.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace quorl::providers::gemini::streaming {
namespace {

using completion::gemini_api_types::FinishReason;

struct ChunkCase {
  // Also becomes the suffix of the test name, so it must be unique in the table and use only
  // characters GoogleTest accepts there, which excludes spaces and hyphens.
  const char* name;
  const char* data;
  // Compared as the whole message, so both the wording and the column are fixed by it. It must not
  // be null, since the test builds a std::string from it.
  const char* error;  // empty: the chunk reads
};

// Tests are listed by the case's name, not by its bytes.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

// Adds no set-up of its own. Each table row runs as a separate test, so one failing row does not
// hide the others, unlike the loops further down, where a failed ASSERT ends the whole test.
class ChunkRead : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkRead, ReadsOrFailsWholly) {
  auto chunk = read_chunk(GetParam().data);
  if (std::string(GetParam().error).empty()) {
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // chunk that was read.
    EXPECT_TRUE(chunk) << chunk.error().to_string();
  } else {
    // Must stop here if the chunk was read, because the next line asks it for an error.
    ASSERT_FALSE(chunk) << GetParam().data;
    EXPECT_EQ(chunk.error().to_string(), GetParam().error);
  }
}

// Columns count from 1 and point at the last character of the offending token. In
// FinishReasonNotAString the opening `{"candidates":[{` takes 16 characters, the quoted key 14 and
// the colon 1, so the `1` stands at column 32. A duplicate field is reported at the closing quote
// of the second key (column 38 in ContentTwice), and a missing one at the brace that closes the
// object (column 39 in MissingCandidates). Changing the spacing or keys of a failing row therefore
// moves its expected column.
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
        ChunkCase{"EmptyCitationSources",
                  R"({"candidates":[{"citationMetadata":{"citationSources":[{}]}}]})", ""},
        ChunkCase{"IntegerAvgLogprobs", R"({"candidates":[{"avgLogprobs":-1}]})", ""},
        ChunkCase{
            "EmptyLogprobs",
            R"({"candidates":[{"logprobsResult":{"topCandidates":[],"chosenCandidates":[]}}]})",
            ""},
        // A candidate's content fails the chunk wherever it stands; its metadata never does
        // (see MetadataAndUsageThatDoNotReadArePassedOver).
        ChunkCase{"SecondCandidateMalformed",
                  R"({"candidates":[{"index":0},{"content":{"parts":[{"text":1}]}}]})",
                  "invalid type: integer `1`, expected a string at line 1 column 57"},
        ChunkCase{"MissingCandidates", R"({"usageMetadata":{"totalTokenCount":1}})",
                  "missing field `candidates` at line 1 column 39"},
        ChunkCase{"NullCandidates", R"({"candidates":null})",
                  "invalid type: null, expected a sequence at line 1 column 18"},
        ChunkCase{"PositionalChunk", R"([[], "m", [5, null, 1, null]])", ""},
        ChunkCase{"NotAChunk", R"("x")",
                  "invalid type: string \"x\", expected struct StreamGenerateContentResponse at "
                  "line 1 column 3"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing of the answer needs a candidate's metadata or the usage: what does not read is absent,
// and a usage is read count by count, a missing total being the sum of the others.
TEST(GeminiChunk, MetadataAndUsageThatDoNotReadArePassedOver) {
  using completion::gemini_api_types::ContentCandidate;
  // Whole candidates are compared, so a field that did not read must equal its default and its
  // neighbours must keep their values. In the first row the rating lacks a probability, which
  // drops the ratings but leaves index 3. One bad element drops the list or object that holds it.
  const std::pair<const char*, ContentCandidate> candidates[] = {
      {R"({"safetyRatings":[{"category":"HARM_CATEGORY_HARASSMENT"}],"index":3})",
       ContentCandidate{.index = 3}},
      {R"({"safetyRatings":[{}],"finishReason":"STOP"})",
       ContentCandidate{.finish_reason = FinishReason::Stop}},
      {R"({"safetyRatings":[{"category":"HARM_CATEGORY_IMAGE_HATE","probability":"LOW"}]})", {}},
      {R"({"citationMetadata":{},"tokenCount":1.5,"avgLogprobs":"x"})", {}},
      {R"({"citationMetadata":{"citationSources":[{"startIndex":1.5}]}})", {}},
      {R"({"logprobsResult":{"topCandidates":[],"chosenCandidates":[{"tokenId":1}]}})", {}},
      {R"({"index":"1","finishMessage":7})", {}},
  };
  for (const auto& [text, expected] : candidates) {
    // Starts from a std::string because two plain character pointers cannot be joined with +.
    auto chunk = read_chunk(std::string(R"({"candidates":[)") + text + "]}");
    ASSERT_TRUE(chunk) << text << ": " << chunk.error().to_string();
    // Guards the index below: a metadata failure must leave the candidate in place, not remove it
    // from the list.
    ASSERT_EQ(chunk->candidates.size(), 1u);
    EXPECT_EQ(chunk->candidates[0], expected) << text;
  }
  // The first value is the total, and the last three are the candidates, thoughts and prompt
  // counts. With no total given, 4 + 2 + 3 makes 9. A total of 2147483648 is one above the signed
  // 32-bit maximum, so it counts as missing and the sum, here 5, replaces it. A null or absent
  // prompt count becomes 0, while the other counts stay unset. Usage that is not an object, even
  // an array, gives no usage at all.
  const std::pair<const char*, std::optional<PartialUsage>> usages[] = {
      {R"({"promptTokenCount":1})", PartialUsage{1, std::nullopt, std::nullopt, std::nullopt, 1}},
      {R"({"promptTokenCount":4,"candidatesTokenCount":2,"thoughtsTokenCount":3})",
       PartialUsage{9, std::nullopt, 2, 3, 4}},
      {R"({"totalTokenCount":1,"promptTokenCount":null})",
       PartialUsage{1, std::nullopt, std::nullopt, std::nullopt, 0}},
      {R"({"totalTokenCount":2147483648,"candidatesTokenCount":5})",
       PartialUsage{5, std::nullopt, 5, std::nullopt, 0}},
      {"7", std::nullopt},
      {"[5, null, 1]", std::nullopt},
  };
  for (const auto& [text, expected] : usages) {
    auto chunk = read_chunk(std::string(R"({"candidates":[],"usageMetadata":)") + text + "}");
    ASSERT_TRUE(chunk) << text << ": " << chunk.error().to_string();
    // Compares optionals, so an absent usage differs from one whose counts are zero.
    EXPECT_EQ(chunk->usage_metadata, expected) << text;
  }
}

TEST(GeminiChunk, ReadsTheFirstCandidatesContentAndUsage) {
  auto chunk = read_chunk(
      R"({"candidates":[{"content":{"parts":[{"text":"Hi","thought":true}],"role":"model"},)"
      R"("finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5,)"
      R"("thoughtsTokenCount":3,"cachedContentTokenCount":4,"totalTokenCount":18},"modelVersion":"g"})");
  ASSERT_TRUE(chunk) << chunk.error().to_string();
  ASSERT_EQ(chunk->candidates.size(), 1u);
  EXPECT_EQ(chunk->candidates[0].finish_reason, FinishReason::Stop);
  // Content is optional in a candidate, so it must be present before the next line dereferences
  // it.
  ASSERT_TRUE(chunk->candidates[0].content);
  // at(0) throws when there are no parts, which GoogleTest reports as a failure, where [] would be
  // undefined.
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
    // Whether read_text_chunk gives a chunk, not whether the data is valid: a function call part
    // and trailing text are both false.
    bool quick;
  };
  // Null is taken quickly for content, index, finishReason, role and cachedContentTokenCount, but
  // not for parts, text or promptTokenCount. Counts are quick up to 2147483647; the next number is
  // left to the full reader, as is usage without a total. The invalid UTF-8 row is an ordinary
  // literal because raw strings do not process \x escapes; its two bytes begin a three-byte
  // character that the closing quote cuts short.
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
    // Checked in one direction only: a quick result requires a full one, while a refusal says
    // nothing about whether the full reader succeeds.
    if (quick) {
      ASSERT_TRUE(full.has_value()) << c.name << ": " << full.error().to_string();
      EXPECT_TRUE(*quick == *full) << c.name;
    }
    const auto read = read_chunk(c.data);
    // Agreement is required before going on, since both branches below use read and full in the
    // same state.
    ASSERT_EQ(read.has_value(), full.has_value()) << c.name;
    if (read) {
      EXPECT_TRUE(*read == *full) << c.name;
    } else {
      // Equal text includes the column, so after a quick refusal the error must still be placed
      // relative to the start of the data.
      EXPECT_EQ(read.error().to_string(), full.error().to_string()) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorl::providers::gemini::streaming
