#include "tool/server.hpp"

#include <mutex>
#include <shared_mutex>

#include "telemetry/trace.hpp"

namespace quorl::tool {

struct ToolServerHandle::State {
  mutable std::shared_mutex mutex;
  std::vector<std::string> static_tool_names;
  ToolSet tool_set;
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
  return ToolServerHandle(std::move(state));
}

tl::expected<std::string, ToolServerError> ToolServerHandle::call_tool(
    std::string_view name, std::string_view arguments, std::stop_token stop) const {
  ToolType tool;
  {
    std::shared_lock lock(state_->mutex);
    if (const ToolType* found = state_->tool_set.get(name)) tool = *found;
  }
  if (tool == nullptr) {
    return tl::unexpected(ToolServerError(ToolSetError::tool_not_found(std::string(name))));
  }
  if (telemetry::enabled(telemetry::Level::Debug, "quorl")) {
    json::Value quoted = std::string(arguments);
    telemetry::event(telemetry::Level::Debug, "quorl",
                     "Calling tool " + std::string(name) + " with args:\n" +
                         quoted.dump(-1, ' ', false, json::Value::error_handler_t::replace));
  }
  auto result = tool->call(std::string(arguments), std::move(stop));
  if (!result) {
    return tl::unexpected(ToolServerError(ToolSetError::tool_call_error(std::move(result.error()))));
  }
  return std::move(*result);
}

std::vector<completion::ToolDefinition> ToolServerHandle::get_tool_defs() const {
  std::vector<ToolType> tools;
  std::vector<std::string> missing;
  {
    std::shared_lock lock(state_->mutex);
    for (const auto& name : state_->static_tool_names) {
      if (const ToolType* found = state_->tool_set.get(name)) {
        tools.push_back(*found);
      } else {
        missing.push_back(name);
      }
    }
  }
  for (const auto& name : missing) {
    telemetry::event(telemetry::Level::Warn, "quorl::tool::server",
                     "Tool implementation not found in toolset: " + name);
  }
  std::vector<completion::ToolDefinition> definitions;
  definitions.reserve(tools.size());
  for (const auto& tool : tools) definitions.push_back(tool->definition(std::string()));
  return definitions;
}

}  // namespace quorl::tool
