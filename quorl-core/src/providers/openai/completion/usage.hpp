// Token usage as a chat-completions provider reports it.
#pragma once

#include <cstdint>
#include <optional>

#include "json/record.hpp"

namespace quorl::providers::openai::completion {

struct PromptTokensDetails {
  std::uint64_t cached_tokens = 0;  // a missing key reads as 0; null is an error
  friend bool operator==(const PromptTokensDetails&, const PromptTokensDetails&) = default;
};

// Other usage keys (the completion count, for one) are skipped when reading.
struct Usage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<PromptTokensDetails> prompt_tokens_details;
  friend bool operator==(const Usage&, const Usage&) = default;
};

constexpr auto json_fields(const PromptTokensDetails*) {
  return json::record(
      "PromptTokensDetails",
      json::field("cached_tokens", &PromptTokensDetails::cached_tokens).or_default());
}

constexpr auto json_fields(const Usage*) {
  return json::record("Usage", json::field("prompt_tokens", &Usage::prompt_tokens),
                      json::field("total_tokens", &Usage::total_tokens),
                      json::field("prompt_tokens_details", &Usage::prompt_tokens_details));
}

}  // namespace quorl::providers::openai::completion
