#pragma once

// Classification of failed provider calls by their rendered error text, used to decide on
// retries. Pure functions; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "http_client/http_error.hpp"

namespace korvane::settings::providers {

// Wraps a message of the application's own HTTP clients as a client-side transport error, shown
// as "Http client error: " and the message, which the classifier below treats as retryable.
quorl::http_client::Error provider_error(std::string message);

// `text` with every occurrence of each non-empty secret (a provider key, an OAuth token)
// replaced by "[redacted]", for provider texts that are relayed to the user.
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

// True when the text contains "429", "Too Many Requests" or "overloaded" (case-sensitive).
bool is_provider_rate_limit_error(std::string_view text);

// True for transport failures ("Http client error"), rate limits, "503" anywhere, and (ASCII
// case-insensitively) "service unavailable", "service_unavailable", "retry_after_seconds" or
// "stream ended" (a stream whose answer did not finish). False for a missing ChatGPT OAuth store,
// which no retry can find.
bool is_retryable_provider_error(std::string_view text);

}  // namespace korvane::settings::providers
