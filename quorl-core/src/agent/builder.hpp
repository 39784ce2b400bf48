#pragma once

// Collects an agent before it exists. Every provider client starts one for a model; each
// operation takes the builder by value and hands it back. A builder reaches WithBuilderTools
// through tool() or tools() (an empty list will do) and only then can be built, so an agent
// always has a tool server. The order of the tool() and tools() calls is the order in which the
// model is offered the tools; a name registered again keeps its place in that order twice and
// its latest tool in the set.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/agent.hpp"
#include "agent/prompt_request/hooks.hpp"
#include "completion/completion_model.hpp"
#include "completion/request.hpp"
#include "json/value.hpp"
#include "tool/tool.hpp"
#include "tool/tool_set.hpp"

namespace quorl::agent {

struct WithoutBuilderTools {};

struct WithBuilderTools {
  std::vector<std::string> static_tool_names;
  tool::ToolSet tool_set;
};

template <typename ToolState = WithoutBuilderTools>
class AgentBuilder {
 public:
  explicit AgentBuilder(std::shared_ptr<const completion::CompletionModel> model)
      : model(std::move(model)) {}

  AgentBuilder preamble(std::string_view text) && {
    preamble_text = std::string(text);
    return std::move(*this);
  }

  AgentBuilder max_tokens(std::uint64_t n) && {
    max_output_tokens = n;
    return std::move(*this);
  }

  AgentBuilder default_turn_limit(std::size_t n) && {
    turn_limit = n;
    return std::move(*this);
  }

  template <typename Hook>
  requires std::derived_from<Hook, prompt_request::PromptHook> AgentBuilder hook(Hook value) && {
    prompt_hook = std::make_unique<Hook>(std::move(value));
    return std::move(*this);
  }

  template <tool::Tool T>
  AgentBuilder<WithBuilderTools> tool(T value) && {
    auto next = std::move(*this).with_tools();
    next.tool_state.tool_set.add_tool(std::move(value));
    next.tool_state.static_tool_names.emplace_back(T::NAME);
    return next;
  }

  AgentBuilder<WithBuilderTools> tools(std::vector<std::unique_ptr<tool::ToolDyn>> list) && {
    auto next = std::move(*this).with_tools();
    std::vector<std::string> names;
    names.reserve(list.size());
    for (const auto& item : list) names.push_back(item->name());
    next.tool_state.tool_set.add_tools(tool::ToolSet::from_tools_boxed(std::move(list)));
    for (auto& name : names) next.tool_state.static_tool_names.push_back(std::move(name));
    return next;
  }

  Agent build() && requires std::is_same_v<ToolState, WithBuilderTools> {
    Agent agent;
    agent.tool_server_handle = tool::ToolServer()
                                   .static_tool_names(std::move(tool_state.static_tool_names))
                                   .add_tools(std::move(tool_state.tool_set))
                                   .run();
    agent.model = std::move(model);
    agent.name = std::move(name);
    agent.description = std::move(description);
    agent.preamble = std::move(preamble_text);
    agent.static_documents = std::move(static_documents);
    agent.temperature = temperature;
    agent.max_tokens = max_output_tokens;
    agent.additional_params = std::move(additional_params);
    agent.tool_choice = std::move(tool_choice);
    agent.default_turn_limit = turn_limit;
    agent.hook = std::move(prompt_hook);
    agent.output_schema = std::move(output_schema);
    return agent;
  }

  // Options without a chained setter are assigned directly; each assignment replaces the
  // earlier value.
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::shared_ptr<const completion::CompletionModel> model;
  std::optional<std::string> preamble_text;
  std::vector<completion::request::Document> static_documents;
  std::optional<json::Value> additional_params;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<double> temperature;
  std::optional<completion::ToolChoice> tool_choice;
  std::optional<std::size_t> turn_limit;
  ToolState tool_state;
  std::unique_ptr<prompt_request::PromptHook> prompt_hook;
  std::optional<json::Value> output_schema;

 private:
  template <typename>
  friend class AgentBuilder;

  AgentBuilder<WithBuilderTools> with_tools() && {
    if constexpr (std::is_same_v<ToolState, WithBuilderTools>) {
      return std::move(*this);
    } else {
      AgentBuilder<WithBuilderTools> next(std::move(model));
      next.name = std::move(name);
      next.description = std::move(description);
      next.preamble_text = std::move(preamble_text);
      next.static_documents = std::move(static_documents);
      next.additional_params = std::move(additional_params);
      next.max_output_tokens = max_output_tokens;
      next.temperature = temperature;
      next.tool_choice = std::move(tool_choice);
      next.turn_limit = turn_limit;
      next.prompt_hook = std::move(prompt_hook);
      next.output_schema = std::move(output_schema);
      return next;
    }
  }
};

}  // namespace quorl::agent
