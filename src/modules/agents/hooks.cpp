/*
 * Decides whether a tool call runs, is skipped or ends the prompt. Streamed text and tool-call
 * pieces only notify the gate; the decision is made in `on_tool_call`, which asks the gate, then
 * tries the rules that need no user, and last blocks on a one-shot channel whose sending end waits
 * in the pending-approval map. Whoever answers must use the internal call id, which is both the
 * map key and the `call_id` of the emitted payload.
 */
#include "modules/agents/hooks.hpp"

#include <utility>

#include "modules/agents/tools/permission.hpp"

namespace korvane::agents::hooks {

namespace pr = quorl::agent::prompt_request;

nlohmann::ordered_json approval_request_payload(std::string_view session_id,
                                                std::string_view call_id,
                                                std::string_view tool_name,
                                                std::string_view arguments) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["session_id"] = session_id;
  j["call_id"] = call_id;
  j["tool_name"] = tool_name;
  j["arguments"] = arguments;
  return j;
}

// A null `always_allowed_tools` becomes an empty set, so `on_tool_call` can dereference it without
// a check. `gate` may stay null, and each use tests for that.
PermissionHook::PermissionHook(app::AppHandle app_handle, std::string session_id,
                               PendingApprovals pending_approvals,
                               std::shared_ptr<const std::set<std::string>> always_allowed_tools,
                               bool bypass_approvals, std::shared_ptr<ToolGate> gate)
    : app_handle_(std::move(app_handle)),
      session_id_(std::move(session_id)),
      pending_approvals_(std::move(pending_approvals)),
      always_allowed_tools_(always_allowed_tools ? std::move(always_allowed_tools)
                                                 : std::make_shared<const std::set<std::string>>()),
      bypass_approvals_(bypass_approvals),
      gate_(std::move(gate)) {}

std::unique_ptr<pr::PromptHook> PermissionHook::clone() const {
  return std::make_unique<PermissionHook>(*this);
}

pr::HookDecision PermissionHook::on_text_chunk(std::string_view /*piece*/,
                                               std::string_view /*text_since_final*/) {
  if (gate_) gate_->answer_started();
  return pr::Continue{};
}

pr::HookDecision PermissionHook::on_tool_call_chunk(std::string_view /*id*/,
                                                    std::string_view /*internal_call_id*/,
                                                    const quorl::streaming::ToolCallDeltaPart&) {
  if (gate_) gate_->answer_started();
  return pr::Continue{};
}

pr::ToolCallDecision PermissionHook::on_tool_call(std::string_view tool_name,
                                                  std::optional<std::string> /*call_id*/,
                                                  std::string_view internal_call_id,
                                                  std::string_view arguments,
                                                  std::stop_token stop) {
  if (gate_) {
    // Comes before the early returns below, so plan tools, always-allowed tools and bypassed runs
    // wait for the gate's work too.
    if (auto refusal = gate_->before_tool()) return pr::Terminate{std::move(*refusal)};
  }
  if (tool_name == "write_plan" || tool_name == "update_plan_status") return pr::Continue{};
  if (always_allowed_tools_->contains(std::string(tool_name))) return pr::Continue{};
  if (bypass_approvals_) return pr::Continue{};
  if (!tools::needs_approval_safe_mode(tool_name, arguments)) return pr::Continue{};

  auto [sender, receiver] = app::oneshot<ApprovalResponse>();
  // The sender is stored before the event goes out; otherwise a quick answer could arrive while
  // the map has no entry for this call.
  pending_approvals_.insert(std::string(internal_call_id), std::move(sender));
  // Nobody may be listening; the wait below is what matters.
  (void)app_handle_.emit(
      kApprovalRequestEvent,
      approval_request_payload(session_id_, internal_call_id, tool_name, arguments));

  auto answer = receiver.receive(stop);
  if (!answer) {
    // Neither a stop nor a closed channel counts as approval: both skip the tool with a reason
    // text, whereas a gate refusal terminates the prompt.
    if (answer.error() == app::RecvError::Stopped) {
      return pr::Skip{"Approval wait stopped: the run was cancelled."};
    }
    return pr::Skip{"Approval channel closed without response."};
  }
  if (std::holds_alternative<Approve>(*answer)) return pr::Continue{};
  const auto& deny = std::get<Deny>(*answer);
  // A denial with an empty message still takes the longer form below; only an absent one gets the
  // short text.
  if (!deny.message) return pr::Skip{"User denied the tool call."};
  return pr::Skip{"User denied the tool call with the following message: " + *deny.message};
}

}  // namespace korvane::agents::hooks
