#pragma once

// The shared, read-only home of an agent's tools once the agent is built. Handles are cheap
// copies of one shared state. The state's lock is taken for reading only, and only for lookups
// and copies: no tool call or definition runs while it is held, so calls on one handle never
// wait for each other. Any thread may use a handle.

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "completion/request.hpp"
#include "tool/tool_error.hpp"
#include "tool/tool_set.hpp"

namespace quorl::tool {

class ToolServerError {
 public:
  explicit ToolServerError(ToolSetError error) : error_(std::move(error)) {}
  const ToolSetError &toolset_error() const { return error_; }
  // "Toolset error: {}"
  std::string to_string() const;

 private:
  ToolSetError error_;
};

class ToolServerHandle {
 public:
  // A handle to a server without tools.
  ToolServerHandle();

  // Runs the named tool with the arguments text. An unknown name fails with ToolNotFoundError
  // and runs nothing; a failing tool or unreadable arguments fail with ToolCallError.
  tl::expected<std::string, ToolServerError> call_tool(std::string_view name,
                                                       std::string_view arguments,
                                                       std::stop_token stop = {}) const;

  // The definitions of the registered tools in registration order, each asked for with an empty
  // prompt text. A listed name missing from the set is left out with a warning; a name listed
  // twice gives two entries.
  std::vector<completion::ToolDefinition> get_tool_defs() const;

 private:
  struct State;
  explicit ToolServerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  friend class ToolServer;
};

// The builder-stage server, moved from step to step until run.
class ToolServer {
 public:
  ToolServer() = default;
  ToolServer static_tool_names(std::vector<std::string> names) &&;
  // Replaces the set (the sets are not merged).
  ToolServer add_tools(ToolSet tools) &&;
  ToolServerHandle run() &&;

 private:
  std::vector<std::string> static_tool_names_;
  ToolSet tool_set_;
};

}  // namespace quorl::tool
