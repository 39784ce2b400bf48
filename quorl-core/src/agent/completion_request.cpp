#include "agent/completion_request.hpp"

namespace quorl::agent {

completion::CompletionRequestBuilder build_completion_request(
    const RequestSettings& settings, completion::Message prompt,
    std::vector<completion::Message> chat_history) {
  // The preamble goes into the history itself, so the builder has none of its own to insert.
  if (settings.preamble) {
    chat_history.insert(chat_history.begin(), completion::Message::system(*settings.preamble));
  }

  auto builder = completion::completion_request(settings.model, std::move(prompt))
                     .messages(std::move(chat_history));
  if (settings.temperature) builder = std::move(builder).temperature(*settings.temperature);
  if (settings.max_tokens) builder = std::move(builder).max_tokens(*settings.max_tokens);
  if (settings.additional_params) {
    builder = std::move(builder).additional_params(*settings.additional_params);
  }
  if (settings.output_schema) builder = std::move(builder).output_schema(*settings.output_schema);
  builder = std::move(builder).documents(settings.static_documents);
  if (settings.tool_choice) builder = std::move(builder).tool_choice(*settings.tool_choice);
  return std::move(builder).tools(settings.tool_server_handle.get_tool_defs());
}

}  // namespace quorl::agent
