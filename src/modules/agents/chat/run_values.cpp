/*
 * Adds token usage records field by field, clamping each sum so that a counter never wraps.
 */
#include "modules/agents/chat/run_values.hpp"

#include <limits>

namespace korvane::agents::chat {
namespace {

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Compares by subtraction because `a + b` could wrap before being tested. With `a = max - 3`, a
  // `b` of 5 exceeds the remaining 3 and gives `max`; a `b` of 3 is added normally.
  return b > max - a ? max : a + b;
}

}  // namespace

quorl::completion::TokenUsage add_saturating(quorl::completion::TokenUsage base,
                                             const quorl::completion::TokenUsage& added) {
  base.input_tokens = saturating_sum(base.input_tokens, added.input_tokens);
  base.output_tokens = saturating_sum(base.output_tokens, added.output_tokens);
  base.total_tokens = saturating_sum(base.total_tokens, added.total_tokens);
  base.cached_input_tokens = saturating_sum(base.cached_input_tokens, added.cached_input_tokens);
  base.cache_creation_input_tokens =
      saturating_sum(base.cache_creation_input_tokens, added.cache_creation_input_tokens);
  return base;
}

}  // namespace korvane::agents::chat
