#pragma once

// The main agent's prompt hook: lets harmless tool calls through at once and holds calls that
// the safe-mode rule marks for the user's approval, published as "chat-tool-approval-request".
// Sub-agents ask a clone of the same hook.
//
// `on_tool_call` may block while it waits for the answer; the wait ends early when the run's
// stop token is requested. Clones share the pending-approval map and the always-allowed set and
// may wait concurrently on different threads.
//
// A run may give the hook a `ToolGate`: work that must be done before any tool runs, begun once
// the first answer streams in. Copies and clones share it, so it holds for sub-agents too.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/prompt_request/hooks.hpp"
#include "app/app_handle.hpp"
#include "modules/agents/pending_approvals.hpp"

namespace korvane::agents::hooks {

inline constexpr const char* kApprovalRequestEvent = "chat-tool-approval-request";

// {session_id, call_id, tool_name, arguments}, all strings; the arguments stay JSON text.
nlohmann::ordered_json approval_request_payload(std::string_view session_id,
                                                std::string_view call_id,
                                                std::string_view tool_name,
                                                std::string_view arguments);

// Called from the threads of every hook that shares it, so implementations lock what they keep.
class ToolGate {
 public:
  virtual ~ToolGate() = default;
  // At every streamed text or tool-call piece: the request is out and its answer is coming.
  // Called often, so it must be cheap once the work has begun.
  virtual void answer_started() = 0;
  // Before every tool call, before any approval: finishes the work if it is not done. A text
  // ends the whole prompt with that text as the reason; the tool does not run.
  virtual std::optional<std::string> before_tool() = 0;
};

class PermissionHook : public quorl::agent::prompt_request::PromptHook {
 public:
  PermissionHook(app::AppHandle app_handle, std::string session_id,
                 PendingApprovals pending_approvals,
                 std::shared_ptr<const std::set<std::string>> always_allowed_tools,
                 bool bypass_approvals, std::shared_ptr<ToolGate> gate = nullptr);

  std::unique_ptr<PromptHook> clone() const override;

  bool reads_text_since_final() const override { return false; }

  quorl::agent::prompt_request::HookDecision on_text_chunk(
      std::string_view piece, std::string_view text_since_final) override;

  quorl::agent::prompt_request::HookDecision on_tool_call_chunk(
      std::string_view id, std::string_view internal_call_id,
      const quorl::streaming::ToolCallDeltaPart& content) override;

  quorl::agent::prompt_request::ToolCallDecision on_tool_call(std::string_view tool_name,
                                                              std::optional<std::string> call_id,
                                                              std::string_view internal_call_id,
                                                              std::string_view arguments,
                                                              std::stop_token stop) override;

 private:
  app::AppHandle app_handle_;
  std::string session_id_;
  PendingApprovals pending_approvals_;
  std::shared_ptr<const std::set<std::string>> always_allowed_tools_;
  bool bypass_approvals_;
  std::shared_ptr<ToolGate> gate_;
};

}  // namespace korvane::agents::hooks
