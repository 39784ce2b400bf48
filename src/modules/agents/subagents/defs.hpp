#pragma once

// The four kinds of child agent the `agent` tool can dispatch. The table is compiled in and
// never changes; a kind is found by its exact id (no trimming, no case folding).

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

namespace korvane::agents::subagents {

struct SubagentDef {
  std::chrono::seconds total_timeout;  // wall-clock limit of the child's run, retries included
  std::chrono::seconds idle_timeout;   // longest stretch without activity
  std::string_view id;
  std::string_view display_name;
  std::string_view description;  // when the parent should use the kind
  std::string_view system_prompt;
  std::vector<std::string_view> tool_names;  // in the order the child is offered them
  std::size_t max_turns;
  std::size_t index;  // position in the table
};

// explore, plan, verify, implement, in that order.
const std::array<SubagentDef, 4>& subagent_defs();

// The kind whose id equals `id` byte for byte, or null.
const SubagentDef* find_subagent_def(std::string_view id);

}  // namespace korvane::agents::subagents
