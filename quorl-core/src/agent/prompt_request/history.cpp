#include "agent/prompt_request/history.hpp"

namespace quorl::agent::prompt_request {

using completion::Message;

std::vector<Message> build_full_history(const std::optional<std::vector<Message>>& chat_history,
                                        std::vector<Message> new_messages) {
  std::vector<Message> out;
  if (chat_history) out = *chat_history;
  out.insert(out.end(), std::make_move_iterator(new_messages.begin()),
             std::make_move_iterator(new_messages.end()));
  return out;
}

std::vector<Message> build_history_for_request(
    const std::optional<std::vector<Message>>& chat_history, const std::vector<Message>& messages) {
  std::vector<Message> out;
  if (chat_history) out = *chat_history;
  out.insert(out.end(), messages.begin(), messages.end());
  return out;
}

void merge_reasoning_blocks(std::vector<completion::Reasoning>& blocks,
                            const completion::Reasoning& reasoning) {
  if (!blocks.empty() && reasoning.id) {
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
      if (it->id && *it->id == *reasoning.id) {
        it->content.insert(it->content.end(), reasoning.content.begin(), reasoning.content.end());
        return;
      }
    }
  }
  blocks.push_back(reasoning);
}

std::string assistant_text_from_choice(
    const completion::OneOrMany<completion::AssistantContent>& choice) {
  std::string text;
  for (const auto& item : choice) {
    if (const auto* piece = std::get_if<completion::Text>(&item.value)) text += piece->text;
  }
  return text;
}

Message tool_result_to_user_message(std::string id, std::optional<std::string> call_id,
                                    std::string result) {
  auto content = completion::OneOrMany<completion::ToolResultContent>::one(
      completion::ToolResultContent{completion::Text{std::move(result)}});
  completion::ToolResult tool_result{std::move(id), std::move(call_id), std::move(content)};
  return Message{Message::User{
      completion::OneOrMany<completion::UserContent>::one(completion::UserContent{
          std::move(tool_result)})}};
}

}  // namespace quorl::agent::prompt_request
