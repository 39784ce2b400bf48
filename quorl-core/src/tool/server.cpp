/*
 * Moves a finished list of tool names and a tool set into one shared state, then serves two
 * requests on it: run a tool by name, and list the definitions offered to the model. Both copy the
 * tool pointers they need under a shared lock and do the slow work after releasing it. Definitions
 * are cached by position in the name list, under a mutex of their own.
 */
#include "tool/server.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "telemetry/trace.hpp"

namespace quorl::tool {

struct ToolServerHandle::State {
  mutable std::shared_mutex mutex;
  std::vector<std::string> static_tool_names;
  ToolSet tool_set;
  // The definition of each registered name, asked for once: the set never changes after run(),
  // and a registered tool's definition for an empty prompt is the same every turn, while building
  // its schema is a good share of a turn's request. Its own lock, never held while a tool runs.
  std::mutex definitions_mutex;
  // Slot i belongs to static_tool_names[i], so the two vectors must have equal length; a name
  // listed twice has two slots.
  std::vector<std::optional<completion::ToolDefinition>> definitions;
};

ToolServerHandle::ToolServerHandle() : state_(std::make_shared<State>()) {}

std::string ToolServerError::to_string() const { return "Toolset error: " + error_.to_string(); }

ToolServer ToolServer::static_tool_names(std::vector<std::string> names) && {
  static_tool_names_ = std::move(names);
  return std::move(*this);
}

ToolServer ToolServer::add_tools(ToolSet tools) && {
  tool_set_ = std::move(tools);
  return std::move(*this);
}

ToolServerHandle ToolServer::run() && {
  auto state = std::make_shared<ToolServerHandle::State>();
  state->static_tool_names = std::move(static_tool_names_);
  state->tool_set = std::move(tool_set_);
  // get_tool_defs indexes the cache by name position without a bounds check, so the slots must
  // exist before the handle is given out.
  state->definitions.resize(state->static_tool_names.size());
  return ToolServerHandle(std::move(state));
}

tl::expected<std::string, ToolServerError> ToolServerHandle::call_tool(std::string_view name,
                                                                       std::string_view arguments,
                                                                       std::stop_token stop) const {
  // A copy of the shared pointer, so the tool lives through the call whatever happens to its entry
  // once the lock is released.
  ToolType tool;
  {
    std::shared_lock lock(state_->mutex);
    if (const ToolType* found = state_->tool_set.get(name)) tool = *found;
  }
  if (tool == nullptr) {
    return tl::unexpected(ToolServerError(ToolSetError::tool_not_found(std::string(name))));
  }
  if (telemetry::enabled(telemetry::Level::Debug, "quorl")) {
    // Dumped as a JSON string, so line breaks and quotes show as escapes; invalid UTF-8 is
    // replaced, where the default handler would throw.
    json::Value quoted = std::string(arguments);
    telemetry::event(telemetry::Level::Debug, "quorl",
                     "Calling tool " + std::string(name) + " with args:\n" +
                         quoted.dump(-1, ' ', false, json::Value::error_handler_t::replace));
  }
  auto result = tool->call(std::string(arguments), std::move(stop));
  if (!result) {
    return tl::unexpected(
        ToolServerError(ToolSetError::tool_call_error(std::move(result.error()))));
  }
  return std::move(*result);
}

std::vector<completion::ToolDefinition> ToolServerHandle::get_tool_defs() const {
  std::vector<std::pair<std::size_t, ToolType>> tools;  // place in the name list, tool
  std::vector<std::string> missing;
  {
    std::shared_lock lock(state_->mutex);
    const auto& names = state_->static_tool_names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (const ToolType* found = state_->tool_set.get(names[i])) {
        tools.emplace_back(i, *found);
      } else {
        missing.push_back(names[i]);
      }
    }
  }
  for (const auto& name : missing) {
    telemetry::event(telemetry::Level::Warn, "quorl::tool::server",
                     "Tool implementation not found in toolset: " + name);
  }
  std::vector<completion::ToolDefinition> definitions;
  definitions.reserve(tools.size());
  for (const auto& [place, tool] : tools) {
    {
      std::lock_guard lock(state_->definitions_mutex);
      if (const auto& known = state_->definitions[place]) {
        definitions.push_back(*known);
        continue;
      }
    }
    definitions.push_back(tool->definition(std::string()));
    std::lock_guard lock(state_->definitions_mutex);
    // Two threads can both find the slot empty and build the definition, because the mutex is free
    // meanwhile; the first to store wins and the other still returns its own copy.
    if (!state_->definitions[place]) state_->definitions[place] = definitions.back();
  }
  return definitions;
}

}  // namespace quorl::tool
