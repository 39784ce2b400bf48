#pragma once

// Classification of failed provider calls, used to decide on retries and their waits. Pure
// functions; any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "completion/completion_error.hpp"
#include "http_client/http_error.hpp"

namespace korvane::settings::providers {

// Wraps a message of the application's own HTTP clients as a client-side transport error, shown
// as "Http client error: " and the message, which the classifier below treats as retryable.
quorl::http_client::Error provider_error(std::string message);

// `text` with every occurrence of each non-empty secret (a provider key, an OAuth token)
// replaced by "[redacted]", for provider texts that are relayed to the user.
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

// What a failed provider call calls for, judged by the kind of failure and the status or error
// type the service named, never by message text.
struct FailureVerdict {
  bool retryable = false;
  // The service said it is busy or limiting this client: longer waits.
  bool rate_limited = false;
  // The least wait the service asked for (Retry-After, in seconds or as a date, or its own retry
  // hint), at most `kLongestAskedWait`.
  std::optional<std::chrono::milliseconds> asked_wait;
};

inline constexpr std::chrono::milliseconds kLongestAskedWait{60'000};

// Retryable: a transport failure or time-out, an answer cut short, the statuses 408, 429, 500,
// 502, 503, 504 and 529, and the error types of busy or failing services ("overloaded_error",
// "api_error", "rate_limit_error", "UNAVAILABLE", "INTERNAL", "RESOURCE_EXHAUSTED", ...). Not
// retryable: any other status (400, 401, 403, 404, 422...), an answer the service stopped itself,
// a missing ChatGPT OAuth store, and every failure that is no provider's. `now` dates a
// Retry-After given as an HTTP date.
FailureVerdict judge_provider_failure(const quorl::completion::CompletionError& error,
                                      std::chrono::system_clock::time_point now);

// A Retry-After value: delay seconds or an HTTP date (IMF-fixdate), as a wait from `now`; a date
// already past waits nothing. None for any other text.
std::optional<std::chrono::milliseconds> parse_retry_after(
    std::string_view value, std::chrono::system_clock::time_point now);

// The texts below judge failures that reach this program as text only (a sub-agent's error).

// True when the text contains "429", "Too Many Requests" or "overloaded" (case-sensitive).
bool is_provider_rate_limit_error(std::string_view text);

// True for transport failures ("Http client error"), rate limits, "503" anywhere, the statuses
// "code 408", "code 500", "code 502" and "code 504", "api_error", and (ASCII case-insensitively)
// "service unavailable", "service_unavailable", "retry_after_seconds" or "stream ended" (a stream
// whose answer did not finish). False for a missing ChatGPT OAuth store, which no retry can find.
bool is_retryable_provider_error(std::string_view text);

}  // namespace korvane::settings::providers
