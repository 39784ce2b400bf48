#include "modules/agents/chat/stream_attempts.hpp"

#include <optional>
#include <utility>

#include "agent/prompt_request/streaming.hpp"
#include "modules/settings/providers/provider_error.hpp"

namespace korvane::agents::chat {
namespace {

using quorl::agent::prompt_request::ConsumerAnswer;
using quorl::agent::prompt_request::SendOutcome;
using quorl::agent::prompt_request::StreamElement;
using quorl::agent::prompt_request::StreamingPromptRequest;
using settings::providers::is_provider_rate_limit_error;
using settings::providers::is_retryable_provider_error;

// How one attempt ended, as its consumer saw it.
enum class AttemptEnd { CancelSeen, GaveUp, Retry, EmitFailed };

}  // namespace

std::chrono::milliseconds retry_wait(std::uint32_t retry, bool rate_limited) {
  return std::chrono::milliseconds((rate_limited ? 2000 : 500) << retry);
}

bool should_retry_stream(const std::string& error_text, std::uint32_t retries_made,
                         bool transcript_empty) {
  return is_retryable_provider_error(error_text) && retries_made < kMaxStreamRetries &&
         transcript_empty;
}

tl::expected<StreamEnd, std::string> run_stream_attempts(const StreamAttempts& run,
                                                         std::stop_token stop) {
  std::uint32_t retries = 0;
  while (true) {
    std::optional<AttemptEnd> end;
    std::string emit_failure;
    std::string retry_error;
    bool rate_limited = false;

    auto request = StreamingPromptRequest::from_agent(run.agent, run.prompt);
    // The final item's history is never read here, so a run without earlier messages asks for
    // none: the loop then keeps no second copy of the last answer to hand back.
    if (!run.history.empty()) request = std::move(request).with_history(run.history);
    const SendOutcome outcome = std::move(request).send(stop, [&](StreamElement element) {
      if (run.cancel.load(std::memory_order_relaxed)) {
        end = AttemptEnd::CancelSeen;  // the element is dropped unseen
        return ConsumerAnswer::Stop;
      }
      if (!element) {
        // Providers may echo the request's credentials back; they never leave the run.
        std::string text =
            settings::providers::redact_secrets(element.error().to_string(), run.secrets);
        if (should_retry_stream(text, retries, run.handler.collector().empty())) {
          rate_limited = is_provider_rate_limit_error(text);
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
      const auto wait = retry_wait(retries, rate_limited);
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
