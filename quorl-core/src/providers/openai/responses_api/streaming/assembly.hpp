// The body of a streamed Responses call: events in, neutral raw stream items out.
//
// Text and refusal deltas become text pieces, reasoning summary deltas reasoning deltas, a
// function call's name and argument deltas tool-call deltas (tied to one internal call id per
// item), each completed reasoning item its whole reasoning blocks and each completed message its
// id. Completed function calls are held and come out, in the order they completed, once
// "response.completed" came, followed by one final response with its usage; the stream ends
// there, without waiting for the body's end. "response.failed", "response.incomplete", the
// service's "error" event, a body that ends before any of the three terminal events, any
// transport error, and an item-level record that could not be read or decoded (a lost part, as a
// cut answer) give one ProviderError item, which ends the stream: held calls and the final
// response are then dropped. Other unreadable data is logged at debug level and skipped.
//
// Pull-based like every raw stream: the transfer runs inside next() on the calling thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "completion/completion_error.hpp"
#include "completion/request.hpp"
#include "http_client/sse/generic_event_source.hpp"
#include "providers/openai/responses_api/response.hpp"
#include "providers/openai/responses_api/streaming/chunk.hpp"
#include "streaming/raw_streaming_choice.hpp"
#include "telemetry/trace.hpp"

namespace quorl::providers::openai::responses_api::streaming {

inline constexpr std::string_view kStreamingTarget =
    "quorl::providers::openai::responses_api::streaming";

using RawChoice = quorl::streaming::RawStreamingChoice;

// The final response of a Responses stream.
struct StreamingCompletionResponse final : quorl::completion::GetTokenUsage {
  explicit StreamingCompletionResponse(ResponsesUsage u) : usage(std::move(u)) {}
  ResponsesUsage usage;
  // Always present: see ResponsesUsage::token_usage.
  std::optional<quorl::completion::TokenUsage> token_usage() const override;
};

// All counts 0, with input-token details holding a cached count of 0.
ResponsesUsage starting_usage();

class RawChoiceAccumulator {
 public:
  explicit RawChoiceAccumulator(ResponsesUsage usage) : usage_(std::move(usage)) {}

  // The items of one item-level record, in order; may be none.
  std::vector<RawChoice> decode_item_chunk(const ItemChunk& chunk);
  // A completed output item: appends its items to `out`, or holds a function call.
  void push_output_item_done(const Output& item, std::vector<RawChoice>& out);
  // A response-level record: takes the usage of "response.completed"; the error of a failed or
  // incomplete response.
  std::optional<quorl::completion::CompletionError> record_response_chunk(
      ResponseChunkKind kind, const CompletionResponse& response, std::string_view provider);
  // Every held tool call in completion order, then the final response.
  std::vector<RawChoice> finish() &&;

  const ResponsesUsage& usage() const { return usage_; }

 private:
  // The internal call id of a provider item id, made the first time the item id is seen.
  const std::string& internal_call_id(const std::string& item_id);

  ResponsesUsage usage_;
  std::vector<RawChoice> held_;
  std::unordered_map<std::string, std::string> call_ids_;
};

// The error text of a failed or incomplete response; none for other kinds.
std::optional<std::string> response_chunk_error_message(ResponseChunkKind kind,
                                                        const CompletionResponse& response,
                                                        std::string_view provider);

// One whole reasoning item per summary part, then one for the encrypted content when present.
std::vector<RawChoice> reasoning_choices_from_done_item(
    const std::string& id, const std::vector<ReasoningSummary>& summary,
    const std::optional<std::string>& encrypted_content);

// The raw stream over `source`. Each pull runs inside `span`; the span current at the first
// pull gets the response id and model and, at the end, the usage.
std::unique_ptr<quorl::streaming::RawStream> stream_from_event_source(
    http_client::sse::GenericEventSource source, std::string provider, telemetry::Span span);

}  // namespace quorl::providers::openai::responses_api::streaming
