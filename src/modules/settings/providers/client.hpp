#pragma once

// The completion-client factory: turns a provider row into a ready provider client of the kind
// that serves it, with the row's base URL and key and the headers the kind needs. No network
// traffic happens here; a client with an empty key or base URL fails on its first request.
// Pure function of its arguments; any thread. Keys never appear in its error texts.

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

#include "modules/settings/providers/provider.hpp"
#include "modules/settings/providers/provider_sdk.hpp"
#include "providers/anthropic/client.hpp"
#include "providers/gemini/client.hpp"
#include "providers/openai/client.hpp"

namespace korvane::settings::providers {

namespace client_kind {
// Generate-content with the row's key in the query, over the platform client.
struct Gemini {
  quorl::providers::gemini::Client client;
};
// Chat completions with the row's key as bearer token, over the platform client.
struct OpenAi {
  quorl::providers::openai::CompletionsClient client;
};
// Chat completions over NoAuthHttpClient: no credentials leave the process.
struct OpenAiNoAuth {
  quorl::providers::openai::CompletionsClient client;
};
// Chat completions with the Copilot headers, over the platform client.
struct GithubCopilot {
  quorl::providers::openai::CompletionsClient client;
};
// The Responses API over ChatGptHttpClient, which signs each request with the provider's OAuth
// access token.
struct ChatGpt {
  quorl::providers::openai::ResponsesClient client;
};
// Anthropic Messages with the key as "x-api-key", over the platform client.
struct Anthropic {
  quorl::providers::anthropic::AnthropicClient client;
};
}  // namespace client_kind

// One value per client kind.
using ProviderCompletionClient =
    std::variant<client_kind::Anthropic, client_kind::Gemini, client_kind::OpenAi,
                 client_kind::OpenAiNoAuth, client_kind::GithubCopilot, client_kind::ChatGpt>;

// The kind that serves `provider`: local servers and keyless custom "openai" rows first, then
// resolve_sdk.
ProviderSdk completion_client_kind(const Provider& provider, std::string_view model);

// `agent_initiated`: true for sub-agents (Copilot's "x-initiator: agent").
tl::expected<ProviderCompletionClient, std::string> build_completion_client(
    const Provider& provider, std::string_view model, bool agent_initiated);

}  // namespace korvane::settings::providers
