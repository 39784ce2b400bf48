/*
 * Reduces a turn's streamed answer and tool results to what the conversation keeps; the loop
 * merges reasoning as items arrive and calls the other two helpers once the answer is complete.
 */
#include "agent/prompt_request/history.hpp"

namespace quorl::agent::prompt_request {

using completion::Message;

void merge_reasoning_blocks(std::vector<completion::Reasoning>& blocks,
                            const completion::Reasoning& reasoning) {
  if (!blocks.empty() && reasoning.id) {
    // The match need not be the last block: with blocks a, b, an incoming a extends the first and
    // the order stays a, b.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
      if (it->id && *it->id == *reasoning.id) {
        it->content.insert(it->content.end(), reasoning.content.begin(), reasoning.content.end());
        return;
      }
    }
  }
  blocks.push_back(reasoning);
}

std::string assistant_text_from_choice(completion::OneOrMany<completion::AssistantContent> choice) {
  std::string text;
  bool first = true;
  for (auto& item : choice) {
    if (auto* piece = std::get_if<completion::Text>(&item.value)) {
      if (first) {
        text = std::move(piece->text);
        first = false;
      } else {
        text += piece->text;
      }
    }
  }
  // Empty when the choice has no text item, which the loop tests before adding text to the
  // assistant message.
  return text;
}

Message tool_result_to_user_message(std::string id, std::optional<std::string> call_id,
                                    std::string result) {
  // Stored as plain text, whereas the consumer's copy goes through from_tool_output.
  auto content = completion::OneOrMany<completion::ToolResultContent>::one(
      completion::ToolResultContent{completion::Text{std::move(result)}});
  completion::ToolResult tool_result{std::move(id), std::move(call_id), std::move(content)};
  return Message{Message::User{completion::OneOrMany<completion::UserContent>::one(
      completion::UserContent{std::move(tool_result)})}};
}

}  // namespace quorl::agent::prompt_request
