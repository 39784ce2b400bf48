/*
 * Builds one turn's request by passing a single builder through its setters, skipping those whose
 * optional setting is absent.
 */
#include "agent/completion_request.hpp"

namespace quorl::agent {

completion::CompletionRequestBuilder build_completion_request(
    const RequestSettings& settings, completion::Message prompt,
    completion::MessageSpan chat_history) {
  // The builder's preamble becomes the system message at the head of the history.
  auto builder = completion::completion_request(settings.model, std::move(prompt))
                     .shared_history(std::move(chat_history));
  if (settings.preamble) builder = std::move(builder).preamble(*settings.preamble);
  // Tests presence, not value: a temperature of 0.0 is still passed on.
  if (settings.temperature) builder = std::move(builder).temperature(*settings.temperature);
  if (settings.max_tokens) builder = std::move(builder).max_tokens(*settings.max_tokens);
  if (settings.additional_params) {
    builder = std::move(builder).additional_params(*settings.additional_params);
  }
  if (settings.output_schema) builder = std::move(builder).output_schema(*settings.output_schema);
  // Unlike the optional settings, the documents are passed on even when the list is empty.
  builder = std::move(builder).documents(settings.static_documents);
  if (settings.tool_choice) builder = std::move(builder).tool_choice(*settings.tool_choice);
  // Asks the tool server on each call, so no turn reuses an earlier turn's list.
  return std::move(builder).tools(settings.tool_server_handle.get_tool_defs());
}

}  // namespace quorl::agent
