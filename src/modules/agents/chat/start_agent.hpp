#pragma once

// One run of the coding agent: the user's prompt streamed through the agent's multi-turn loop,
// recorded as a transcript of `TurnPart`s and announced as chat events while it streams.
//
// The run registers its cancel flag in `StreamRegistry` and its in-flight record in
// `InflightStreams` under the session id for exactly as long as it runs (both states must be
// registered with the shell beforehand). Setting that cancel flag from another thread makes the
// run stop at the next stream item and end with a `CancelledPart` and "chat-cancelled".
//
// A turn whose request failed while none of its answer's calls ran is sent again, by the retry
// policy (modules/agents/retry_policy.hpp), and the text that came of it is dropped from the
// transcript; any other failure becomes an `ErrorPart` and "chat-error", and the run still ends
// with an output.
//
// Blocking: call on the thread that owns the run; tools and the permission hook run on it too.
// Requesting `stop` abandons the run at its next wait (the model request, the next item, the
// wait before a retry, a tool or an approval): everything gathered is dropped, nothing more is
// emitted, both registrations are removed and the result is an error with `abandoned` set.
//
// Child agents of the run's `agent` tool have all ended before it returns.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "app/app_handle.hpp"
#include "completion/completion_model.hpp"
#include "completion/message.hpp"
#include "completion/provider_failure.hpp"
#include "completion/request.hpp"
#include "http_client/timer.hpp"
#include "modules/agents/chat/run_diagnostics.hpp"
#include "modules/agents/chat/tool_profiles.hpp"
#include "modules/agents/chat/turn_part.hpp"
#include "modules/agents/hooks.hpp"
#include "modules/agents/memory/persistent.hpp"
#include "modules/agents/subagents/context.hpp"
#include "modules/agents/tools/ask_question/pending_questions.hpp"
#include "modules/agents/tools/change_collector.hpp"
#include "modules/settings/providers/provider.hpp"
#include "tool/tool.hpp"

namespace korvane::lsp {
class LspRegistry;
}

namespace korvane::agents::chat {

struct StartAgentRequest {
  std::string session_id;
  std::filesystem::path project_path;
  settings::providers::Provider provider;
  std::string model;
  std::string preamble;
  quorl::completion::Message prompt;
  std::vector<quorl::completion::Message> history;
  hooks::PermissionHook permission_hook;
  std::vector<std::unique_ptr<quorl::tool::ToolDyn>> extra_tools;  // after the set's own tools
  std::vector<memory::PersistentMemory> persistent_memories;
  bool plan_mode = false;  // read only for `ToolProfile::Interactive`
  ToolProfile tool_profile = ToolProfile::Interactive;
};

using CompletionModelHandle = std::shared_ptr<const quorl::completion::CompletionModel>;

// Makes the run's completion model for a provider row and a model id, or gives the error text
// of the client that could not be built.
using ClientArm = std::function<tl::expected<CompletionModelHandle, std::string>(
    const settings::providers::Provider& provider, const std::string& model)>;

// `build_completion_client(provider, model, agent_initiated)`, then the model of the client's
// kind (Anthropic Messages, generate-content for Gemini, Responses for ChatGPT, chat completions
// for the others). The factory's error text comes back unchanged.
tl::expected<CompletionModelHandle, std::string> completion_model_for(
    const settings::providers::Provider& provider, const std::string& model, bool agent_initiated);

// The run's real arm: a client that is not agent-initiated.
tl::expected<CompletionModelHandle, std::string> provider_completion_model(
    const settings::providers::Provider& provider, const std::string& model);

// The real arm of child agents: an agent-initiated client.
tl::expected<CompletionModelHandle, std::string> subagent_completion_model(
    const settings::providers::Provider& provider, const std::string& model);

struct StartAgentServices {
  app::AppHandle app_handle;
  std::shared_ptr<lsp::LspRegistry> lsp_registry;  // never null
  tools::ask_question::PendingQuestions pending_questions;

  // Where the run meets the outside world; tests replace these.
  ClientArm client_arm = provider_completion_model;
  ClientArm child_client_arm = subagent_completion_model;
  subagents::DispatchTiming subagent_timing{};
  std::shared_ptr<const quorl::http_client::Timer> timer = quorl::http_client::steady_timer();
  RunDiagnostics diagnostics = RunDiagnostics::process();
  // How exec_command starts commands, the children's included.
  tools::CommandStart command_start = tools::CommandStart::WithReaper;
};

struct StartAgentOutput {
  // The last final response's usage plus what child agents used; absent when neither exists.
  std::optional<quorl::completion::TokenUsage> usage;
  std::string final_text;  // every `TextPart` of `parts`, concatenated
  std::vector<TurnPart> parts;
  std::vector<tools::CollectedFileChange> file_changes;  // ascending by path
  std::vector<std::string> plan_artifacts;               // in the order written
  bool cancelled = false;
  // How the provider failed when a provider's failure ended the run's stream (its `ErrorPart`
  // says it in words); judged by kind, status, type and code, never by that text.
  std::optional<quorl::completion::ProviderFailure> failure;
};

// Why a run gave no output.
struct StartAgentError {
  // The client factory's text, or the shell's text for an event it could not emit; empty when
  // `abandoned`.
  std::string message;
  // `stop` was requested while the run waited.
  bool abandoned = false;
};

tl::expected<StartAgentOutput, StartAgentError> start_agent(StartAgentRequest request,
                                                            StartAgentServices services,
                                                            std::stop_token stop = {});

// The text of a user message's text items, in order and joined with nothing; "" for any other
// message. The in-flight record shows it.
std::string prompt_text(const quorl::completion::Message& prompt);

}  // namespace korvane::agents::chat
