#pragma once

// What a whole multi-turn prompt can fail with. The prompt loop is its only producer.

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "completion/completion_error.hpp"
#include "completion/message.hpp"
namespace quorl::tool {
class ToolSetError;
class ToolServerError;
}  // namespace quorl::tool

namespace quorl::completion {

class PromptError {
 public:
  struct CompletionError {
    completion::CompletionError error;
  };
  // The tool layer's errors are held boxed, with their display text taken when boxed, so
  // that this header does not depend on the tool layer.
  struct ToolCallError {
    std::shared_ptr<const tool::ToolSetError> error;
    std::string text;
  };
  struct ToolServerError {
    std::shared_ptr<const tool::ToolServerError> error;
    std::string text;
  };
  // Carries the conversation so the caller still holds it after the failure.
  struct MaxTurnError {
    std::uint64_t max_turns = 0;
    std::vector<Message> chat_history;
    std::shared_ptr<const Message> prompt;
  };
  struct PromptCancelled {
    std::vector<Message> chat_history;
    std::string reason;
  };
  using Kind =
      std::variant<CompletionError, ToolCallError, ToolServerError, MaxTurnError, PromptCancelled>;

  static PromptError completion_error(completion::CompletionError error);
  template <class E>
  requires std::same_as<E, tool::ToolSetError>
  static PromptError tool_call_error(E error) {
    std::string text = error.to_string();
    return PromptError(ToolCallError{std::make_shared<const E>(std::move(error)), std::move(text)});
  }
  template <class E>
  requires std::same_as<E, tool::ToolServerError>
  static PromptError tool_server_error(E error) {
    std::string text = error.to_string();
    return PromptError(
        ToolServerError{std::make_shared<const E>(std::move(error)), std::move(text)});
  }
  static PromptError max_turn_error(std::uint64_t max_turns, std::vector<Message> chat_history,
                                    Message prompt);
  static PromptError prompt_cancelled(std::vector<Message> chat_history, std::string reason);

  const Kind& kind() const { return kind_; }
  template <class K>
  const K* get() const {
    return std::get_if<K>(&kind_);
  }

  // "CompletionError: {}", "ToolCallError: {}", "ToolServerError: {}", "MaxTurnError: (reached
  // max turn limit: N)", "PromptCancelled: {reason}".
  std::string to_string() const;

 private:
  explicit PromptError(Kind kind) : kind_(std::move(kind)) {}
  Kind kind_;
};

}  // namespace quorl::completion
