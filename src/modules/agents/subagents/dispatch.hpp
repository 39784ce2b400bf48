#pragma once

// One dispatch: the life of one child agent started by the `agent` tool. It names the child,
// announces it ("subagent-start"), runs it under a total time limit and an idle watchdog, and
// announces the end ("subagent-done") with a status: "ok", "error" or "timeout". The child
// retries its own failed requests, turn by turn (child_run.hpp); the dispatch never starts it
// again, so nothing the child did is done twice.
//
// Threads: `start` runs on the tool call's thread, in dispatch order, so that the start events
// come in that order; `run` then runs on the dispatch's own thread. The child runs on a thread of
// its own, watched from the dispatch's. A child given up on (a time limit, or the parent's stop)
// is stopped through its gate and handed to the run's `ChildThreads`; the dispatch returns at
// once, and nothing the child does afterwards reaches the result.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "modules/agents/chat/turn_part.hpp"
#include "modules/agents/subagents/context.hpp"
#include "modules/agents/subagents/defs.hpp"
#include "modules/agents/subagents/hook.hpp"

namespace korvane::agents::subagents {

inline constexpr const char* kSubagentStartEvent = "subagent-start";
inline constexpr const char* kSubagentDoneEvent = "subagent-done";

struct SubagentResult {
  std::string subagent_call_id;
  std::string result;  // the child's final text when "ok", else empty
  std::vector<chat::SubagentInnerToolCall> inner_calls;
  std::optional<std::string> error;
  std::string status;  // "ok", "error" or "timeout"
  std::uint64_t tool_call_count = 0;
  std::uint64_t elapsed_ms = 0;
};

// A dispatch that passed the tool's checks.
struct PreparedDispatch {
  const SubagentDef* def = nullptr;  // never null
  std::string task;                  // as the parent wrote it
  std::string prompt;                // the task behind the memory block, if any
};

class DispatchRun {
 public:
  // Takes the start time and the id and emits "subagent-start".
  static DispatchRun start(PreparedDispatch dispatch, SubagentCtx ctx);

  // Runs the child and emits "subagent-done". When `stop` is requested the child is given up
  // on, nothing is emitted, and the result's status is "error" with `stopped` set.
  SubagentResult run(std::stop_token stop);

  const PreparedDispatch& dispatch() const { return dispatch_; }
  bool stopped() const { return stopped_; }

 private:
  DispatchRun(PreparedDispatch dispatch, SubagentCtx ctx, std::shared_ptr<DispatchTrack> track)
      : dispatch_(std::move(dispatch)), ctx_(std::move(ctx)), track_(std::move(track)) {}

  PreparedDispatch dispatch_;
  SubagentCtx ctx_;
  std::shared_ptr<DispatchTrack> track_;
  bool stopped_ = false;
};

// The text a whitespace-only final text is answered with.
std::string empty_output_message(const SubagentDef& def);

}  // namespace korvane::agents::subagents
