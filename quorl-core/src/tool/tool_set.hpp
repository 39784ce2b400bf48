#pragma once

// The registered tools by name. A name is compared byte for byte; a second tool under a used
// name replaces the first. The order in which tools are offered to the model is kept apart,
// as a list of names, by the agent builder and the tool server.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tool/tool.hpp"

namespace quorl::tool {

// One entry of a tool set: a tool shared by the set and every call or listing that uses it.
using ToolType = std::shared_ptr<const ToolDyn>;

class ToolSet {
 public:
  template <Tool T>
  void add_tool(T tool) {
    insert(std::string(T::NAME), make_tool_dyn(std::move(tool)));
  }

  // Files the tool under the name it reports.
  void add_tool_boxed(std::unique_ptr<ToolDyn> tool);

  static ToolSet from_tools_boxed(std::vector<std::unique_ptr<ToolDyn>> tools);

  // The entry under `name`, or nullptr. Valid while the set is unchanged; a caller that keeps
  // the tool copies the shared pointer.
  const ToolType* get(std::string_view name) const;

  // Moves the other set's entries in; on a shared name the other set's tool wins.
  void add_tools(ToolSet other);

  std::size_t size() const { return tools_.size(); }
  bool empty() const { return tools_.empty(); }

 private:
  void insert(std::string name, ToolType tool);
  std::unordered_map<std::string, ToolType> tools_;
};

}  // namespace quorl::tool
