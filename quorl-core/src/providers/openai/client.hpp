// The provider clients of OpenAI: chat completions (a Client over the OpenAICompletionsExt
// marker) and the Responses API (OpenAIResponsesExt), each with a bearer key.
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
struct OpenAIResponsesExt : http_client::Provider {};

// OpenAI's clients differ only in their extension marker; the builder adds nothing.
template <class E>
struct OpenAIExtBuilder {
  using Ext = E;
  static constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";
  template <class B>
  tl::expected<B, http_client::Error> finish(B builder) const {
    return builder;
  }
  Ext build() const { return {}; }
};
using OpenAICompletionsExtBuilder = OpenAIExtBuilder<OpenAICompletionsExt>;
using OpenAIResponsesExtBuilder = OpenAIExtBuilder<OpenAIResponsesExt>;

using CompletionsClient = http_client::Client<OpenAICompletionsExt>;
using CompletionsClientBuilder =
    http_client::ClientBuilder<OpenAICompletionsExtBuilder, http_client::BearerAuth>;
using ResponsesClient = http_client::Client<OpenAIResponsesExt>;
using ResponsesClientBuilder =
    http_client::ClientBuilder<OpenAIResponsesExtBuilder, http_client::BearerAuth>;

}  // namespace quorl::providers::openai
