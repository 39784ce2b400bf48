// The decoding of a generate-content event stream into raw stream items.
//
// Each event's data is one chunk; blank data is skipped and a chunk that cannot be read is
// logged ("Failed to parse SSE message") and passed over when it carries nothing of the answer;
// the service's error object or a blocked prompt's feedback fails the answer, and so does any
// other unreadable chunk that may have carried part of it, or an event lost to a line that could
// not be decoded (a lost part, as a cut answer). Usage and candidate metadata never fail a chunk
// (see chunk.hpp). Only the first candidate counts: its parts become text, reasoning-delta
// (thought without signature), reasoning (thought with signature) and tool-call items (id and
// name both the function's name, the service's call id kept as the provider call id, missing
// arguments as {}, the part's signature kept), one per part; empty texts and other part kinds
// give nothing.
//
// The answer is whole at the end of its body, or when the quiet window after its last finish
// reason closes (streaming/answer_window.hpp): a proxy may put a finish reason on every chunk, so
// what follows one continues the answer. Tool calls are held until it is whole. A reason that
// tells of a failure (anything but STOP, MAX_TOKENS or a reason outside the known list, and a
// reason outside the list when calls came) is one ProviderError item naming the reason, after
// whatever text came before it; the held calls are dropped. A transport error other than the end
// of the body gives one ProviderError item, unless it came after a finish that nothing of the
// answer followed; a body that ends before any finish reason gives one too. The source is closed
// without reconnecting. Every stream ends with exactly one final-response item carrying the last
// usage seen (all zero when none came).
#pragma once

#include <deque>
#include <optional>
#include <stop_token>
#include <vector>

#include "completion/completion_error.hpp"
#include "completion/request.hpp"
#include "http_client/sse/generic_event_source.hpp"
#include "providers/gemini/streaming/chunk.hpp"
#include "streaming/answer_window.hpp"
#include "streaming/raw_streaming_choice.hpp"
#include "telemetry/trace.hpp"

namespace quorl::providers::gemini::streaming {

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
  // One error item; the stream then ends.
  void fail(quorl::completion::CompletionError error);
  void finish();

  http_client::sse::GenericEventSource source_;
  telemetry::Span span_;
  std::deque<quorl::streaming::RawItem> ready_;
  // The answer's tool calls, until a finish reason says whether they may run.
  std::vector<quorl::streaming::RawStreamingChoice> calls_;
  std::optional<PartialUsage> usage_;
  quorl::streaming::AnswerWindow window_;
  bool leaving_ = false;  // the loop is left; the final item comes once `ready_` is drained
  bool failed_ = false;   // an error item was given
  bool ended_ = false;
};

}  // namespace quorl::providers::gemini::streaming
