/*
 * Runs a batch of delegated tasks as child agents and gathers what they return. A call goes
 * through fixed stages: size check, kind lookup with prompt building, budget check, ordered start,
 * concurrent run, cancellation check and output. The size, kind and budget refusals all come
 * before the counter is raised, so they leave the budget as it was. The limits written into the
 * description and the schema come from the same constants that `call` checks, so changing a
 * constant changes both.
 */
#include "modules/agents/subagents/tool.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "db/db_state.hpp"
#include "json/debug_text.hpp"
#include "modules/agents/subagents/defs.hpp"
#include "modules/agents/subagents/dispatch.hpp"
#include "modules/agents/tools/schema.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::subagents {
namespace {

using nlohmann::ordered_json;
using Failure = tl::unexpected<std::string>;

// Applies to each task separately, so a full batch of four can carry up to twelve memories, some
// of them possibly the same.
constexpr std::size_t kMemoriesPerDispatch = 3;

// The task behind the memories chosen for it, which are marked as used. A failed mark is
// reported and changes nothing else.
std::string child_prompt(const SubagentCtx& ctx, const std::string& task) {
  const auto chosen = memory::select_relevant(ctx.persistent_memories, task, kMemoriesPerDispatch);
  // Without a match the task goes out unchanged, with no empty wrapper around it, and the database
  // is not touched.
  if (chosen.empty()) return task;
  std::vector<std::string> ids;
  for (const auto& memory : chosen) ids.push_back(memory.id);
  // Declared outside the block so that the outcome outlives the connection. The braces let go of
  // the database before the warning and the prompt text are produced.
  tl::expected<void, std::string> marked;
  {
    auto connection = ctx.app_handle.state<db::DbState>().lock();
    marked = memory::mark_used(*connection, ids);
  }
  if (!marked) ctx.warn("persistent memory mark_used failed: " + marked.error());
  return fmt::format("<persistent_memory>\n{}\n</persistent_memory>\n\n{}",
                     memory::render_injection(chosen).value_or(""), task);
}

// Feeds the unknown-kind error. The separator is added only when something is already there, so
// the list has no leading or trailing comma.
std::string valid_kinds() {
  std::string out;
  for (const auto& def : subagent_defs()) {
    if (!out.empty()) out += ", ";
    out += def.id;
  }
  return out;
}

}  // namespace

std::string agent_tool_description() {
  std::string out =
      "Delegate one or more focused subtasks to specialist subagents. Each subagent runs in a "
      "FRESH context (no conversation history, no access to this transcript) and returns ONLY "
      "its final text. Use this to offload open-ended exploration, structured planning, or "
      "independent verification so the main turn's context stays focused.\n\n";
  // Both placeholders take the per-call limit: with four, the advice reads "one call with 4
  // dispatches over 4 sequential calls".
  out += fmt::format(
      "PASS A BATCH FOR PARALLELISM. All dispatches in a single call fan out concurrently \u2014 "
      "prefer one call with {} dispatches over {} sequential calls when subtasks are "
      "independent. Write each `task` as a self-contained brief with every file path, "
      "constraint, and expected output shape the child needs.\n\n",
      kMaxDispatchesPerCall, kMaxDispatchesPerCall);
  out += fmt::format("Budget: up to {} total dispatches per main turn, at most {} per single call.",
                     kDispatchBudget, kMaxDispatchesPerCall);
  out += "\n\nAvailable subagents:";
  for (const auto& def : subagent_defs()) {
    out += fmt::format("\n- `{}` \u2014 {}", def.id, def.description);
  }
  return out;
}

ordered_json agent_parameters_schema(const std::vector<std::string_view>& kind_ids) {
  ordered_json ids = ordered_json::array();
  for (auto id : kind_ids) ids.push_back(id);
  // nlohmann reads a braced list as an object when every element is a pair starting with a string,
  // and as an array otherwise. So `properties` becomes an object, while the two plain names behind
  // `required` stay an array.
  ordered_json items = {
      {"type", "object"},
      {"properties",
       {{"subagent_type",
         {{"type", "string"},
          {"enum", std::move(ids)},
          {"description", "Which specialist to dispatch."}}},
        {"task",
         {{"type", "string"},
          {"description",
           "Self-contained task description. Include file paths, constraints, and what shape of "
           "output you want back."}}}}},
      {"required", {"subagent_type", "task"}}};
  // `call` tests both bounds again, so it does not depend on the model keeping to the schema.
  ordered_json dispatches = {
      {"type", "array"},
      {"minItems", 1},
      {"maxItems", kMaxDispatchesPerCall},
      {"description",
       fmt::format("List of subagent dispatches. All run in parallel. Prefer batching independent "
                   "subtasks into one call with up to {} dispatches.",
                   kMaxDispatchesPerCall)},
      {"items", std::move(items)}};
  return tools::schema::object({"dispatches"}, ordered_json{{"dispatches", std::move(dispatches)}});
}

