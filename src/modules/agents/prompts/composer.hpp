#pragma once

// Assembles the agent's system prompt from the fixed fragments, chosen by a few flags and
// lists, followed by the environment block, an optional conversation summary and the hard
// output rules.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/agents/prompts/system.hpp"

namespace korvane::agents::prompts {

struct SkillEntry {
  std::string name;
  std::string description;
  std::string path;
};

struct PromptComposer {
  bool plan_mode = false;    // plan-mode fragment and read-only tool lines
  bool mcp_enabled = false;  // allows the MCP tools fragment

  std::string compose(const std::vector<std::string>& mcp_tools,
                      const std::vector<SkillEntry>& skills, const EnvInfo& env,
                      const std::optional<std::string>& summary) const;
};

namespace fragments {

// The fragments in prompt order, placeholders filled in.
std::vector<std::string> select(const PromptComposer& flags,
                                const std::vector<std::string>& mcp_tools,
                                const std::vector<SkillEntry>& skills, std::string_view today);

}  // namespace fragments

}  // namespace korvane::agents::prompts
