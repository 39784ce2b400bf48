#include "modules/settings/providers/provider_error.hpp"

#include <algorithm>
#include <ctime>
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

namespace {

using quorl::completion::ProviderFailure;

bool retryable_status(std::uint16_t status) {
  switch (status) {
    case 408:  // request time-out
    case 429:  // rate limited
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:  // Anthropic: overloaded
      return true;
    default:
      return false;
  }
}

bool rate_limit_status(std::uint16_t status) { return status == 429 || status == 529; }

// The error types and status names the three wires give a busy or failing service.
bool retryable_type(std::string_view type) {
  const std::string lower = quorl::text::ascii_lowercase(type);
  for (std::string_view known :
       {"overloaded_error", "api_error", "rate_limit_error", "rate_limit_exceeded", "server_error",
        "service_unavailable", "timeout_error", "unavailable", "internal", "resource_exhausted",
        "deadline_exceeded"}) {
    if (lower == known) return true;
  }
  return false;
}

bool rate_limit_type(std::string_view type) {
  const std::string lower = quorl::text::ascii_lowercase(type);
  return lower == "overloaded_error" || lower == "rate_limit_error" ||
         lower == "rate_limit_exceeded" || lower == "resource_exhausted";
}

}  // namespace

std::optional<std::chrono::milliseconds> parse_retry_after(
    std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Anything past a day is a day: the cap applies long before.
    if (value.size() > 6) return std::chrono::milliseconds(86'400'000);
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  std::tm tm{};
  const std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (at <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(at - now);
}

FailureVerdict judge_provider_failure(const quorl::completion::CompletionError& error,
                                      std::chrono::system_clock::time_point now) {
  const ProviderFailure failure = error.failure();
  FailureVerdict verdict;
  switch (failure.kind) {
    case ProviderFailure::Kind::Transport:
      // A setting this program never makes: no later attempt can find it made.
      verdict.retryable = !contains(error.to_string(), "ChatGPT OAuth store is not configured");
      return verdict;
    case ProviderFailure::Kind::CutShort:
      verdict.retryable = true;
      return verdict;
    case ProviderFailure::Kind::Status:
    case ProviderFailure::Kind::ServiceError:
      break;
    case ProviderFailure::Kind::Stopped:
    case ProviderFailure::Kind::Other:
      return verdict;
  }
  // A status the service named decides; without one, its error type does.
  if (failure.status && *failure.status != 200) {
    verdict.retryable = retryable_status(*failure.status);
    verdict.rate_limited = rate_limit_status(*failure.status) || rate_limit_type(failure.type);
  } else {
    verdict.retryable = retryable_type(failure.type);
    verdict.rate_limited = rate_limit_type(failure.type);
  }
  if (!verdict.retryable) return verdict;
  std::optional<std::chrono::milliseconds> asked = parse_retry_after(failure.retry_after, now);
  if (failure.retry_hint && (!asked || *failure.retry_hint > *asked)) asked = failure.retry_hint;
  if (asked) verdict.asked_wait = std::min(*asked, kLongestAskedWait);
  return verdict;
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
  for (std::string_view status : {"code 408", "code 500", "code 502", "code 504"}) {
    if (contains(text, status)) return true;
  }
  if (contains(text, "api_error")) return true;
  const std::string lower = quorl::text::ascii_lowercase(text);
  // A body that ended before the answer finished fails like a dropped connection.
  return contains(lower, "service unavailable") || contains(lower, "service_unavailable") ||
         contains(lower, "retry_after_seconds") || contains(lower, "stream ended");
}

}  // namespace korvane::settings::providers
