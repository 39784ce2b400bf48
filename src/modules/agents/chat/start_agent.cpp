/*
 * Sets up one agent run, streams it to its end and gathers what it left into a single output.
 * `AgentRun` registers the cancel flag and in-flight record on construction, `run` builds the
 * child-agent context and the model, `stream` drives the agent, and `finish` folds the children's
 * parts and usage into the run's own. Tools, children and run meet in shared values, which
 * `finish` empties only after the stream has returned and the children are joined. The model
 * factory picks a protocol by the client's variant type, and `request_target` mirrors that choice
 * for diagnostics.
 */
#include "modules/agents/chat/start_agent.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "modules/agents/chat/events.hpp"
#include "modules/agents/chat/inflight_streams.hpp"
#include "modules/agents/chat/native.hpp"
#include "modules/agents/chat/run_values.hpp"
#include "modules/agents/chat/stream_attempts.hpp"
#include "modules/agents/chat/stream_items.hpp"
#include "modules/agents/chat/stream_registry.hpp"
#include "modules/agents/chat/turn_collector.hpp"
#include "modules/settings/providers/client.hpp"
#include "providers/anthropic/completion/model.hpp"
#include "providers/gemini/completion/model.hpp"
#include "providers/openai/completion/model.hpp"
#include "providers/openai/responses_api/model.hpp"

namespace korvane::agents::chat {
namespace {

using quorl::completion::Message;
using quorl::completion::TokenUsage;
using Result = tl::expected<StartAgentOutput, StartAgentError>;

StartAgentError failure(std::string text) { return StartAgentError{std::move(text), false}; }

// The wire a provider row makes the run speak and the URL of its requests (Gemini's without the
// query, which carries the key); none when no client can be made for the row.
std::optional<std::pair<std::string_view, std::string>> request_target(
    const settings::providers::Provider& provider, const std::string& model) {
  // This client serves only to learn the base URL. If it cannot be built, just the diagnostic line
  // is lost: `run` still goes on to the client arm, whose own result decides whether the run
  // fails.
  auto client = settings::providers::build_completion_client(provider, model, false);
  if (!client) return std::nullopt;
  const auto url = [](const auto& client, std::string_view path) {
    return quorl::http_client::Provider{}.build_uri(client.base_url(), path,
                                                    quorl::http_client::TransportKind::Plain);
  };
  // The branches must name the same protocols as those in `completion_model_for`, or the line
  // would report a wire the run does not speak.
  return std::visit(
      [&](const auto& kind) -> std::pair<std::string_view, std::string> {
        using Kind = std::decay_t<decltype(kind)>;
        namespace p = quorl::providers;
        if constexpr (std::is_same_v<Kind, settings::providers::client_kind::Anthropic>) {
          return {"anthropic-messages", url(kind.client, p::anthropic::completion::kMessagesPath)};
        } else if constexpr (std::is_same_v<Kind, settings::providers::client_kind::ChatGpt>) {
          return {"openai-responses", url(kind.client, p::openai::responses_api::kResponsesPath)};
        } else if constexpr (std::is_same_v<Kind, settings::providers::client_kind::Gemini>) {
          return {"gemini-generate-content",
                  url(kind.client, p::gemini::completion::streaming_endpoint(model))};
        } else {
          return {"chat-completions",
                  url(kind.client, p::openai::completion::kChatCompletionsPath)};
        }
      },
      *client);
}

// Everything a run holds from set-up to its end. Members are released in reverse order, so on
// every way out the shared values go first, then the in-flight record, then the cancel flag.
class AgentRun {
 public:
  // Takes the request by reference and only reads it, because `start_agent` moves the same object
  // into `run` afterwards. The collector is built from the in-flight record, so the guard has to
  // exist first.
  AgentRun(StartAgentRequest& request, const StartAgentServices& services)
      : stream_guard_(services.app_handle.state<StreamRegistry>(), request.session_id),
        inflight_guard_(std::in_place, services.app_handle.state<InflightStreams>(),
                        request.session_id, prompt_text(request.prompt)),
        collector_(TurnCollector::with_snapshot(inflight_guard_->record())) {
    if (should_normalize_think_tag_reasoning(request.provider, request.model)) {
      collector_.enable_think_tag_reasoning();
    }
  }

