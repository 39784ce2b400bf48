#include "modules/agents/chat/stream_attempts.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "agent/prompt_request/streaming.hpp"
#include "completion/prompt_error.hpp"
#include "modules/agents/retry_policy.hpp"
#include "modules/settings/providers/provider_error.hpp"

namespace korvane::agents::chat {
namespace {

using quorl::agent::prompt_request::ConsumerAnswer;
using quorl::agent::prompt_request::SendOutcome;
using quorl::agent::prompt_request::StreamElement;
using quorl::agent::prompt_request::StreamingPromptRequest;

// How the stream ended, as its consumer saw it.
enum class Ending { CancelSeen, Recorded, EmitFailed };

// The provider's failure behind a stream error, when a model call failed.
std::optional<quorl::completion::ProviderFailure> provider_failure_of(
    const quorl::agent::prompt_request::StreamingError& error) {
  const quorl::completion::CompletionError* completion =
      std::get_if<quorl::completion::CompletionError>(&error.cause());
  if (const auto* prompt =
          std::get_if<std::shared_ptr<quorl::completion::PromptError>>(&error.cause());
      prompt != nullptr && *prompt != nullptr) {
    if (const auto* inner = (*prompt)->get<quorl::completion::PromptError::CompletionError>()) {
      completion = &inner->error;
    }
  }
  if (completion == nullptr) return std::nullopt;
  return completion->failure();
}

}  // namespace

tl::expected<StreamEnd, std::string> run_stream_attempts(const StreamAttempts& run,
                                                         std::stop_token stop) {
  std::optional<Ending> end;
  std::string emit_failure;

  auto request = StreamingPromptRequest::from_agent(run.agent, run.prompt);
  // The final item's history is never read here, so a run without earlier messages asks for
  // none: the loop then keeps no second copy of the last answer to hand back.
  if (!run.history.empty()) request = std::move(request).with_history(run.history);
  // Not owned: the run's timer outlives the request.
  std::shared_ptr<const quorl::http_client::Timer> timer(
      std::shared_ptr<const quorl::http_client::Timer>(), &run.timer);
  request = std::move(request).with_turn_retry(
      turn_retry(std::move(timer), [&run](std::uint32_t retry, std::chrono::milliseconds wait,
                                          const quorl::completion::CompletionError& failure) {
        run.handler.diagnostics().retry(
            retry, retry_limit(failure), wait,
            settings::providers::redact_secrets("CompletionError: " + failure.to_string(),
                                                run.secrets));
      }));
  const SendOutcome outcome = std::move(request).send(stop, [&](StreamElement element) {
    if (run.cancel.load(std::memory_order_relaxed)) {
      end = Ending::CancelSeen;  // the element is dropped unseen
      return ConsumerAnswer::Stop;
    }
    if (!element) {
      run.failure = provider_failure_of(element.error());
      // Providers may echo the request's credentials back; they never leave the run.
      auto recorded = run.handler.record_error(
          settings::providers::redact_secrets(element.error().to_string(), run.secrets));
      end = recorded ? Ending::Recorded : Ending::EmitFailed;
      if (!recorded) emit_failure = std::move(recorded.error());
      return ConsumerAnswer::Stop;
    }
    auto handled = run.handler.handle(std::move(*element));
    if (handled) return ConsumerAnswer::Continue;
    end = Ending::EmitFailed;
    emit_failure = std::move(handled.error());
    return ConsumerAnswer::Stop;
  });

  if (end == Ending::EmitFailed) return tl::unexpected(std::move(emit_failure));
  if (outcome == SendOutcome::Cancelled) return StreamEnd::Abandoned;
  // The stream ran out: what the think-tag splitting still holds is shown, unless the run is
  // being cancelled.
  if (!end && !run.cancel.load(std::memory_order_relaxed)) {
    if (auto flushed = run.handler.text_flush(); !flushed) return tl::unexpected(flushed.error());
  }
  return StreamEnd::Finished;
}

}  // namespace korvane::agents::chat
