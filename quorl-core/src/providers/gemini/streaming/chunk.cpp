#include "providers/gemini/streaming/chunk.hpp"

namespace quorl::providers::gemini::streaming {

quorl::completion::TokenUsage PartialUsage::token_usage() const {
  const auto output =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(cached_content_token_count.value_or(0)) +
                                static_cast<std::uint32_t>(candidates_token_count.value_or(0)) +
                                static_cast<std::uint32_t>(thoughts_token_count.value_or(0)));
  quorl::completion::TokenUsage usage;
  usage.input_tokens = static_cast<std::uint64_t>(static_cast<std::int64_t>(prompt_token_count));
  usage.output_tokens = static_cast<std::uint64_t>(static_cast<std::int64_t>(output));
  usage.total_tokens = usage.input_tokens + usage.output_tokens;
  return usage;
}

json::Result<StreamGenerateContentResponse> read_chunk(std::string_view data) {
  return json::from_str<StreamGenerateContentResponse>(data);
}

}  // namespace quorl::providers::gemini::streaming