  Result run(StartAgentRequest request, const StartAgentServices& services, std::stop_token stop) {
    // Built before `stream`, which passes the context's address to the tools. The usage and
    // file-change handles put here are the ones `finish` reads, so whatever children add through
    // them reaches the output.
    subagent_ctx_.emplace(subagents::SubagentCtx{
        .app_handle = services.app_handle,
        .session_id = request.session_id,
        .project_path = request.project_path,
        .provider = request.provider,
        .model = request.model,
        .lsp_registry = services.lsp_registry,
        .permission_hook = request.permission_hook,
        .persistent_memories = request.persistent_memories,
        .subagent_usage = subagent_usage_,
        .change_collector = file_changes_,
        .client_arm = services.child_client_arm,
        .timing = services.subagent_timing,
        .diagnostics = services.diagnostics,
        .command_start = services.command_start,
    });
    // Checked here as well as inside the diagnostics call, since finding the target means building
    // a whole client.
    if (services.diagnostics.enabled()) {
      if (auto target = request_target(request.provider, request.model)) {
        services.diagnostics.request_target(target->first, target->second);
      }
    }
    auto model = services.client_arm(request.provider, request.model);
    if (!model) return tl::unexpected(failure(std::move(model.error())));

    // The result is kept rather than returned at once, so that the join below also happens after a
    // failed or abandoned stream.
    auto streamed = stream(request, services, std::move(*model), stop);
    // Children given up on may still be ending; what they leave is part of the run.
    subagent_ctx_->child_threads->join_all();
    if (!streamed) return tl::unexpected(failure(std::move(streamed.error())));
    // Tested before `finish`, so an abandoned run emits no done event and its gathered values are
    // dropped with this object.
    if (*streamed == StreamEnd::Abandoned) return tl::unexpected(StartAgentError{{}, true});
    return finish(services.app_handle, request.session_id);
  }

 private:
  // The agent, its tools and its stream live only here, so that by the run end nothing but the
  // run holds the shared values.
  tl::expected<StreamEnd, std::string> stream(StartAgentRequest& request,
                                              const StartAgentServices& services,
                                              CompletionModelHandle model, std::stop_token stop) {
    // The tools get the same shared handles the run holds, but only a plain pointer to the
    // context. That pointer stays valid because the context is a member and outlives the agent
    // made below.
    const ToolValues values{request.project_path.string(),
                            services.app_handle,
                            request.session_id,
                            services.lsp_registry,
                            file_changes_,
                            &*subagent_ctx_,
                            dispatches_used_,
                            subagent_parts_,
                            plan_ids_,
                            services.pending_questions,
                            services.command_start};
    // The model and the extra tools are moved out of the request here, so `stream` can run only
    // once per request. The prompt and history stay in place for the attempts below.
    const quorl::agent::Agent agent =
        assemble_agent(std::move(model), request.preamble, request.permission_hook,
                       select_tool_set(request.tool_profile, request.plan_mode), values,
                       std::move(request.extra_tools));
    StreamItemHandler handler(services.app_handle, request.session_id, collector_, usage_,
                              services.diagnostics);
    // Texts to be blanked out of provider errors before they are recorded or written as
    // diagnostics.
    const std::vector<std::string> secrets = {request.provider.api_key};
    // `failure_` is filled in by the attempts when a provider's failure ends the stream, and
    // `finish` later moves it into the output. Such a recorded failure still counts as a finished
    // stream, not as an error return.
    return run_stream_attempts(
        StreamAttempts{agent, request.prompt, request.history, handler,
                       *stream_guard_.cancel_flag(), *services.timer, secrets, failure_},
        std::move(stop));
  }

  Result finish(const app::AppHandle& app, const std::string& session_id) {
    // Read once, so that the transcript part, the event and the output's `cancelled` agree even if
    // the flag is set while this method is running.
    const bool cancelled = stream_guard_.cancel_flag()->load(std::memory_order_relaxed);
    if (cancelled) {
      // Pushed before the children's parts are added, so it precedes them in the transcript. If
      // the event cannot be emitted, the run returns an error and no transcript.
      collector_.push_part(CancelledPart{});
      auto sent = emit_event(app, DoneEvent{session_id});
      if (!sent) return tl::unexpected(failure(sent.error().to_string()));
    }
    {
      std::lock_guard lock(subagent_parts_->mutex);
      // The parts are moved out one by one, and the list is then cleared so that no moved-from
      // parts remain in it.
      for (auto& part : subagent_parts_->parts) collector_.push_part(std::move(part));
      subagent_parts_->parts.clear();
    }
    {
      std::lock_guard lock(subagent_usage_->mutex);
      // Leaves `usage_` absent when neither side used anything. With 1000 input tokens from the
      // run and 300 from children the sum is 1300; with none recorded for the run, it starts from
      // zero and gives 300.
      if (subagent_usage_->usage != TokenUsage{}) {
        usage_ = add_saturating(usage_.value_or(TokenUsage{}), subagent_usage_->usage);
      }
    }
    // The transcript leaves the in-flight record with `finalize`: nobody may find the record
    // after that.
    inflight_guard_.reset();
    // Finalizing consumes the collector, so every part must have been pushed by now.
    FinalTranscript transcript = std::move(collector_).finalize();
    StartAgentOutput output;
    {
      std::lock_guard lock(file_changes_->mutex);
      output.file_changes = file_changes_->collector.drain();
    }
    {
      std::lock_guard lock(plan_ids_->mutex);
      output.plan_artifacts = std::exchange(plan_ids_->ids, {});
    }
    output.usage = usage_;
    output.final_text = std::move(transcript.final_text);
    output.parts = std::move(transcript.parts);
    output.cancelled = cancelled;
    output.failure = std::move(failure_);
    return output;
  }

