#pragma once

// One prompt to an agent, driven through as many model turns as its tool calls need and
// reported as one ordered sequence of elements. The loop pulls from the model's stream and hands
// each of its own elements to the consumer, which answers whether to go on; the consumer
// therefore sees a tool-call item before the tool runs and its result before the next provider
// item is read. A prompt ends with exactly one final-response item or one error element, unless
// the consumer stops it first or its stop token is requested.
//
// Threads: send runs on the caller's thread; the hook, the tools and the consumer are called on
// it, one at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "agent/agent.hpp"
#include "agent/completion_request.hpp"
#include "agent/prompt_request/hooks.hpp"
#include "completion/completion_error.hpp"
#include "completion/message.hpp"
#include "completion/prompt_error.hpp"
#include "completion/request.hpp"
#include "http_client/timer.hpp"
#include "streaming/raw_streaming_choice.hpp"
#include "tool/server.hpp"
#include "tool/tool_error.hpp"

namespace quorl::agent::prompt_request {

struct FinalResponse {
  std::string response;          // the last turn's assistant text, possibly empty
  completion::TokenUsage usage;  // summed over every turn
  // The messages this prompt added (prompt first), only when the request had a history.
  std::optional<std::vector<completion::Message>> history;
};

// The result of one tool call as it goes back to the model.
struct ToolResultItem {
  completion::ToolResult tool_result;
  std::string internal_call_id;
};

// The answer of a turn's request failed after part of it was handed over, before any of its
// calls was: what was handed over of it is void, and the same request goes again.
struct DroppedAnswer {};

struct MultiTurnStreamItem {
  std::variant<streaming::StreamedAssistantContent, ToolResultItem, FinalResponse, DroppedAnswer>
      value;

  static MultiTurnStreamItem final_response_with_history(
      std::string response, completion::TokenUsage usage,
      std::optional<std::vector<completion::Message>> history);
};

class StreamingError {
 public:
  using Cause = std::variant<completion::CompletionError, std::shared_ptr<completion::PromptError>,
                             tool::ToolSetError>;
  explicit StreamingError(Cause cause) : cause_(std::move(cause)) {}

  const Cause& cause() const { return cause_; }
  // "CompletionError: {}", "PromptError: {}" or "ToolSetError: {}" around the cause's text.
  std::string to_string() const;

 private:
  Cause cause_;
};

// The error that ends a prompt cancelled by its hook: the history (when given) followed by the
// new messages, and the reason.
StreamingError cancelled_prompt_error(const completion::MessageLog& conversation,
                                      std::string reason);

// How a turn whose provider failed before any of its answer's calls was handed over asks
// again. The loop sends the same request again; when part of the answer (text, reasoning) had
// reached the consumer, a DroppedAnswer item first says it is void, so that the answer that
// comes whole is the only one kept. Which failures, how often and which waits are the caller's
// policy.
struct TurnRetry {
  // The wait before the turn's request is sent again, given the failure and the retries already
  // made at this turn; nullopt fails the turn with the failure.
  std::function<std::optional<std::chrono::milliseconds>(const completion::CompletionError&,
                                                         std::uint32_t retries_made)>
      wait_before_retry;
  // The clock and sleep of the waits.
  std::shared_ptr<const http_client::Timer> timer;
};

using StreamElement = tl::expected<MultiTurnStreamItem, StreamingError>;

enum class ConsumerAnswer { Continue, Stop };
using StreamConsumer = std::function<ConsumerAnswer(StreamElement)>;

enum class SendOutcome {
  Ended,      // the final-response item or an error element was the last one handed over
  Stopped,    // the consumer answered Stop
  Cancelled,  // the stop token was requested
};

class StreamingPromptRequest {
 public:
  // Copies the agent's settings, clones its hook and shares its model and tool server. The
  // turn limit is the agent's default, or 0.
  static StreamingPromptRequest from_agent(const Agent& agent, completion::Message prompt);
  static StreamingPromptRequest from_agent(const Agent& agent, std::string_view prompt);

  // Sets the earlier conversation, sent ahead of the prompt in every turn. An empty list still
  // counts: the final response then carries the added messages.
  StreamingPromptRequest with_history(std::vector<completion::Message> history) &&;

  // Lets every turn ask again, by the policy given, when its provider fails before any of the
  // answer's calls was handed over. Without it a failed turn ends the prompt.
  StreamingPromptRequest with_turn_retry(TurnRetry retry) &&;

  // Runs the prompt to its end, handing every element to `consumer`. Nothing is sent before
  // this is called. After a Stop answer or a stop request no further model call, tool call or
  // hook callback happens.
  SendOutcome send(std::stop_token stop, const StreamConsumer& consumer) &&;

  std::size_t turn_limit() const { return turn_limit_; }

 private:
  StreamingPromptRequest() = default;
  completion::Message prompt_;
  std::optional<std::vector<completion::Message>> history_;
  std::size_t turn_limit_ = 0;
  RequestSettings settings_;
  std::unique_ptr<PromptHook> hook_;
  std::optional<TurnRetry> turn_retry_;
};

}  // namespace quorl::agent::prompt_request
