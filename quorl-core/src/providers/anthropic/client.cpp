/*
 * Prepares what a client build needs: a cleaned base URL, a token limit per model name and the API
 * key as a checked header.
 */
#include "providers/anthropic/client.hpp"

#include <array>

namespace quorl::providers::anthropic {

std::string normalize_anthropic_base_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  for (std::string_view suffix : {"/v1/messages", "/messages", "/v1"}) {
    if (url.ends_with(suffix)) {
      url.remove_suffix(suffix.size());
      break;
    }
  }
  return std::string(url);
}

std::optional<std::uint64_t> default_max_tokens_for_model(std::string_view model) {
  // The first matching prefix wins, so "claude-opus-4-6" must stand before its own prefix
  // "claude-opus-4", which would give 64000.
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 4> kLimits{{
      {"claude-opus-4-6", 128000},
      {"claude-opus-4", 64000},
      {"claude-sonnet-4", 64000},
      {"claude-haiku-4-5", 64000},
  }};
  for (const auto& [prefix, limit] : kLimits) {
    if (model.starts_with(prefix)) return limit;
  }
  return std::nullopt;
}

http_client::Error invalid_header_value() {
  return http_client::Error(http_client::Error::InvalidHeaderValue{"failed to parse header value"});
}

tl::expected<std::optional<std::pair<std::string, std::string>>, http_client::Error>
AnthropicKey::into_header() && {
  if (!http_client::is_valid_header_value(key_)) return tl::unexpected(invalid_header_value());
  return std::pair<std::string, std::string>("x-api-key", std::move(key_));
}

}  // namespace quorl::providers::anthropic
