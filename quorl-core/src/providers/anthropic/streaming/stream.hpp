// The handling of a Messages event stream: events become neutral raw stream items.
//
// Text pieces pass as they come, except while a tool_use block is open. A tool_use block gives
// a name delta at its start, an argument delta per input piece, and, once its stop and the
// message's stop reason came, one whole tool call whose arguments are the pieces parsed together
// (no pieces: an empty object); all carry one fresh internal call id. Thinking pieces pass as
// reasoning deltas and, at the block's stop, as one whole reasoning item with the joined signature;
// a redacted_thinking block is one whole reasoning item at its start. Block indexes are not used:
// at most one tool call and one thinking are open at a time.
//
// Finished tool_use blocks are held until the stop reason: their calls come out, in order, just
// before the final response, and never when the message ends any other way or with the stop
// reason "refusal", which is one ProviderError "answer stopped: refusal". The stop reason
// "max_tokens" is a length stop: a call whose input it cut (or whose block never stopped) is
// dropped, and the message ends with what it has.
//
// The stream ends at the first "message_delta" carrying a stop reason (later events are never
// read), at the end of the body, or after the first transport error (one ProviderError
// "SSE Error: ..." item; no reconnection). It then yields one final response with the usage:
// the input count of "message_start" and the counts of that "message_delta", or output 0 and
// nothing else when none arrived. An event that could not be read or decoded lost part of the
// message: one ProviderError "stream chunk could not be read: ..." of a cut answer ends the
// stream, and none of its calls comes out; text that is no event of any kind (blank, a word,
// JSON without a type) is logged and skipped. Under any stop reason but max_tokens, a finished
// tool_use whose input does not parse yields one JsonError in place of the calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "completion/request.hpp"
#include "http_client/http_client_ext.hpp"
#include "http_client/request.hpp"
#include "providers/anthropic/streaming/events.hpp"
#include "streaming/raw_streaming_choice.hpp"
#include "streaming/streaming_completion_response.hpp"
#include "telemetry/trace.hpp"

namespace quorl::providers::anthropic::streaming {

// The final response of a Messages stream.
struct StreamingCompletionResponse final : quorl::completion::GetTokenUsage {
  explicit StreamingCompletionResponse(PartialUsage u) : usage(u) {}
  PartialUsage usage;
  // input (0 when absent), output, total = the sum of the other four, cached = cache read,
  // cache creation; absent counts are 0. Always present.
  std::optional<quorl::completion::TokenUsage> token_usage() const override;
};

struct ToolCallState {
  std::string name;
  std::string id;
  std::string internal_call_id;
  std::string input_json;
  // What the block's start carried as its input (the service sends {} and the input in deltas;
  // others send it whole here): the deltas add to it.
  json::Value start_input = json::Value::object();
};

struct ThinkingState {
  std::string thinking;
  std::string signature;
  // The signature came in deltas: the block's start may carry it too, and a delta's replaces it.
  bool signed_by_delta = false;
};

// One event's effect on the open blocks and the item it yields, if any; a tool_use block's stop
// moves it to `finished_calls`. The caller handles "message_start" and a "message_delta" with a
// stop reason itself; here they yield nothing.
std::optional<quorl::streaming::RawItem> handle_event(const StreamingEvent& event,
                                                      std::optional<ToolCallState>& tool_call,
                                                      std::optional<ThinkingState>& thinking,
                                                      std::vector<ToolCallState>& finished_calls);

// Wraps an event source over `request` (sent through `client` at the first pull) in the event
// handling. Every pull runs inside `span`. Never fails.
quorl::streaming::StreamingCompletionResponse send_messages_request(
    std::shared_ptr<const http_client::HttpClientExt> client, http_client::Request request,
    telemetry::Span span);

}  // namespace quorl::providers::anthropic::streaming
