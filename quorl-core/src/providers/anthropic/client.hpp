// The provider client of the Anthropic Messages API: a Client over the AnthropicExt marker,
// with the key sent as "x-api-key".
//
//   auto client = AnthropicClientBuilder(AnthropicKey(key))
//                     .base_url("https://api.anthropic.com/v1")  // "/v1" is dropped here
//                     .build();
//
// Building normalises the base URL (requests then go to BASE + "/v1/messages") and installs the
// default headers in this order: "anthropic-version", "anthropic-beta" (only with beta
// features), "x-api-key" (unless a header of that name was given). A version, beta list or key
// with a byte below 0x20 other than the tab, or 0x7F, fails the build with
// "Header value outside of legal range: failed to parse header value"; the texts themselves
// never appear in an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_client/client.hpp"

namespace quorl::providers::anthropic {

// Trailing slashes removed, then at most one of "/v1/messages", "/messages", "/v1" (tried in
// that order, case-sensitive) removed from the end. Nothing else changes.
std::string normalize_anthropic_base_url(std::string_view url);

// The output-token limit a model gets when a request sets none: by name prefix,
// "claude-opus-4-6" 128000, then "claude-opus-4", "claude-sonnet-4" and "claude-haiku-4-5"
// 64000; any other name has none.
std::optional<std::uint64_t> default_max_tokens_for_model(std::string_view model);

struct AnthropicExt : http_client::Provider {
  std::optional<std::uint64_t> default_max_tokens(std::string_view model) const {
    return default_max_tokens_for_model(model);
  }
};

http_client::Error invalid_header_value();

struct AnthropicBuilder {
  using Ext = AnthropicExt;
  static constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com";

  std::string api_version = "2023-06-01";
  std::vector<std::string> beta_features;

  template <class B>
  tl::expected<B, http_client::Error> finish(B builder) const {
    builder.set_base_url(normalize_anthropic_base_url(builder.get_base_url()));
    if (!http_client::is_valid_header_value(api_version)) {
      return tl::unexpected(invalid_header_value());
    }
    builder.headers().insert("anthropic-version", api_version);
    if (!beta_features.empty()) {
      std::string joined;
      for (const auto& feature : beta_features) {
        if (!joined.empty()) joined += ',';
        joined += feature;
      }
      if (!http_client::is_valid_header_value(joined)) {
        return tl::unexpected(invalid_header_value());
      }
      builder.headers().insert("anthropic-beta", std::move(joined));
    }
    return builder;
  }
  Ext build() const { return {}; }
};

// The API key, sent as "x-api-key". Not validated beyond the header-byte rule.
class AnthropicKey {
 public:
  explicit AnthropicKey(std::string key) : key_(std::move(key)) {}
  tl::expected<std::optional<std::pair<std::string, std::string>>, http_client::Error>
  into_header() &&;

 private:
  std::string key_;
};

using AnthropicClient = http_client::Client<AnthropicExt>;
using AnthropicClientBuilder = http_client::ClientBuilder<AnthropicBuilder, AnthropicKey>;

}  // namespace quorl::providers::anthropic