  StreamGuard stream_guard_;
  // Optional so that `finish` can end the registration before the run object is destroyed; on the
  // other ways out, the destructor does it.
  std::optional<InflightGuard> inflight_guard_;
  // Must stay declared after `inflight_guard_`: members are initialized in declaration order, and
  // this one reads the guard's record.
  TurnCollector collector_;
  // Handed to the stream handler, then increased by the children's usage in `finish`.
  std::optional<TokenUsage> usage_;
  std::optional<quorl::completion::ProviderFailure> failure_;
  std::shared_ptr<SharedParts> subagent_parts_ = std::make_shared<SharedParts>();
  std::shared_ptr<SharedUsage> subagent_usage_ = std::make_shared<SharedUsage>();
  tools::FileChangeCollectorHandle file_changes_ =
      std::make_shared<tools::SharedFileChangeCollector>();
  std::shared_ptr<SharedPlanIds> plan_ids_ = std::make_shared<SharedPlanIds>();
  // Starts at zero for each run and is shared with the tools through `ToolValues`.
  subagents::DispatchCounter dispatches_used_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Empty until `run` fills it from the request. Being declared last, it is destroyed first, while
  // the members whose handles it was given still exist.
  std::optional<subagents::SubagentCtx> subagent_ctx_;
};

}  // namespace

tl::expected<CompletionModelHandle, std::string> completion_model_for(
    const settings::providers::Provider& provider, const std::string& model, bool agent_initiated) {
  auto client = settings::providers::build_completion_client(provider, model, agent_initiated);
  if (!client) return tl::unexpected(std::move(client.error()));
  // The last branch takes every client kind not named above it, so a newly added kind would
  // compile and speak chat completions unless it gets a branch of its own.
  return std::visit(
      [&](const auto& kind) -> CompletionModelHandle {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, settings::providers::client_kind::Anthropic>) {
          return quorl::providers::anthropic::completion::GenericCompletionModel::make(kind.client,
                                                                                       model);
        } else if constexpr (std::is_same_v<Kind, settings::providers::client_kind::ChatGpt>) {
          return quorl::providers::openai::responses_api::GenericResponsesCompletionModel::make(
              kind.client, model);
        } else if constexpr (std::is_same_v<Kind, settings::providers::client_kind::Gemini>) {
          return quorl::providers::gemini::completion::CompletionModel::make(kind.client, model);
        } else {
          return quorl::providers::openai::completion::GenericCompletionModel::make(kind.client,
                                                                                    model);
        }
      },
      *client);
}

tl::expected<CompletionModelHandle, std::string> provider_completion_model(
    const settings::providers::Provider& provider, const std::string& model) {
  return completion_model_for(provider, model, false);
}

tl::expected<CompletionModelHandle, std::string> subagent_completion_model(
    const settings::providers::Provider& provider, const std::string& model) {
  return completion_model_for(provider, model, true);
}

std::string prompt_text(const Message& prompt) {
  std::string out;
  // Items that are not text are skipped without a separator: "fix ", an image and "this" give "fix
  // this".
  if (const auto* user = std::get_if<Message::User>(&prompt.value)) {
    for (const auto& item : user->content) {
      if (const auto* text = std::get_if<quorl::completion::Text>(&item.value)) out += text->text;
    }
  }
  return out;
}

tl::expected<StartAgentOutput, StartAgentError> start_agent(StartAgentRequest request,
                                                            StartAgentServices services,
                                                            std::stop_token stop) {
  // The constructor must read the session id, prompt, provider and model before the next line
  // moves the request away. `services` is owned by this call, so the references to it inside the
  // run last until the result is made.
  AgentRun run(request, services);
  return run.run(std::move(request), services, std::move(stop));
}

}  // namespace korvane::agents::chat
