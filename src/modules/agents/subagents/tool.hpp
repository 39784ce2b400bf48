#pragma once

// The `agent` tool: delegates one to four self-contained tasks to child agents of the four
// kinds, runs them concurrently and answers with one result per dispatch, in the order given.
// At most eight dispatches are accepted per agent run. Up to three of the run's persistent
// memories chosen for a task go in front of it and are marked as used. Each finished dispatch
// also becomes a `SubagentPart` of the run's transcript.
//
// Threads: `call` runs on the run's thread; each dispatch runs on a thread of its own, all
// joined before `call` returns. Two calls of one run never overlap (the loop runs one tool call
// at a time), so the budget is read and then raised without the two being one atomic step.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "completion/request.hpp"
#include "json/record.hpp"
#include "modules/agents/chat/run_values.hpp"
#include "modules/agents/subagents/context.hpp"

namespace quorl::tool {
class ToolDyn;
}

namespace korvane::agents::subagents {

inline constexpr std::size_t kMaxDispatchesPerCall = 4;
inline constexpr std::uint64_t kDispatchBudget = 8;

struct Dispatch {
  std::string subagent_type;
  std::string task;
};

struct AgentArgs {
  std::vector<Dispatch> dispatches;
};

constexpr auto json_fields(const Dispatch*) {
  namespace json = quorl::json;
  return json::record("Dispatch", json::field("subagent_type", &Dispatch::subagent_type),
                      json::field("task", &Dispatch::task));
}

constexpr auto json_fields(const AgentArgs*) {
  namespace json = quorl::json;
  return json::record("AgentArgs", json::field("dispatches", &AgentArgs::dispatches));
}

struct DispatchResult {
  std::string subagent_type;
  std::string status;
  std::string result;
  std::optional<std::string> error;  // absent for "ok"
  std::string subagent_call_id;
  std::uint64_t tool_call_count = 0;
  std::uint64_t elapsed_ms = 0;
};

struct AgentOutput {
  std::vector<DispatchResult> results;  // in the order of the dispatches
};

constexpr auto json_fields(const DispatchResult*) {
  namespace json = quorl::json;
  using R = DispatchResult;
  return json::record("DispatchResult", json::field("subagent_type", &R::subagent_type),
                      json::field("status", &R::status), json::field("result", &R::result),
                      json::field("error", &R::error).omit_if_none(),
                      json::field("subagent_call_id", &R::subagent_call_id),
                      json::field("tool_call_count", &R::tool_call_count),
                      json::field("elapsed_ms", &R::elapsed_ms));
}

constexpr auto json_fields(const AgentOutput*) {
  namespace json = quorl::json;
  return json::record("AgentOutput", json::field("results", &AgentOutput::results));
}

// The run's count of accepted dispatches, shared by every `agent` tool of the run.
using DispatchCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// The whole description, with the limits written in.
std::string agent_tool_description();

// The parameter schema for the given kind ids, in their order.
nlohmann::ordered_json agent_parameters_schema(const std::vector<std::string_view>& kind_ids);

class AgentTool {
 public:
  static constexpr std::string_view NAME = "agent";
  using Args = AgentArgs;
  using Output = AgentOutput;
  using Error = std::string;

  AgentTool(SubagentCtx ctx, DispatchCounter dispatches_used,
            std::shared_ptr<chat::SharedParts> subagent_parts)
      : ctx_(std::move(ctx)),
        dispatches_used_(std::move(dispatches_used)),
        subagent_parts_(std::move(subagent_parts)) {}

  quorl::completion::ToolDefinition definition(std::string /*prompt*/) const;

  tl::expected<AgentOutput, std::string> call(AgentArgs args, std::stop_token stop = {}) const;

 private:
  SubagentCtx ctx_;
  DispatchCounter dispatches_used_;
  std::shared_ptr<chat::SharedParts> subagent_parts_;
};

// The tool behind the agent's interface. Defined in the tool's source, which alone compiles its
// argument reader and result writer.
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(AgentTool tool);

}  // namespace korvane::agents::subagents
