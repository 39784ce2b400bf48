/*
 * Runs one child agent to its end and turns the outcome into its final text or an error. The
 * client factory supplies the model, the builder combines it with the prompt, tools and hook, and
 * the stream callback collects the final response, its usage or a failure. The outcome is settled
 * after the stream has ended: a closed gate comes first, then a failure, then the usage is added,
 * and last a missing final text is reported.
 */
#include "modules/agents/subagents/child_run.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/builder.hpp"
#include "agent/prompt_request/streaming.hpp"
#include "modules/agents/retry_policy.hpp"
#include "modules/settings/providers/provider_error.hpp"
#include "modules/settings/providers/provider_sdk.hpp"

namespace korvane::agents::subagents {

namespace pr = quorl::agent::prompt_request;

std::uint64_t child_max_tokens(const settings::providers::Provider& provider,
                               std::string_view model) {
  return settings::providers::is_moonshot_provider(provider, model) ? kMoonshotChildMaxTokens
                                                                    : kChildMaxTokens;
}

tl::expected<std::string, ChildRunError> run_subagent(ChildRunInput input) {
  // Taken before the hook is moved into the agent, because the gate is still needed for the
  // stream's token and the checks at the end.
  const std::shared_ptr<AttemptGate> gate = input.hook.gate();
  auto model = input.client_arm(input.provider, input.model);
  if (!model) return tl::unexpected(ChildRunError{std::move(model.error()), false});

  const quorl::agent::Agent agent = quorl::agent::AgentBuilder<>(std::move(*model))
                                        .preamble(input.system_prompt)
                                        .max_tokens(input.max_tokens)
                                        .hook(std::move(input.hook))
                                        .tools(std::move(input.tools))
                                        .default_turn_limit(input.turn_limit)
                                        .build();

  std::optional<std::string> final_text;
  quorl::completion::TokenUsage usage{};
  std::optional<std::string> failure;
  const std::vector<std::string> secrets = {input.provider.api_key};
  // Told as the main run's are, named by the child's kind.
  auto observe = [&](std::uint32_t retry, std::chrono::milliseconds wait,
                     const quorl::completion::CompletionError& error) {
    input.diagnostics.retry(
        retry, retry_limit(error), wait,
        settings::providers::redact_secrets("CompletionError: " + error.to_string(), secrets),
        input.kind);
  };
  std::move(pr::StreamingPromptRequest::from_agent(agent, input.prompt))
      .with_turn_retry(turn_retry(std::move(input.retry_timer), observe))
      .send(gate->token(), [&](pr::StreamElement element) {
        if (!element) {
          failure = element.error().to_string();
          // Stopping here keeps the first error as the failure.
          return pr::ConsumerAnswer::Stop;
        }
        if (std::holds_alternative<pr::DroppedAnswer>(element->value)) {
          input.diagnostics.dropped_answer(input.kind);
        } else if (auto* final = std::get_if<pr::FinalResponse>(&element->value)) {
          final_text = std::move(final->response);
          usage = final->usage;
        }
        return pr::ConsumerAnswer::Continue;
      });

  const auto stopped = [] { return tl::unexpected(ChildRunError{{}, true}); };
  // Checked before `failure`, so an error that arrives once the gate is closed is reported as a
  // stop, not as a failed run.
  if (gate->closed()) return stopped();
  if (failure) return tl::unexpected(ChildRunError{std::move(*failure), false});
  // The gate can close after the check above, so its answer here decides again: a refusal leaves
  // the total untouched and counts as stopped. The mutex guards the total, which is shared beyond
  // this run.
  const bool added = gate->pass([&] {
    std::lock_guard lock(input.usage_total->mutex);
    input.usage_total->usage = chat::add_saturating(input.usage_total->usage, usage);
  });
  if (!added) return stopped();
  // Without a final response `usage` kept its zero value, so the addition above changed nothing.
  if (!final_text) {
    return tl::unexpected(ChildRunError{"Subagent stream ended without a final response", false});
  }
  return std::move(*final_text);
}

}  // namespace korvane::agents::subagents
