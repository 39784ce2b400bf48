#include "modules/settings/providers/provider_error.hpp"

#include <string>

namespace korvane::settings::providers {
namespace {

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

quorl::http_client::Error provider_error(std::string message) {
  return quorl::http_client::Error(quorl::http_client::Error::Instance{std::move(message)});
}

bool is_provider_rate_limit_error(std::string_view text) {
  return contains(text, "429") || contains(text, "Too Many Requests") ||
         contains(text, "overloaded");
}

bool is_retryable_provider_error(std::string_view text) {
  if (contains(text, "Http client error")) return true;
  if (is_provider_rate_limit_error(text)) return true;
  if (contains(text, "503")) return true;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return contains(lower, "service unavailable") || contains(lower, "service_unavailable") ||
         contains(lower, "retry_after_seconds");
}

}  // namespace korvane::settings::providers
