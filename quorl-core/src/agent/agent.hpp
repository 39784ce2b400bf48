#pragma once

// A finished agent: one model with everything each request of a conversation with it carries,
// the running tool server, the default turn limit and the hook. Built once by
// AgentBuilder::build and then only read; prompt requests copy its settings and share its
// model and tool server, so they may outlive it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/prompt_request/hooks.hpp"
#include "completion/completion_model.hpp"
#include "completion/request.hpp"
#include "json/value.hpp"
#include "tool/server.hpp"

namespace quorl::agent {

// What every turn request of a conversation with the agent carries. Prompt requests keep a copy,
// so they may outlive the agent.
struct RequestSettings {
  std::shared_ptr<const completion::CompletionModel> model;
  std::optional<std::string> name;
  std::optional<std::string> preamble;
  std::vector<completion::request::Document> static_documents;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_tokens;
  std::optional<json::Value> additional_params;
  tool::ToolServerHandle tool_server_handle;
  std::optional<completion::ToolChoice> tool_choice;
  std::optional<json::Value> output_schema;
};

struct Agent : RequestSettings {
  std::optional<std::string> description;
  std::optional<std::size_t> default_turn_limit;
  std::unique_ptr<prompt_request::PromptHook> hook;  // absent when null

  const RequestSettings& settings() const { return *this; }
};

}  // namespace quorl::agent
