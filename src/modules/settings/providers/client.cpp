/*
 * Chooses which kind of client serves a provider row and builds it. The choice is made first, from
 * the row's type, key and custom flag and, where those do not settle it, the model. A switch then
 * configures the matching builder and wraps the result in that kind's own struct, so callers can
 * tell apart kinds that share the same underlying client type. Builder errors are turned into text
 * on the way out.
 */
#include "modules/settings/providers/client.hpp"

#include <fmt/format.h>

#include <memory>

#include "modules/settings/providers/chatgpt_http_client.hpp"
#include "modules/settings/providers/no_auth_http_client.hpp"
#include "text/unicode.hpp"

namespace korvane::settings::providers {
namespace {

namespace http = quorl::http_client;
using ChatBuilder = quorl::providers::openai::CompletionsClientBuilder;
using ChatClient = quorl::providers::openai::CompletionsClient;

// Shared by the three chat-completions kinds, so that they report builder errors alike; the other
// kinds convert theirs in place.
tl::expected<ChatClient, std::string> build_chat(ChatBuilder builder) {
  auto client = std::move(builder).build();
  if (!client) return tl::unexpected(client.error().to_string());
  return std::move(*client);
}

}  // namespace

ProviderSdk completion_client_kind(const Provider& provider, std::string_view model) {
  // These types are settled before the key is looked at, so a key stored on such a row is not
  // used.
  if (provider.type == "lmstudio" || provider.type == "ollama") return ProviderSdk::OpenAiNoAuth;
  // A key of only whitespace counts as missing, so a custom "openai" row with key "  " gets the
  // client without credentials. A row that is not custom goes on to resolve_sdk even when its key
  // is empty.
  if (provider.is_custom && provider.type == "openai" &&
      quorl::text::trim_unicode_whitespace(provider.api_key).empty()) {
    return ProviderSdk::OpenAiNoAuth;
  }
  return resolve_sdk(provider.type, model);
}

tl::expected<ProviderCompletionClient, std::string> build_completion_client(
    const Provider& provider, std::string_view model, bool agent_initiated) {
  const ProviderSdk kind = completion_client_kind(provider, model);
  switch (kind) {
    case ProviderSdk::OpenAi: {
      auto client =
          build_chat(ChatBuilder(http::BearerAuth(provider.api_key)).base_url(provider.base_url));
      if (!client) return tl::unexpected(std::move(client.error()));
      return client_kind::OpenAi{std::move(*client)};
    }
    case ProviderSdk::OpenAiNoAuth: {
      // The builder is still given a bearer value, here an empty one; NoAuthHttpClient removes the
      // authorization header from each request before it is sent.
      auto client = build_chat(ChatBuilder(http::BearerAuth(""))
                                   .base_url(provider.base_url)
                                   .http_client(std::make_shared<const NoAuthHttpClient>()));
      if (!client) return tl::unexpected(std::move(client.error()));
      return client_kind::OpenAiNoAuth{std::move(*client)};
    }
    case ProviderSdk::GithubCopilot: {
      std::string bearer = "Bearer " + provider.api_key;
      // Checked before it becomes a header; the key itself stays out of the message.
      if (!http::is_valid_header_value(bearer)) {
        return tl::unexpected(std::string("failed to parse header value"));
      }
      // The key travels in this header map, which is why the builder below gets an empty bearer
      // value. `bearer` is moved from here, so the validity check has to come first.
      http::HeaderMap headers;
      headers.append("authorization", std::move(bearer));
      headers.append("openai-intent", "conversation-edits");
      headers.append("user-agent", std::string(kKorvaneUserAgent));
      // Fixed when the client is built: a client made for a sub-agent keeps sending "agent", so it
      // should not be shared with user-initiated calls.
      headers.append("x-initiator", agent_initiated ? "agent" : "user");
      auto client = build_chat(ChatBuilder(http::BearerAuth(""))
                                   .base_url(provider.base_url)
                                   .http_headers(std::move(headers)));
      if (!client) return tl::unexpected(std::move(client.error()));
      return client_kind::GithubCopilot{std::move(*client)};
    }
    // The base URL is passed twice: the builder uses it to form request URLs, and the HTTP client
    // uses it to rewrite them. The row's id tells that client whose session to load. The session
    // is looked up on each send, not here, so a missing login does not fail the build.
    case ProviderSdk::ChatGpt: {
      // The empty bearer header only holds the place: the HTTP client puts the session's token
      // there on every request.
      auto client = quorl::providers::openai::ResponsesClientBuilder(http::BearerAuth(""))
                        .base_url(provider.base_url)
                        .http_client(std::make_shared<const ChatGptHttpClient>(provider.id,
                                                                               provider.base_url))
                        .build();
      if (!client) return tl::unexpected(client.error().to_string());
      return client_kind::ChatGpt{std::move(*client)};
    }
    case ProviderSdk::Anthropic: {
      using quorl::providers::anthropic::AnthropicClientBuilder;
      using quorl::providers::anthropic::AnthropicKey;
      // This kind takes its base URL from a method of the row instead of the plain field used by
      // the other kinds.
      auto client = AnthropicClientBuilder(AnthropicKey(provider.api_key))
                        .base_url(provider.anthropic_base_url_string())
                        .build();
      if (!client) return tl::unexpected(client.error().to_string());
      return client_kind::Anthropic{std::move(*client)};
    }
    case ProviderSdk::Gemini: {
      // The key stays in the client's extension and goes out only in the request URL's query.
      auto client = quorl::providers::gemini::ClientBuilder(
                        quorl::providers::gemini::NoKeyHeader{},
                        quorl::providers::gemini::GeminiExtBuilder{provider.api_key})
                        .base_url(provider.base_url)
                        .build();
      if (!client) return tl::unexpected(client.error().to_string());
      return client_kind::Gemini{std::move(*client)};
    }
  }
  // Every kind returns above; a value outside the enumeration is refused, not guessed.
  return tl::unexpected(fmt::format("unknown client kind for provider type `{}`", provider.type));
}

}  // namespace korvane::settings::providers
