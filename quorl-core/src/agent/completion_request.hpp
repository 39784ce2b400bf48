#pragma once

// Each turn's completion request, built afresh from an agent's settings, the turn's prompt and
// the conversation before it. The preamble reaches the model exactly once, as the system
// message at the head of the history; the tools follow the tool server's registration order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "completion/completion_model.hpp"
#include "completion/message.hpp"
#include "completion/request.hpp"
#include "json/value.hpp"
#include "tool/server.hpp"

namespace quorl::agent {

struct Agent;

// What every turn request of a prompt carries, copied from its agent.
struct RequestSettings {
  std::shared_ptr<const completion::CompletionModel> model;
  std::optional<std::string> agent_name;
  std::optional<std::string> preamble;
  std::vector<completion::request::Document> static_documents;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_tokens;
  std::optional<json::Value> additional_params;
  tool::ToolServerHandle tool_server_handle;
  std::optional<completion::ToolChoice> tool_choice;
  std::optional<json::Value> output_schema;

  static RequestSettings from_agent(const Agent& agent);
};

// The builder for one turn: history [system preamble (when present), chat_history...], the
// prompt last once built, the static documents, the settings and the tool definitions.
completion::CompletionRequestBuilder build_completion_request(
    const RequestSettings& settings, completion::Message prompt,
    const std::vector<completion::Message>& chat_history);

}  // namespace quorl::agent
