#include "modules/agents/chat/stream_attempts.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "agent/prompt_request/streaming.hpp"
#include "modules/settings/providers/provider_error.hpp"

namespace korvane::agents::chat {
namespace {

using quorl::agent::prompt_request::ConsumerAnswer;
using quorl::agent::prompt_request::SendOutcome;
using quorl::agent::prompt_request::StreamElement;
using quorl::agent::prompt_request::StreamingPromptRequest;
using quorl::agent::prompt_request::TurnRetry;

// How one attempt ended, as its consumer saw it.
enum class AttemptEnd { CancelSeen, GaveUp, Retry, EmitFailed };

}  // namespace

std::chrono::milliseconds retry_wait(std::uint32_t retry, bool rate_limited) {
  return std::chrono::milliseconds((rate_limited ? 2000 : 500) << retry);
}

std::chrono::milliseconds wait_for(const settings::providers::FailureVerdict& verdict,
                                   std::uint32_t retry) {
  return verdict.asked_wait.value_or(retry_wait(retry, verdict.rate_limited));
}

settings::providers::FailureVerdict judge_stream_error(
    const quorl::agent::prompt_request::StreamingError& error) {
  const auto* failure = std::get_if<quorl::completion::CompletionError>(&error.cause());
  if (failure == nullptr) return {};
  return settings::providers::judge_provider_failure(*failure, std::chrono::system_clock::now());
}

bool should_retry_stream(const settings::providers::FailureVerdict& verdict,
                         std::uint32_t retries_made, bool transcript_empty) {
  return verdict.retryable && retries_made < kMaxStreamRetries && transcript_empty;
}

tl::expected<StreamEnd, std::string> run_stream_attempts(const StreamAttempts& run,
                                                         std::stop_token stop) {
  std::uint32_t retries = 0;
  while (true) {
    std::optional<AttemptEnd> end;
    std::string emit_failure;
    std::string retry_error;
    std::chrono::milliseconds wait{0};
    // The loop refused to ask again for the failure that ends its stream (it came before any of
    // a turn's answer): it is not asked again here either.
    bool refused_in_turn = false;

    auto request = StreamingPromptRequest::from_agent(run.agent, run.prompt);
    // The final item's history is never read here, so a run without earlier messages asks for
    // none: the loop then keeps no second copy of the last answer to hand back.
    if (!run.history.empty()) request = std::move(request).with_history(run.history);
    // Every turn asks again, with the same request, for a failure before any of its answer.
    request = std::move(request).with_turn_retry(TurnRetry{
        [&](const quorl::completion::CompletionError& error,
            std::uint32_t retries_made) -> std::optional<std::chrono::milliseconds> {
          const auto verdict =
              settings::providers::judge_provider_failure(error, std::chrono::system_clock::now());
          refused_in_turn = !verdict.retryable || retries_made >= kMaxStreamRetries;
          if (refused_in_turn) return std::nullopt;
          const auto turn_wait = wait_for(verdict, retries_made + 1);
          run.handler.diagnostics().retry(
              retries_made + 1, kMaxStreamRetries, turn_wait,
              settings::providers::redact_secrets("CompletionError: " + error.to_string(),
                                                  run.secrets));
          return turn_wait;
        },
        // Not owned: the run's timer outlives the request.
        std::shared_ptr<const quorl::http_client::Timer>(
            std::shared_ptr<const quorl::http_client::Timer>(), &run.timer)});
    const SendOutcome outcome = std::move(request).send(stop, [&](StreamElement element) {
      if (run.cancel.load(std::memory_order_relaxed)) {
        end = AttemptEnd::CancelSeen;  // the element is dropped unseen
        return ConsumerAnswer::Stop;
      }
      if (!element) {
        // Providers may echo the request's credentials back; they never leave the run.
        std::string text =
            settings::providers::redact_secrets(element.error().to_string(), run.secrets);
        const auto verdict = judge_stream_error(element.error());
        if (!refused_in_turn &&
            should_retry_stream(verdict, retries, run.handler.collector().empty())) {
          wait = wait_for(verdict, retries + 1);
          retry_error = std::move(text);
          end = AttemptEnd::Retry;
          return ConsumerAnswer::Stop;
        }
        auto recorded = run.handler.record_error(text);
        end = recorded ? AttemptEnd::GaveUp : AttemptEnd::EmitFailed;
        if (!recorded) emit_failure = std::move(recorded.error());
        return ConsumerAnswer::Stop;
      }
      auto handled = run.handler.handle(std::move(*element));
      if (handled) return ConsumerAnswer::Continue;
      end = AttemptEnd::EmitFailed;
      emit_failure = std::move(handled.error());
      return ConsumerAnswer::Stop;
    });

    if (end == AttemptEnd::EmitFailed) return tl::unexpected(std::move(emit_failure));
    if (outcome == SendOutcome::Cancelled) return StreamEnd::Abandoned;
    if (end == AttemptEnd::Retry) {
      ++retries;
      // Text the failed attempt held back as a possible tag is dropped unseen.
      if (run.think_tag_mode) run.handler.collector().enable_think_tag_reasoning();
      run.handler.diagnostics().retry(retries, kMaxStreamRetries, wait, retry_error);
      const auto& timer = run.timer;
      const auto deadline = quorl::http_client::saturating_deadline(timer.now(), wait);
      if (!timer.sleep_until(deadline, stop)) return StreamEnd::Abandoned;
      continue;
    }
    // The stream ran out: what the think-tag splitting still holds is shown, unless the run
    // is being cancelled.
    if (!end && !run.cancel.load(std::memory_order_relaxed)) {
      if (auto flushed = run.handler.text_flush(); !flushed) return tl::unexpected(flushed.error());
    }
    return StreamEnd::Finished;
  }
}

}  // namespace korvane::agents::chat
