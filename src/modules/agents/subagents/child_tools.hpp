#pragma once

// The tools of a child agent: the main agent's own tool types, built over the parent run's
// context (its project root, session id, language-server registry and change collector), so
// that read-before-edit records, file-change rows and language servers are common to the parent
// and all of its children.

#include <memory>
#include <vector>

#include "modules/agents/subagents/context.hpp"
#include "modules/agents/subagents/defs.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::subagents {

// Fresh tools for the kind's `tool_names`, in that order. A name this program does not make is
// skipped without a word. No input or output happens here.
std::vector<std::unique_ptr<quorl::tool::ToolDyn>> build_child_tools(const SubagentDef& def,
                                                                     const SubagentCtx& ctx);

}  // namespace korvane::agents::subagents
