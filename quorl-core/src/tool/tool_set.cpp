/*
 * Files tools in a hash map by name; single tools and whole lists go through insert, while merging
 * two sets writes the map directly.
 */
#include "tool/tool_set.hpp"

namespace quorl::tool {

void ToolSet::insert(std::string name, ToolType tool) { tools_[std::move(name)] = std::move(tool); }

void ToolSet::add_tool_boxed(std::unique_ptr<ToolDyn> tool) {
  // Taken before the pointer is moved: within one call the order of evaluating arguments is
  // unspecified.
  std::string name = tool->name();
  insert(std::move(name), ToolType(std::move(tool)));
}

ToolSet ToolSet::from_tools_boxed(std::vector<std::unique_ptr<ToolDyn>> tools) {
  ToolSet set;
  for (auto& tool : tools) set.add_tool_boxed(std::move(tool));
  return set;
}

const ToolType* ToolSet::get(std::string_view name) const {
  if (tools_.empty()) return nullptr;
  auto it = tools_.find(std::string(name));
  return it == tools_.end() ? nullptr : &it->second;
}

void ToolSet::add_tools(ToolSet other) {
  for (auto& [name, tool] : other.tools_) tools_[name] = std::move(tool);
}

}  // namespace quorl::tool
