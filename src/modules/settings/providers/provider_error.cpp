#include "modules/settings/providers/provider_error.hpp"

#include <algorithm>
#include <string>

#include "text/ascii.hpp"

namespace korvane::settings::providers {
namespace {

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

quorl::http_client::Error provider_error(std::string message) {
  return quorl::http_client::Error(quorl::http_client::Error::Instance{std::move(message)});
}

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
  // One pass over the original text, longest secret first, so a replacement is never searched
  // again for another secret.
  std::vector<std::string_view> found;
  for (const auto& secret : secrets) {
    if (!secret.empty() && text.find(secret) != std::string::npos) found.push_back(secret);
  }
  if (found.empty()) return text;
  std::sort(found.begin(), found.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto match = std::find_if(found.begin(), found.end(),
                              [&](std::string_view secret) { return rest.starts_with(secret); });
    if (match != found.end()) {
      out += "[redacted]";
      rest.remove_prefix(match->size());
    } else {
      out.push_back(rest.front());
      rest.remove_prefix(1);
    }
  }
  return out;
}

bool is_provider_rate_limit_error(std::string_view text) {
  return contains(text, "429") || contains(text, "Too Many Requests") ||
         contains(text, "overloaded");
}

bool is_retryable_provider_error(std::string_view text) {
  // A setting this program never makes: no later attempt can find it made.
  if (contains(text, "ChatGPT OAuth store is not configured")) return false;
  if (contains(text, "Http client error")) return true;
  if (is_provider_rate_limit_error(text)) return true;
  if (contains(text, "503")) return true;
  const std::string lower = quorl::text::ascii_lowercase(text);
  // A body that ended before the answer finished fails like a dropped connection.
  return contains(lower, "service unavailable") || contains(lower, "service_unavailable") ||
         contains(lower, "retry_after_seconds") || contains(lower, "stream ended");
}

}  // namespace korvane::settings::providers
