// The provider client of OpenAI-compatible chat completions: a Client over the
// OpenAICompletionsExt marker with a bearer key.
//
//   auto client = CompletionsClientBuilder(http_client::BearerAuth(key))
//                     .base_url("https://api.example.com/v1")
//                     .build();
//
// For servers without credentials, give the builder an HTTP client that drops the
// Authorization header (`http_client(...)`); everything else is the same.
#pragma once

#include <string_view>

#include "http_client/client.hpp"

namespace quorl::providers::openai {

struct OpenAICompletionsExt : http_client::Provider {};

struct OpenAICompletionsExtBuilder {
  using Ext = OpenAICompletionsExt;
  static constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";
  template <class B>
  tl::expected<B, http_client::Error> finish(B builder) const {
    return builder;
  }
  Ext build() const { return {}; }
};

using CompletionsClient = http_client::Client<OpenAICompletionsExt>;
using CompletionsClientBuilder =
    http_client::ClientBuilder<OpenAICompletionsExtBuilder, http_client::BearerAuth>;

}  // namespace quorl::providers::openai
