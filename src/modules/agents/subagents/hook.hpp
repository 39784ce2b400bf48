#pragma once

// The prompt hook of every child agent. It announces each tool call of the child as
// "subagent-tool-call", counts the calls, records them with their results, stamps the child's
// last activity for the dispatch's idle watchdog, and lets the parent run's approval hook decide
// whether a call may run.
//
// One dispatch builds one `DispatchTrack` and one `AttemptGate` for its child's hook; copies of
// the hook share both.
//
// Threads: the child's loop calls the hook on the child's thread while the dispatch reads the
// track from its own; the counters are atomics and the record list is behind a mutex held for one
// append, one update or one copy. Once the dispatch has closed an attempt's gate, the hook of
// that attempt has no effect at all: no event, count, stamp or record.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prompt_request/hooks.hpp"
#include "app/app_handle.hpp"
#include "http_client/timer.hpp"
#include "modules/agents/chat/turn_part.hpp"
#include "modules/agents/hooks.hpp"

namespace korvane::agents::subagents {

inline constexpr const char* kSubagentToolCallEvent = "subagent-tool-call";

// {session_id, subagent_call_id, internal_call_id, name, arguments}, all strings; the arguments
// are the text the loop handed over, not parsed.
nlohmann::ordered_json subagent_tool_call_payload(std::string_view session_id,
                                                  std::string_view subagent_call_id,
                                                  std::string_view internal_call_id,
                                                  std::string_view name,
                                                  std::string_view arguments);

// What one dispatch knows of its child.
class DispatchTrack {
 public:
  using Clock = quorl::http_client::Timer::Clock;

  // `clock` measures activity; `started` is the dispatch's start on that clock.
  DispatchTrack(std::string session_id, std::string subagent_call_id,
                std::shared_ptr<const quorl::http_client::Timer> clock, Clock::time_point started);

  const std::string& session_id() const { return session_id_; }
  const std::string& subagent_call_id() const { return subagent_call_id_; }
  Clock::time_point started() const { return started_; }

  // Whole milliseconds from `started` to now; 0 when the clock reads earlier.
  std::uint64_t elapsed_ms() const;

  std::uint64_t tool_call_count() const { return tool_call_count_.load(std::memory_order_relaxed); }
  std::uint64_t last_activity_ms() const {
    return last_activity_ms_.load(std::memory_order_relaxed);
  }
  std::vector<chat::SubagentInnerToolCall> inner_calls() const;

 private:
  friend class SubagentHook;
  void count_call() { tool_call_count_.fetch_add(1, std::memory_order_relaxed); }
  void touch() { last_activity_ms_.store(elapsed_ms(), std::memory_order_relaxed); }
  void record_call(chat::SubagentInnerToolCall call);
  // Sets the result of the newest record with this id; none with it: the value is dropped.
  void record_result(std::string_view internal_call_id, nlohmann::ordered_json result);

  const std::string session_id_;
  const std::string subagent_call_id_;
  const std::shared_ptr<const quorl::http_client::Timer> clock_;
  const Clock::time_point started_;
  std::atomic<std::uint64_t> tool_call_count_{0};
  std::atomic<std::uint64_t> last_activity_ms_{0};
  mutable std::mutex mutex_;
  std::vector<chat::SubagentInnerToolCall> inner_calls_;
};

// The life of one attempt's child: its stop token, and the gate its effects pass through.
// `close` shuts the gate, waits for effects already under way, then requests the stop; after it
// returns the child changes nothing the dispatch reads. Any thread.
class AttemptGate {
 public:
  // Runs `effect` unless the gate is closed; false when it is. `effect` must not wait.
  template <class Effect>
  bool pass(Effect&& effect) {
    // Held shared for the effect itself, so that `close` cannot slip in between the check and
    // the effect.
    std::shared_lock lock(mutex_);
    if (closed_) return false;
    effect();
    return true;
  }

  void close();
  bool closed() const;
  std::stop_token token() const { return stop_.get_token(); }

 private:
  mutable std::shared_mutex mutex_;
  bool closed_ = false;
  std::stop_source stop_;
};

class SubagentHook : public quorl::agent::prompt_request::PromptHook {
 public:
  SubagentHook(hooks::PermissionHook parent, app::AppHandle app_handle,
               std::shared_ptr<DispatchTrack> track, std::shared_ptr<AttemptGate> gate);

  std::unique_ptr<PromptHook> clone() const override;

  const std::shared_ptr<DispatchTrack>& track() const { return track_; }
  const std::shared_ptr<AttemptGate>& gate() const { return gate_; }

  quorl::agent::prompt_request::HookDecision on_text_chunk(
      std::string_view piece, std::string_view text_since_final) override;
  // Any text counts as activity; what it says does not matter.
  bool reads_text_since_final() const override { return false; }
  quorl::agent::prompt_request::HookDecision on_turn_response(
      const quorl::streaming::FinalResponse& response) override;
  // Announces, counts, stamps and records the call, then answers the parent's decision. A call
  // the parent refuses stays counted and recorded, without a result.
  quorl::agent::prompt_request::ToolCallDecision on_tool_call(std::string_view tool_name,
                                                              std::optional<std::string> call_id,
                                                              std::string_view internal_call_id,
                                                              std::string_view arguments,
                                                              std::stop_token stop) override;
  quorl::agent::prompt_request::HookDecision on_tool_result(std::string_view tool_name,
                                                            std::optional<std::string> call_id,
                                                            std::string_view internal_call_id,
                                                            std::string_view arguments,
                                                            std::string_view result) override;

 private:
  hooks::PermissionHook parent_;
  app::AppHandle app_handle_;
  std::shared_ptr<DispatchTrack> track_;
  std::shared_ptr<AttemptGate> gate_;
};

}  // namespace korvane::agents::subagents
