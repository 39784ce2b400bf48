/*
 * Makes the pieces a prompt run starts from and ends with: a request filled from an agent, the
 * final-response item and the error elements. The text overload of from_agent wraps its text as a
 * user message and passes it to the other overload, and the setters then move the request along. A
 * hook's cancellation becomes a shared PromptError holding the conversation, which StreamingError
 * prints under its own prefix.
 */
#include "agent/prompt_request/streaming.hpp"

#include "agent/prompt_request/history.hpp"

namespace quorl::agent::prompt_request {

MultiTurnStreamItem MultiTurnStreamItem::final_response_with_history(
    std::string response, completion::TokenUsage usage,
    std::optional<std::vector<completion::Message>> history) {
  return MultiTurnStreamItem{FinalResponse{std::move(response), usage, std::move(history)}};
}

std::string StreamingError::to_string() const {
  if (const auto* error = std::get_if<completion::CompletionError>(&cause_)) {
    return "CompletionError: " + error->to_string();
  }
  if (const auto* error = std::get_if<std::shared_ptr<completion::PromptError>>(&cause_)) {
    return "PromptError: " + (*error)->to_string();
  }
  // Cause has three alternatives and two are ruled out above, so this std::get cannot throw; a
  // fourth would need its own branch first.
  return "ToolSetError: " + std::get<tool::ToolSetError>(cause_).to_string();
}

StreamingError cancelled_prompt_error(const completion::MessageLog& conversation,
                                      std::string reason) {
  return StreamingError(std::make_shared<completion::PromptError>(
      completion::PromptError::prompt_cancelled(conversation.copy_from(0), std::move(reason))));
}

StreamingPromptRequest StreamingPromptRequest::from_agent(const Agent& agent,
                                                          completion::Message prompt) {
  StreamingPromptRequest request;
  request.prompt_ = std::move(prompt);
  request.turn_limit_ = agent.default_turn_limit.value_or(0);
  request.settings_ = agent.settings();
  // Each request owns its clone; without an agent hook hook_ stays null.
  if (agent.hook != nullptr) request.hook_ = agent.hook->clone();
  return request;
}

StreamingPromptRequest StreamingPromptRequest::from_agent(const Agent& agent,
                                                          std::string_view prompt) {
  return from_agent(agent, completion::Message::user(std::string(prompt)));
}

StreamingPromptRequest StreamingPromptRequest::with_history(
    std::vector<completion::Message> history) && {
  history_ = std::move(history);
  // The unique_ptr hook makes the request move-only, so chained calls must use the returned
  // object.
  return std::move(*this);
}

StreamingPromptRequest StreamingPromptRequest::with_turn_retry(TurnRetry retry) && {
  turn_retry_ = std::move(retry);
  return std::move(*this);
}

}  // namespace quorl::agent::prompt_request
