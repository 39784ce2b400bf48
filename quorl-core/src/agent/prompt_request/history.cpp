#include "agent/prompt_request/history.hpp"

#include <algorithm>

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
    const std::optional<std::vector<Message>>& chat_history, const std::vector<Message>& messages,
    std::size_t count) {
  count = std::min(count, messages.size());
  std::vector<Message> out;
  // Room for the preamble and the prompt the request adds, so neither moves the history.
  out.reserve((chat_history ? chat_history->size() : 0) + count + 2);
  if (chat_history) out.insert(out.end(), chat_history->begin(), chat_history->end());
  out.insert(out.end(), messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(count));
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
  return text;
}

Message tool_result_to_user_message(std::string id, std::optional<std::string> call_id,
                                    std::string result) {
  auto content = completion::OneOrMany<completion::ToolResultContent>::one(
      completion::ToolResultContent{completion::Text{std::move(result)}});
  completion::ToolResult tool_result{std::move(id), std::move(call_id), std::move(content)};
  return Message{Message::User{completion::OneOrMany<completion::UserContent>::one(
      completion::UserContent{std::move(tool_result)})}};
}

}  // namespace quorl::agent::prompt_request
