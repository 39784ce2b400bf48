#pragma once

#include <cstdint>
#include <optional>

#include "telemetry/trace.hpp"

namespace quorl::telemetry {

// The counts a provider's usage record offers to a span.
struct ProviderUsageCounts {
  std::optional<std::uint64_t> input_tokens;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
};

// Records the four gen_ai.usage fields on the span, an absent count as 0. Does nothing on a
// disabled span; a field the span does not declare is ignored.
void record_token_usage(const Span& span, const ProviderUsageCounts& usage);

}  // namespace quorl::telemetry
