#pragma once

// The run of one dispatch: a fresh child agent (the kind's system prompt, its tools, the
// dispatch's token and turn limits, the sub-agent hook) given the dispatch's prompt as its only
// message, its stream read to the end, its usage added to the run's sub-agent total. A turn
// whose request fails is retried as the main run's are (modules/agents/retry_policy.hpp): the
// same request again while none of its answer's calls ran, so no tool of the child runs twice.
//
// Blocking: runs on the child's own thread. The dispatch's gate (the hook's) is its stop: once
// the dispatch closes it, the model stream is dropped, a running command's process group is
// killed, and the run returns promptly with `stopped` set, adding no usage.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "modules/agents/chat/run_diagnostics.hpp"
#include "modules/agents/chat/run_values.hpp"
#include "modules/agents/subagents/context.hpp"
#include "modules/agents/subagents/hook.hpp"
#include "modules/settings/providers/provider.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::subagents {

inline constexpr std::uint64_t kMoonshotChildMaxTokens = 16384;
inline constexpr std::uint64_t kChildMaxTokens = 8192;

// 16,384 for a Moonshot (Kimi) provider or model, else 8,192.
std::uint64_t child_max_tokens(const settings::providers::Provider& provider,
                               std::string_view model);

struct ChildRunInput {
  settings::providers::Provider provider;
  std::string model;
  std::vector<std::unique_ptr<quorl::tool::ToolDyn>> tools;  // offered in this order
  std::string prompt;                                        // the child's user message
  std::string_view system_prompt;
  std::uint64_t max_tokens = kChildMaxTokens;
  std::size_t turn_limit = 0;
  SubagentHook hook;
  std::shared_ptr<chat::SharedUsage> usage_total;  // never null
  ChildClientArm client_arm;
  // The waits before a turn's request is sent again.
  std::shared_ptr<const quorl::http_client::Timer> retry_timer = quorl::http_client::steady_timer();
  // Where each retry and dropped answer is told, named by `kind`.
  chat::RunDiagnostics diagnostics = chat::RunDiagnostics::process();
  std::string kind = {};
};

struct ChildRunError {
  // The client factory's text unchanged, the stream error's display text, or "Subagent stream
  // ended without a final response"; empty when stopped.
  std::string message;
  bool stopped = false;  // the gate was closed
};

// The text of the child's last turn (possibly empty), or the failure. Usage is added, with
// saturation, only when the stream ended normally.
tl::expected<std::string, ChildRunError> run_subagent(ChildRunInput input);

}  // namespace korvane::agents::subagents
