#pragma once

// The stream attempts of an agent run: the prompt sent as a fresh request from the run's agent,
// its items handed to the run's item handler, and a failed stream retried or given up.
//
// A provider failure that comes before any of a turn's answer, at any turn, is asked again by
// the prompt loop with the same request; a stream error that the loop did not judge (it came
// after part of an answer) is retried from the start while the transcript is still empty. Either
// only when the provider classifier calls the failure retryable, and at most `kMaxStreamRetries`
// times (per turn in the loop); the wait before retry n is what the service asked for (capped at
// 60 s) or else 500 ms (2,000 ms when rate-limited) times 2^n. Giving up records the error as an
// `ErrorPart` and emits "chat-error". The cancel flag is read at every element and at the end
// of the stream, never while waiting.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "agent/agent.hpp"
#include "completion/message.hpp"
#include "http_client/timer.hpp"
#include "modules/agents/chat/stream_items.hpp"
#include "modules/agents/chat/stream_registry.hpp"
#include "modules/agents/chat/turn_collector.hpp"
#include "modules/settings/providers/provider_error.hpp"

namespace korvane::agents::chat {

inline constexpr std::uint32_t kMaxStreamRetries = 4;

// The wait before retry number `retry` (1 to `kMaxStreamRetries`).
std::chrono::milliseconds retry_wait(std::uint32_t retry, bool rate_limited);

// The wait before retry number `retry` of a failure so judged.
std::chrono::milliseconds wait_for(const settings::providers::FailureVerdict& verdict,
                                   std::uint32_t retry);

// Whether a stream error so judged is retried from the start, given the retries already made and
// whether the transcript holds anything yet.
bool should_retry_stream(const settings::providers::FailureVerdict& verdict,
                         std::uint32_t retries_made, bool transcript_empty);

struct StreamAttempts {
  const quorl::agent::Agent& agent;
  const quorl::completion::Message& prompt;
  const std::vector<quorl::completion::Message>& history;
  StreamItemHandler& handler;
  // The collector splits "<think>" tags; its splitting starts afresh on a retry.
  bool think_tag_mode = false;
  const CancelFlag& cancel;
  const quorl::http_client::Timer& timer;
  // Replaced by "[redacted]" wherever a stream error's text carries them.
  const std::vector<std::string>& secrets;
};

enum class StreamEnd {
  Finished,   // the stream ended, the cancel flag was seen, or the error was recorded
  Abandoned,  // `stop` was requested during a wait
};

// Runs attempts until one ends. The error is the text of an event that could not be emitted.
tl::expected<StreamEnd, std::string> run_stream_attempts(const StreamAttempts& run,
                                                         std::stop_token stop);

}  // namespace korvane::agents::chat