quorl::completion::ToolDefinition AgentTool::definition(std::string) const {
  std::vector<std::string_view> ids;
  for (const auto& def : subagent_defs()) ids.push_back(def.id);
  return {std::string(NAME), agent_tool_description(), agent_parameters_schema(ids)};
}

// Accepts or refuses the batch as a whole: one unknown kind stops every dispatch, because nothing
// starts before the last check. How a single child ended is told by the status and error in its
// own result.
tl::expected<AgentOutput, std::string> AgentTool::call(AgentArgs args, std::stop_token stop) const {
  const std::size_t n = args.dispatches.size();
  if (n == 0) return Failure("`dispatches` must contain at least one subagent to run.");
  if (n > kMaxDispatchesPerCall) {
    return Failure(fmt::format(
        "Batch too large ({} dispatches in one call; max {}). Split into smaller batches.", n,
        kMaxDispatchesPerCall));
  }

  std::vector<PreparedDispatch> prepared;
  for (std::size_t i = 0; i < n; ++i) {
    auto& dispatch = args.dispatches[i];
    const SubagentDef* def = find_subagent_def(dispatch.subagent_type);
    if (def == nullptr) {
      // The number counts from zero: a bad kind in the first dispatch is reported as #0.
      return Failure(fmt::format("Dispatch #{}: unknown subagent_type {}. Valid options: {}", i,
                                 quorl::json::debug_quote(dispatch.subagent_type), valid_kinds()));
    }
    // Must come before the next line, which moves the task away. The bare task is kept beside the
    // prompt because the transcript shows it without the memories.
    std::string prompt = child_prompt(ctx_, dispatch.task);
    prepared.push_back(PreparedDispatch{def, std::move(dispatch.task), std::move(prompt)});
  }

  // With 6 used, a request for 2 reaches 8 and passes; a request for 3 would make 9 and is refused
  // entirely, not cut down to fit.
  const std::uint64_t used = dispatches_used_->load();
  if (used + n > kDispatchBudget) {
    return Failure(
        fmt::format("Subagent budget exhausted ({} already used, {} requested in this call, budget "
                    "is {}/turn). "
                    "Finish the remaining work directly instead of delegating.",
                    used, n, kDispatchBudget));
  }
  // Charged before the start and not given back if a child fails or the run is cancelled.
  dispatches_used_->fetch_add(n);

  // Started here, in order, so that the start events keep the order of the dispatches.
  std::vector<DispatchRun> runs;
  for (auto& dispatch : prepared) runs.push_back(DispatchRun::start(std::move(dispatch), ctx_));
  // Sized in advance so that each thread writes to its own element without a lock. `runs` has also
  // stopped growing by now, so the references the threads use stay valid.
  std::vector<SubagentResult> results(n);
  {
    // Leaving this block joins every thread, so the results are complete when read below. The
    // destructor's own stop request does not reach the children, since the lambda passes on the
    // call's `stop` instead.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < n; ++i) {
      try {
        // `i` is captured by value because the loop goes on changing it.
        threads.emplace_back([&, i] { results[i] = runs[i].run(stop); });
      } catch (const std::system_error&) {
        // No thread to be had (a process limit): this one is watched from here instead, and
        // its own start says whether it can run at all.
        results[i] = runs[i].run(stop);
      }
    }
  }
  // Checked after the join, so no dispatch thread is still running. Results of children that did
  // finish are dropped, and no transcript part is added.
  if (stop.stop_requested()) return Failure("Subagent dispatch stopped: the run was cancelled");

  AgentOutput output;
  // Going by index keeps the transcript and the output in dispatch order, whichever child finished
  // first.
  for (std::size_t i = 0; i < n; ++i) {
    const PreparedDispatch& dispatch = runs[i].dispatch();
    SubagentResult& r = results[i];
    {
      std::lock_guard lock(subagent_parts_->mutex);
      // Copies from `r`, because the output below moves the same strings out; in the reverse order
      // the part would get moved-from values.
      subagent_parts_->parts.push_back(
          chat::SubagentPart{r.subagent_call_id, std::string(dispatch.def->id),
                             std::string(dispatch.def->display_name), dispatch.task, r.status,
                             r.inner_calls, r.result, r.tool_call_count, r.elapsed_ms});
    }
    // The inner calls go only into the transcript part, while the error text goes only into this
    // result.
    output.results.push_back(DispatchResult{
        std::string(dispatch.def->id), r.status, std::move(r.result), std::move(r.error),
        std::move(r.subagent_call_id), r.tool_call_count, r.elapsed_ms});
  }
  return output;
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(AgentTool tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

}  // namespace korvane::agents::subagents
