/*
 * Runs one child agent from its start event to its done event. `start` fixes the start time and
 * the id; `run` puts the child on a thread of its own, and the calling thread watches it until a
 * result, a stop or a limit comes. The two threads meet in a shared slot, which carries the
 * result, and at a gate, which cuts the child off once it is given up on. How the child ended is
 * then turned into a status and an error text, and the counts come from the track that the child's
 * hook fills.
 */
#include "modules/agents/subagents/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/uuid.hpp"
#include "modules/agents/subagents/child_run.hpp"
#include "modules/agents/subagents/child_tools.hpp"
#include "text/unicode.hpp"

namespace korvane::agents::subagents {
namespace {

using quorl::http_client::saturating_deadline;
using std::chrono::milliseconds;
using ChildResult = tl::expected<std::string, ChildRunError>;

// What ended the child's run.
enum class Ending { Child, Idle, Total, Stopped };

// `child` is filled whenever `ending` is `Child`, a failed thread start included, and empty
// otherwise; `run` relies on this when it dereferences it.
struct ChildEnd {
  Ending ending;
  std::optional<ChildResult> child;  // for Ending::Child
};

// Where the child's thread leaves its result and wakes the watching dispatch.
struct ChildSlot {
  std::mutex mutex;
  std::optional<ChildResult> result;
  // A stop request cannot be taken back, so a wake that comes just before the watcher goes to
  // sleep is not lost. It also means the slot serves for one wake: the watch has to return after
  // it.
  std::stop_source wake;
};

nlohmann::ordered_json start_payload(const SubagentCtx& ctx, const DispatchTrack& track,
                                     const PreparedDispatch& dispatch) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["session_id"] = ctx.session_id;
  j["subagent_call_id"] = track.subagent_call_id();
  j["subagent_type"] = dispatch.def->id;
  j["display_name"] = dispatch.def->display_name;
  j["task"] = dispatch.prompt;
  return j;
}

// The child's text and its inner calls are left out of the event, and the `error` key is absent,
// not null, when there is no error.
nlohmann::ordered_json done_payload(const SubagentCtx& ctx, const SubagentResult& result) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["session_id"] = ctx.session_id;
  j["subagent_call_id"] = result.subagent_call_id;
  j["status"] = result.status;
  j["tool_call_count"] = result.tool_call_count;
  j["elapsed_ms"] = result.elapsed_ms;
  if (result.error) j["error"] = *result.error;
  return j;
}

// Brings both sources to milliseconds: with no override, an idle limit of 300 s becomes 300000.
milliseconds limit_or(const std::optional<milliseconds>& given, std::chrono::seconds kind) {
  return given.value_or(std::chrono::duration_cast<milliseconds>(kind));
}

// The child is sent `prompt`, which may carry a memory block, and not the bare `task`. The hook
// gets the same track and gate that the watcher holds; that is how activity reaches the watchdog
// and how closing the gate reaches the child.
ChildRunInput child_input(const PreparedDispatch& dispatch, const SubagentCtx& ctx,
                          const std::shared_ptr<DispatchTrack>& track,
                          const std::shared_ptr<AttemptGate>& gate) {
  const SubagentDef& def = *dispatch.def;
  return ChildRunInput{.provider = ctx.provider,
                       .model = ctx.model,
                       .tools = build_child_tools(def, ctx),
                       .prompt = dispatch.prompt,
                       .system_prompt = def.system_prompt,
                       .max_tokens = child_max_tokens(ctx.provider, ctx.model),
                       .turn_limit = def.max_turns,
                       .hook = SubagentHook(ctx.permission_hook, ctx.app_handle, track, gate),
                       .usage_total = ctx.subagent_usage,
                       .client_arm = ctx.client_arm,
                       .retry_timer = ctx.timing.retry_timer,
                       .diagnostics = ctx.diagnostics,
                       .kind = std::string(def.id)};
}

// The child's thread, which leaves its result in `slot` and wakes the watcher; or, when no
// thread can be started (a process limit), the dispatch's failure, not the run's.
tl::expected<std::jthread, ChildEnd> start_child_thread(ChildRunInput input,
                                                        const std::shared_ptr<ChildSlot>& slot,
                                                        std::string_view id) {
  // The handler covers the creation of the thread; the body of the lambda runs elsewhere, and what
  // it throws does not arrive here.
  try {
    // The slot is captured as a shared pointer because a child given up on may finish long after
    // `run_child` has returned.
    return std::jthread([input = std::move(input), slot]() mutable {
      auto result = run_subagent(std::move(input));
      {
        std::lock_guard lock(slot->mutex);
        slot->result = std::move(result);
      }
      // Woken after the result is stored and the lock released, so the watcher finds the result at
      // its next look.
      slot->wake.request_stop();
    });
  } catch (const std::system_error& e) {
    return tl::unexpected(ChildEnd{
        Ending::Child, ChildResult(tl::unexpected(ChildRunError{
                           fmt::format("Subagent '{}' could not start: no thread could be started "
                                       "for it ({})",
                                       id, e.what()),
                           false}))});
  }
}

