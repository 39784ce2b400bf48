/*
 * Copies a provider's token counts onto a span, returning early when it is disabled; output_tokens
 * is not optional and so needs no fallback to 0.
 */
#include "telemetry/span_combinator.hpp"

namespace quorl::telemetry {

void record_token_usage(const Span& span, const ProviderUsageCounts& usage) {
  if (span.is_disabled()) return;
  span.record("gen_ai.usage.input_tokens", usage.input_tokens.value_or(0));
  span.record("gen_ai.usage.output_tokens", usage.output_tokens);
  span.record("gen_ai.usage.cache_read.input_tokens", usage.cache_read_input_tokens.value_or(0));
  span.record("gen_ai.usage.cache_creation.input_tokens",
              usage.cache_creation_input_tokens.value_or(0));
}

}  // namespace quorl::telemetry
