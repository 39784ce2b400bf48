#pragma once

// The values an agent run shares with its tools (and, through them, with child agents): each
// behind its own mutex, held by the run and by every tool that fills it, so that what a tool adds
// is what the run end reads. A lock is held for one short step, never across a call out.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "completion/request.hpp"
#include "modules/agents/chat/turn_part.hpp"
#include "modules/agents/tools/plan/plan_tools.hpp"

namespace korvane::agents::chat {

// `base` plus `added`, counter by counter, each sum saturating at the largest 64-bit value.
quorl::completion::TokenUsage add_saturating(quorl::completion::TokenUsage base,
                                             const quorl::completion::TokenUsage& added);

// What child agents of the run used, added up.
struct SharedUsage {
  std::mutex mutex;
  quorl::completion::TokenUsage usage;
};

// The sub-agent parts recorded during the run, in the order they were recorded.
struct SharedParts {
  std::mutex mutex;
  std::vector<TurnPart> parts;
};

// The ids of the plans written during the run, in the order written.
using SharedPlanIds = tools::plan::PlanArtifacts;

}  // namespace korvane::agents::chat