// Watches the child until it ends, its total time runs out, its idle time passes the limit, or
// `stop` is requested. Among several ready at one look, the child's own end wins (its work is
// not thrown away), then the total limit.
Ending watch_child(ChildSlot& slot, const DispatchTiming& timing, const SubagentDef& def,
                   const DispatchTrack& track, const std::stop_token& stop) {
  const auto& clock = *timing.clock;
  const std::uint64_t idle_limit_ms =
      static_cast<std::uint64_t>(limit_or(timing.idle_limit, def.idle_timeout).count());
  const auto child_start = clock.now();
  const auto total_deadline =
      saturating_deadline(child_start, limit_or(timing.total_limit, def.total_timeout));
  // Idleness is checked once per tick, so it is noticed up to about a tick late. With a limit of
  // 300 s and a tick of 5 s, a check after exactly 300 s of silence passes, and the next one, at
  // 305 s, ends the child.
  auto next_check = saturating_deadline(child_start, timing.watchdog_tick);
  for (;;) {
    {
      std::lock_guard lock(slot.mutex);
      if (slot.result) return Ending::Child;
    }
    if (stop.stop_requested()) return Ending::Stopped;
    const auto now = clock.now();
    if (now >= total_deadline) return Ending::Total;
    if (now >= next_check) {
      const std::uint64_t elapsed = track.elapsed_ms();
      const std::uint64_t last = track.last_activity_ms();
      // The child may report activity between the two reads, making `last` the larger: with 1000
      // and 1002 the unsigned difference would wrap to a huge number and look idle, so it counts
      // as 0.
      if ((elapsed > last ? elapsed - last : 0) > idle_limit_ms) return Ending::Idle;
      next_check = saturating_deadline(now, timing.watchdog_tick);
    }
    // Sleeps to the nearer of the two times, so a total limit shorter than the tick is still met
    // on time.
    clock.sleep_until(std::min(next_check, total_deadline), slot.wake.get_token());
  }
}

// The child's result when it ended on its own; otherwise nothing the child does from here on
// reaches the dispatch, and the run joins its thread.
ChildEnd hand_over(Ending ending, std::jthread child, ChildSlot& slot, AttemptGate& gate,
                   const SubagentCtx& ctx) {
  if (ending == Ending::Child) {
    // After the join the child's thread can no longer touch the slot, so the result is moved out
    // without the lock.
    child.join();
    return ChildEnd{Ending::Child, std::move(slot.result)};
  }
  // Closed before the thread is handed on, so the counts that `run` reads next are settled.
  gate.close();
  ctx.child_threads->adopt(std::move(child));
  return ChildEnd{ending, std::nullopt};
}

// The child on its own thread, watched here until it ends or is given up on.
ChildEnd run_child(const PreparedDispatch& dispatch, const SubagentCtx& ctx,
                   const std::shared_ptr<DispatchTrack>& track, std::stop_token stop) {
  auto gate = std::make_shared<AttemptGate>();
  auto slot = std::make_shared<ChildSlot>();
  auto child = start_child_thread(child_input(dispatch, ctx, track, gate), slot, dispatch.def->id);
  if (!child) return std::move(child.error());
  // Passes the parent's stop on to the sleeping watcher. If the stop was already requested, the
  // callback runs right here and the first sleep is cut short.
  std::stop_callback parent_stopped(stop, [slot] { slot->wake.request_stop(); });
  const Ending ending = watch_child(*slot, ctx.timing, *dispatch.def, *track, stop);
  return hand_over(ending, std::move(*child), *slot, *gate, ctx);
}

}  // namespace

std::string empty_output_message(const SubagentDef& def) {
  return fmt::format(
      "Subagent '{}' returned empty output. It likely hit the tool-call budget ({} turns) before "
      "producing a final message, or the task was under-specified. Retry with a narrower task, "
      "or handle the work directly.",
      def.id, def.max_turns);
}

// The clock is read first, so elapsed time includes the setup. The payload is built before
// `dispatch` and `ctx` are moved from.
DispatchRun DispatchRun::start(PreparedDispatch dispatch, SubagentCtx ctx) {
  const auto started = ctx.timing.clock->now();
  auto track = std::make_shared<DispatchTrack>(ctx.session_id, base::random_uuid(),
                                               ctx.timing.clock, started);
  // Nobody may be listening; a failed emit changes nothing.
  (void)ctx.app_handle.emit(kSubagentStartEvent, start_payload(ctx, *track, dispatch));
  return DispatchRun(std::move(dispatch), std::move(ctx), std::move(track));
}

SubagentResult DispatchRun::run(std::stop_token stop) {
  const SubagentDef& def = *dispatch_.def;
  SubagentResult out;
  out.subagent_call_id = track_->subagent_call_id();
  // The child retries its own failed turns; what reaches here is final.
  ChildEnd end = run_child(dispatch_, ctx_, track_, stop);
  if (end.ending == Ending::Stopped) {
    stopped_ = true;
  } else if (end.ending == Ending::Idle) {
    out.status = "timeout";
    out.error = fmt::format(
        "Subagent '{}' idle for {}s (no tool call or final response) \u2014 likely wedged on a "
        "stalled model or network call",
        def.id, def.idle_timeout.count());
  } else if (end.ending == Ending::Total) {
    out.status = "timeout";
    out.error = fmt::format("Subagent '{}' exceeded total timeout of {}s", def.id,
                            def.total_timeout.count());
  } else if (ChildResult& child = *end.child; !child) {
    out.status = "error";
    out.error = std::move(child.error().message);
  } else if (quorl::text::trim_unicode_whitespace(*child).empty()) {
    // A blank answer would tell the parent nothing, so it becomes an error with advice. The
    // trimming serves the test alone; a good text is passed on untrimmed.
    out.status = "error";
    out.error = empty_output_message(def);
  } else {
    out.status = "ok";
    out.result = std::move(*child);
  }
  // Filled in for every ending, so a timed-out or stopped dispatch still shows the calls its child
  // made.
  out.elapsed_ms = track_->elapsed_ms();
  out.tool_call_count = track_->tool_call_count();
  out.inner_calls = track_->inner_calls();
  if (stopped_) {
    out.status = "error";
    out.error = "Subagent stopped: the run was cancelled";
    return out;
  }
  (void)ctx_.app_handle.emit(kSubagentDoneEvent, done_payload(ctx_, out));
  return out;
}

}  // namespace korvane::agents::subagents
