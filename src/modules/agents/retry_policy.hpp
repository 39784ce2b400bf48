#pragma once

// What is retried when a model request fails, how often and how long is waited first: for the
// main run and for every sub-agent alike. The prompt loop owns the retry itself (a turn whose
// request failed while none of its answer's calls ran is sent again as it was, the text that
// came of it dropped); this is the policy it is given.
//
// A failure is judged by its kind and by the status, type and code the service named, never by
// its text. Retried: a transport failure or time-out, an answer cut short or empty (whatever its
// label), a success status whose body is neither an event stream nor JSON (a proxy's page), the
// statuses 408, 429, 500, 502, 503, 504 and 529, and, without such a status, the
// error types and codes the services document as transient (Anthropic: overloaded_error,
// api_error, rate_limit_error, timeout_error; OpenAI: rate_limit_exceeded, server_error,
// service_unavailable_error, server_is_overloaded, slow_down; Gemini: UNAVAILABLE, INTERNAL,
// RESOURCE_EXHAUSTED, DEADLINE_EXCEEDED). Never retried: any other status (400 whatever its
// message says, 401, 403, 404, 422...), a type or code the service documents as lasting
// (OpenAI's insufficient_quota, also with a 429), an answer the service stopped itself, a
// setting this program never makes, and every failure that is no provider's.
//
// A TLS handshake that failed after the connection was made is retried once: a reset at a real
// service gets a second try, while an https:// address of a plain-http server (by far the usual
// cause) ends soon.
//
// At most `kMaxTurnRetries` retries per turn (see `retry_limit`). The wait before retry n is what
// the service asked for (Retry-After in seconds or as an HTTP date, or its own retry hint), capped
// at `kLongestAskedWait`; without such a wish, or when it asks for none, 500 ms times 2^n (2,000 ms
// times 2^n when the service reports a rate limit or overload).
//
// Pure functions; any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/prompt_request/streaming.hpp"
#include "completion/completion_error.hpp"
#include "http_client/timer.hpp"

namespace korvane::agents {

inline constexpr std::uint32_t kMaxTurnRetries = 4;
inline constexpr std::chrono::milliseconds kLongestAskedWait{60'000};

struct FailureVerdict {
  bool retryable = false;
  // The service said it is busy or limiting this client: longer waits.
  bool rate_limited = false;
  // The wait the service asked for (more than none, at most `kLongestAskedWait`).
  std::optional<std::chrono::milliseconds> asked_wait;
};

// How many retries a turn that failed so gets: 1 for a failed TLS handshake, else
// `kMaxTurnRetries`.
std::uint32_t retry_limit(const quorl::completion::CompletionError& error);

// `now` dates a Retry-After given as an HTTP date.
FailureVerdict judge_provider_failure(const quorl::completion::CompletionError& error,
                                      std::chrono::system_clock::time_point now);

// A Retry-After value: delay seconds or an HTTP date (IMF-fixdate), as a wait from `now`; a date
// already past waits nothing. None for any other text.
std::optional<std::chrono::milliseconds> parse_retry_after(
    std::string_view value, std::chrono::system_clock::time_point now);

// Told of each retry before its wait: its number, the wait and the failure it answers.
using RetryObserver = std::function<void(std::uint32_t retry, std::chrono::milliseconds wait,
                                         const quorl::completion::CompletionError& failure)>;

// The policy above for a prompt request; the waits run on `timer`.
quorl::agent::prompt_request::TurnRetry turn_retry(
    std::shared_ptr<const quorl::http_client::Timer> timer, RetryObserver observe = {});

}  // namespace korvane::agents
