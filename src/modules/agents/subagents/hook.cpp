/*
 * Observes a child's run from inside: the hook's callbacks emit tool-call events, stamp activity
 * and keep the list of calls in the dispatch's track. Each recording goes through the gate, which
 * the dispatch closes when it gives the child up. Tool calls are also put to the parent's
 * permission hook, whose decision stands unless the gate has closed. The track and gate are shared
 * between the child's thread and the watching one, hence their locks.
 */
#include "modules/agents/subagents/hook.hpp"

#include <utility>

#include "modules/agents/chat/turn_collector.hpp"

namespace korvane::agents::subagents {

namespace pr = quorl::agent::prompt_request;

nlohmann::ordered_json subagent_tool_call_payload(std::string_view session_id,
                                                  std::string_view subagent_call_id,
                                                  std::string_view internal_call_id,
                                                  std::string_view name,
                                                  std::string_view arguments) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["session_id"] = session_id;
  j["subagent_call_id"] = subagent_call_id;
  j["internal_call_id"] = internal_call_id;
  j["name"] = name;
  j["arguments"] = arguments;
  return j;
}

DispatchTrack::DispatchTrack(std::string session_id, std::string subagent_call_id,
                             std::shared_ptr<const quorl::http_client::Timer> clock,
                             Clock::time_point started)
    : session_id_(std::move(session_id)),
      subagent_call_id_(std::move(subagent_call_id)),
      clock_(std::move(clock)),
      started_(started) {}

std::uint64_t DispatchTrack::elapsed_ms() const {
  const auto now = clock_->now();
  // A start that is not yet past gives 0, which keeps a negative span from turning into a huge
  // unsigned number.
  if (now <= started_) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count());
}

// Returns a copy made under the lock, so the caller can read it while the child may still be
// adding calls.
std::vector<chat::SubagentInnerToolCall> DispatchTrack::inner_calls() const {
  std::lock_guard lock(mutex_);
  return inner_calls_;
}

void DispatchTrack::record_call(chat::SubagentInnerToolCall call) {
  std::lock_guard lock(mutex_);
  inner_calls_.push_back(std::move(call));
}

// Searches from the newest call backwards, since a result usually belongs to a recent one. If an
// id occurs twice the later call gets the result; a result with an unknown id is dropped.
void DispatchTrack::record_result(std::string_view internal_call_id,
                                  nlohmann::ordered_json result) {
  std::lock_guard lock(mutex_);
  for (auto it = inner_calls_.rbegin(); it != inner_calls_.rend(); ++it) {
    if (it->id == internal_call_id) {
      it->result = std::move(result);
      return;
    }
  }
}

void AttemptGate::close() {
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
  }
  // Requested outside the lock because stop callbacks run on this very thread, and one that asked
  // `closed()` would block on the mutex. The flag is set first, so whoever reacts to the stop
  // finds the gate closed.
  stop_.request_stop();
}

bool AttemptGate::closed() const {
  std::shared_lock lock(mutex_);
  return closed_;
}

SubagentHook::SubagentHook(hooks::PermissionHook parent, app::AppHandle app_handle,
                           std::shared_ptr<DispatchTrack> track, std::shared_ptr<AttemptGate> gate)
    : parent_(std::move(parent)),
      app_handle_(std::move(app_handle)),
      track_(std::move(track)),
      gate_(std::move(gate)) {}

// The clone shares the track and the gate, so copies report to one list and one `close` cuts them
// all off.
std::unique_ptr<pr::PromptHook> SubagentHook::clone() const {
  return std::make_unique<SubagentHook>(*this);
}

// Streamed text counts as activity, so a child writing a long answer is not taken for idle.
pr::HookDecision SubagentHook::on_text_chunk(std::string_view, std::string_view) {
  gate_->pass([&] { track_->touch(); });
  return pr::Continue{};
}

pr::HookDecision SubagentHook::on_turn_response(const quorl::streaming::FinalResponse&) {
  gate_->pass([&] { track_->touch(); });
  return pr::Continue{};
}

// Records first and asks the parent second, so a refused call is also counted and listed. The
// record keeps normalised arguments while the event carries them as received, and its result stays
// empty until `on_tool_result` finds it by the internal id.
pr::ToolCallDecision SubagentHook::on_tool_call(std::string_view tool_name,
                                                std::optional<std::string> call_id,
                                                std::string_view internal_call_id,
                                                std::string_view arguments, std::stop_token stop) {
  chat::SubagentInnerToolCall record{std::string(internal_call_id), std::string(tool_name),
                                     chat::normalize_tool_result_output(arguments), std::nullopt};
  const bool open = gate_->pass([&] {
    // Nobody may be listening; a failed emit changes nothing.
    (void)app_handle_.emit(
        kSubagentToolCallEvent,
        subagent_tool_call_payload(track_->session_id(), track_->subagent_call_id(),
                                   internal_call_id, tool_name, arguments));
    track_->count_call();
    track_->touch();
    track_->record_call(std::move(record));
  });
  // With the gate closed the parent is not asked, so nobody gets an approval request for an
  // abandoned child.
  if (!open) return pr::Terminate{"sub-agent stopped"};
  auto decision =
      parent_.on_tool_call(tool_name, std::move(call_id), internal_call_id, arguments, stop);
  // An approval may have been waited for; an attempt abandoned meanwhile runs no tool.
  if (gate_->closed()) return pr::Terminate{"sub-agent stopped"};
  return decision;
}

pr::HookDecision SubagentHook::on_tool_result(std::string_view, std::optional<std::string>,
                                              std::string_view internal_call_id, std::string_view,
                                              std::string_view result) {
  auto value = chat::normalize_tool_result_output(result);
  // A result that arrives after the gate has closed is not recorded, and its call stays in the
  // list without one.
  gate_->pass([&] {
    track_->touch();
    track_->record_result(internal_call_id, std::move(value));
  });
  return pr::Continue{};
}

}  // namespace korvane::agents::subagents
