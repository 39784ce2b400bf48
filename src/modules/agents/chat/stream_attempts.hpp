#pragma once

// The stream of an agent run: the prompt sent as a request from the run's agent, its items
// handed to the run's item handler, and its failure recorded.
//
// Each turn's request is attempted again by the prompt loop under the run's retry policy
// (modules/agents/retry_policy.hpp) while none of that turn's answer's calls has run, the
// text that came of it dropped; the verbose diagnostics name each retry and its wait. A failure the
// loop does not retry ends the stream: it is recorded as an `ErrorPart` and announced with
// "chat-error". The cancel flag is read at every element and at the end of the stream, never while
// waiting.

#include <optional>
#include <stop_token>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "agent/agent.hpp"
#include "completion/message.hpp"
#include "completion/provider_failure.hpp"
#include "http_client/timer.hpp"
#include "modules/agents/chat/stream_items.hpp"
#include "modules/agents/chat/stream_registry.hpp"
#include "modules/agents/chat/turn_collector.hpp"

namespace korvane::agents::chat {

struct StreamAttempts {
  const quorl::agent::Agent& agent;
  const quorl::completion::Message& prompt;
  const std::vector<quorl::completion::Message>& history;
  StreamItemHandler& handler;
  const CancelFlag& cancel;
  // The waits before retries; outlives the run.
  const quorl::http_client::Timer& timer;
  // Replaced by "[redacted]" wherever a stream error's text carries them.
  const std::vector<std::string>& secrets;
  // Receives how the provider failed when a provider's failure ended the stream: its kind,
  // status and the service's type, code and message, for callers that judge it.
  std::optional<quorl::completion::ProviderFailure>& failure;
};

enum class StreamEnd {
  Finished,   // the stream ended, the cancel flag was seen, or the error was recorded
  Abandoned,  // `stop` was requested
};

// Runs the prompt's stream to its end. The error is the text of an event that could not be
// emitted.
tl::expected<StreamEnd, std::string> run_stream_attempts(const StreamAttempts& run,
                                                         std::stop_token stop);

}  // namespace korvane::agents::chat
