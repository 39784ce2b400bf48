// One streamed generate-content chunk and its token counts, read straight from an event's data
// text under the candidate records' strict rules. Never written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "completion/request.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "providers/gemini/completion/gemini_api_types/candidate.hpp"

namespace quorl::providers::gemini::streaming {

inline constexpr std::string_view kStreamingTarget = "quorl::providers::gemini::streaming";

// Token counts of a response. "totalTokenCount" is required; "promptTokenCount" is 0 when
// missing (null fails); the positional form holds the five counts in this order and may leave
// out the last. A chunk's usage metadata is read leniently (read_usage_metadata).
struct PartialUsage {
  std::int32_t total_token_count = 0;
  std::optional<std::int32_t> cached_content_token_count;
  std::optional<std::int32_t> candidates_token_count;
  std::optional<std::int32_t> thoughts_token_count;
  std::int32_t prompt_token_count = 0;

  // For span fields: input = prompt, output = cached + candidates + thoughts (absent as 0,
  // summed in 32 bits), total = input + output, cached counters 0.
  quorl::completion::TokenUsage token_usage() const;
  friend bool operator==(const PartialUsage&, const PartialUsage&) = default;
};

struct StreamGenerateContentResponse {
  std::vector<completion::gemini_api_types::ContentCandidate> candidates;  // required
  std::optional<std::string> model_version;
  std::optional<PartialUsage> usage_metadata;
  friend bool operator==(const StreamGenerateContentResponse&,
                         const StreamGenerateContentResponse&) = default;
};

// Reads one event's data text: "missing field `candidates`", "invalid type: ..., expected struct
// StreamGenerateContentResponse", or any failure of a record inside that carries the answer.
json::Result<StreamGenerateContentResponse> read_chunk(std::string_view data);

// Never fails: usage metadata that does not read as a whole is logged and read count by count,
// a count that does not read being absent (the prompt count 0) and a missing total the sum of
// the prompt, candidates and thoughts counts; anything but an object or an array is none.
json::Result<std::optional<PartialUsage>> read_usage_metadata(const json::Node& node);

// The chunk nearly every event is, read without building a document: candidates whose content
// holds only text parts (thought flags and signatures allowed), with their index and finish
// reason, the usage counts and the model version. None for any other text, which read_chunk then
// reads in full; where it gives a chunk, the full reading gives the same one.
std::optional<StreamGenerateContentResponse> read_text_chunk(std::string_view data);

constexpr auto json_fields(const PartialUsage*) {
  return json::record(
      "PartialUsage", json::field("totalTokenCount", &PartialUsage::total_token_count),
      json::field("cachedContentTokenCount", &PartialUsage::cached_content_token_count),
      json::field("candidatesTokenCount", &PartialUsage::candidates_token_count),
      json::field("thoughtsTokenCount", &PartialUsage::thoughts_token_count),
      json::field("promptTokenCount", &PartialUsage::prompt_token_count).or_default());
}

constexpr auto json_fields(const StreamGenerateContentResponse*) {
  using R = StreamGenerateContentResponse;
  return json::record("StreamGenerateContentResponse", json::field("candidates", &R::candidates),
                      json::field("modelVersion", &R::model_version),
                      json::field("usageMetadata", &R::usage_metadata)
                          .or_default()
                          .read_with(&read_usage_metadata));
}

}  // namespace quorl::providers::gemini::streaming
