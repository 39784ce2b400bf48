// The decoding of a generate-content event stream into raw stream items.
//
// Each event's data is one chunk; blank data is skipped and a chunk that cannot be read is
// logged ("Failed to parse SSE message") and passed over. Only the first candidate counts: its
// parts become text, reasoning-delta (thought without signature), reasoning (thought with
// signature) and tool-call items (id and name both the function's name, the part's signature
// kept), one per part; empty texts and other part kinds give nothing. The first chunk whose
// candidate has content and a finish reason ends the response and stores its usage. A transport
// error other than the end of the body gives one ProviderError item, and the source is closed
// without reconnecting. Every stream ends with exactly one final-response item carrying the
// stored usage (all zero when none was stored).
#pragma once

#include <deque>
#include <optional>
#include <stop_token>

#include "completion/request.hpp"
#include "http_client/sse/generic_event_source.hpp"
#include "providers/gemini/streaming/chunk.hpp"
#include "streaming/raw_streaming_choice.hpp"
#include "telemetry/trace.hpp"

namespace quorl::providers::gemini::streaming {

inline constexpr std::string_view kStreamingTarget = "quorl::providers::gemini::streaming";

// The final response of a Gemini stream.
struct StreamingCompletionResponse final : quorl::completion::GetTokenUsage {
  explicit StreamingCompletionResponse(PartialUsage usage) : usage_metadata(usage) {}
  PartialUsage usage_metadata;
  // input = prompt, output = candidates (0 when absent), total = the total count; always present.
  std::optional<quorl::completion::TokenUsage> token_usage() const override;
};

// Pull-based: nothing is sent before the first next(); every next() runs inside `span`.
class GenerateContentStream final : public quorl::streaming::RawStream {
 public:
  GenerateContentStream(http_client::sse::GenericEventSource source, telemetry::Span span);

  std::optional<quorl::streaming::RawItem> next(std::stop_token stop) override;

 private:
  void on_data(const std::string& data);
  void finish();

  http_client::sse::GenericEventSource source_;
  telemetry::Span span_;
  std::deque<quorl::streaming::RawItem> ready_;
  std::optional<PartialUsage> usage_;
  bool leaving_ = false;  // the loop is left; the final item comes once `ready_` is drained
  bool ended_ = false;
};

}  // namespace quorl::providers::gemini::streaming
