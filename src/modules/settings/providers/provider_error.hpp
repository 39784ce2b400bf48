#pragma once

// The errors of the application's own HTTP clients, and the redaction of secrets from the texts
// that providers relay. Pure functions; any thread.

#include <string>
#include <vector>

#include "http_client/http_error.hpp"

namespace korvane::settings::providers {

// Wraps a message of the application's own HTTP clients as a client-side transport error, shown
// as "Http client error: " and the message: retried like a failed connection.
quorl::http_client::Error provider_error(std::string message);

// The same for a failure no later attempt can mend (a setting this program never makes): shown
// alike, never retried.
quorl::http_client::Error lasting_provider_error(std::string message);

// `text` with every occurrence of each non-empty secret (a provider key, an OAuth token)
// replaced by "[redacted]", for provider texts that are relayed to the user.
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace korvane::settings::providers
