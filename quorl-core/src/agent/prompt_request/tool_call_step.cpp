/*
 * Carries one tool call from the hook's first decision through the tool server to the recorded
 * result. The hook may let the call run, skip it with a reason that stands in for the result, or
 * end the prompt. A finished or skipped call is appended to the turn's state and its text
 * returned, while a cancellation returns an error and leaves that state untouched.
 */
#include "agent/prompt_request/tool_call_step.hpp"

#include "json/json_utils.hpp"
#include "telemetry/trace.hpp"

namespace quorl::agent::prompt_request {

namespace {

// Serves the decisions of both hook callbacks, as each variant holds Terminate. The pointer refers
// into the decision, which must outlive it.
template <typename... Ts>
const Terminate* terminate_of(const std::variant<Ts...>& decision) {
  return std::get_if<Terminate>(&decision);
}

// Appends to both lists together, so the call and the result at the same index belong to each
// other.
void record_call(const ToolCallStepInput& input, TurnToolState& turn, const std::string& result) {
  const auto& call = input.tool_call;
  turn.tool_calls.push_back(completion::AssistantContent{call});
  turn.tool_results.push_back(TurnToolResult{call.id, call.call_id, result});
  turn.tool_called = true;
}

}  // namespace

tl::expected<std::string, StreamingError> run_tool_call_step(const ToolCallStepInput& input,
                                                             TurnToolState& turn,
                                                             std::stop_token stop) {
  const telemetry::Span span = telemetry::Span::current();
  const auto& call = input.tool_call;
  const std::string& name = call.function.name;
  // Serialized once, so the hook, the span and the tool server all get the same text.
  const std::string arguments = json::value_to_json_string(call.function.arguments);

  if (input.hook != nullptr) {
    ToolCallDecision decision =
        input.hook->on_tool_call(name, call.call_id, input.internal_call_id, arguments, stop);
    if (const auto* skip = std::get_if<Skip>(&decision)) {
      telemetry::event(telemetry::Level::Info, kPromptTarget, "Tool call rejected",
                       {{"tool_name", name}, {"reason", skip->reason}});
      // A skipped call still gets a result entry, but neither the tool nor on_tool_result runs.
      record_call(input, turn, skip->reason);
      return skip->reason;
    }
    if (const auto* terminate = terminate_of(decision)) {
      return tl::unexpected(cancelled_prompt_error(input.conversation, terminate->reason));
    }
  }

  // A stop requested while the hook decided (an approval wait, a sub-agent's abandonment) runs
  // no tool; the loop sees the stop and ends.
  if (stop.stop_requested()) {
    return tl::unexpected(cancelled_prompt_error(input.conversation, "prompt stopped"));
  }

  // Guarded: a record copies its value before the span can drop it.
  if (!span.is_disabled()) {
    span.record("gen_ai.tool.name", name);
    span.record("gen_ai.tool.call.arguments", arguments);
  }
  std::string result;
  if (auto output = input.tool_server.call_tool(name, arguments, stop)) {
    result = std::move(*output);
  } else {
    // The model reads the failure as the call's result, and on_tool_result sees it too.
    result = output.error().to_string();
    telemetry::event(telemetry::Level::Warn, kPromptTarget, "Error while calling tool: " + result);
  }
  if (!span.is_disabled()) span.record("gen_ai.tool.call.result", result);

  if (input.hook != nullptr) {
    HookDecision decision =
        input.hook->on_tool_result(name, call.call_id, input.internal_call_id, arguments, result);
    if (const auto* terminate = terminate_of(decision)) {
      return tl::unexpected(cancelled_prompt_error(input.conversation, terminate->reason));
    }
  }
  // Recorded after the hook has agreed: a Terminate above leaves no entry even though the tool has
  // already run.
  record_call(input, turn, result);
  return result;
}

}  // namespace quorl::agent::prompt_request
