#pragma once

// One tool call of a turn: ask the hook, run the tool through the tool server, hand the result
// to the hook again and record the call and its result for the turn. Tool failures become the
// result text; only a hook's Terminate ends the prompt.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <tuple>
#include <vector>

#include "agent/prompt_request/hooks.hpp"
#include "agent/prompt_request/streaming.hpp"
#include "completion/message.hpp"
#include "tool/server.hpp"

namespace quorl::agent::prompt_request {

// Where the prompt loop's trace records go: its spans and events, the tool calls' included.
inline constexpr std::string_view kPromptTarget = "quorl::agent::prompt_request::streaming";

struct TurnToolResult {
  std::string id;
  std::optional<std::string> call_id;
  std::string result;
};

// The current turn's records, owned by the loop and appended to by the step.
struct TurnToolState {
  std::vector<completion::AssistantContent> tool_calls;
  std::vector<TurnToolResult> tool_results;
  bool tool_called = false;
};

struct ToolCallStepInput {
  const completion::ToolCall& tool_call;
  const std::string& internal_call_id;
  PromptHook* hook;  // null: no callbacks
  // The history, then the prompt's messages.
  const completion::MessageLog& conversation;
  const tool::ToolServerHandle& tool_server;
};

// Runs inside the tool span, which it takes as the current span. Returns the result text, or
// the cancellation error when the hook terminates.
tl::expected<std::string, StreamingError> run_tool_call_step(const ToolCallStepInput& input,
                                                             TurnToolState& turn,
                                                             std::stop_token stop);

}  // namespace quorl::agent::prompt_request
