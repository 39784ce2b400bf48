/*
 * Builds three of the five kinds of PromptError and turns whichever kind is held into display
 * text. The two tool kinds come from templates in the header, which store their text in advance,
 * so `to_string` only has to add a prefix to it.
 */
#include "completion/prompt_error.hpp"

#include <fmt/format.h>

namespace quorl::completion {

// Within the class, `CompletionError` means the nested wrapper, so the parameter's type has to be
// qualified.
PromptError PromptError::completion_error(completion::CompletionError error) {
  return PromptError(CompletionError{std::move(error)});
}

PromptError PromptError::max_turn_error(std::uint64_t max_turns, std::vector<Message> chat_history,
                                        Message prompt) {
  // Copies of the error share this one prompt, while each copy gets its own history.
  return PromptError(MaxTurnError{max_turns, std::move(chat_history),
                                  std::make_shared<const Message>(std::move(prompt))});
}

PromptError PromptError::prompt_cancelled(std::vector<Message> chat_history, std::string reason) {
  return PromptError(PromptCancelled{std::move(chat_history), std::move(reason)});
}

std::string PromptError::to_string() const {
  // There is no catch-all overload, so a new kind does not compile until it has a text here.
  struct Visitor {
    std::string operator()(const CompletionError& e) const {
      return "CompletionError: " + e.error.to_string();
    }
    std::string operator()(const ToolCallError& e) const { return "ToolCallError: " + e.text; }
    std::string operator()(const ToolServerError& e) const { return "ToolServerError: " + e.text; }
    std::string operator()(const MaxTurnError& e) const {
      return fmt::format("MaxTurnError: (reached max turn limit: {})", e.max_turns);
    }
    std::string operator()(const PromptCancelled& e) const {
      return "PromptCancelled: " + e.reason;
    }
  };
  return std::visit(Visitor{}, kind_);
}

}  // namespace quorl::completion
