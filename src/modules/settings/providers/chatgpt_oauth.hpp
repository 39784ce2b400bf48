#pragma once

// The ChatGPT provider's OAuth session: before every ChatGPT request, `ensure_chatgpt_session`
// gives a session whose access token is valid for at least another 30 seconds, renewing the
// token pair with the refresh-token grant when needed and storing the renewed pair.
//
// The store is the database file whose location is set once per process with
// `set_chatgpt_oauth_store`. Until then every call fails with "ChatGPT OAuth store is not
// configured" (korvane-swe never sets it). Tokens never appear in error texts or logs.
//
// Threads: any. One process-wide lock serialises every call, network exchange included, so a
// refresh token is never spent twice; the shared application connection is not used.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "db/connection.hpp"
#include "http_client/http_client_ext.hpp"
#include "modules/projects/session.hpp"

namespace korvane::settings::providers {

inline constexpr std::string_view kChatGptOauthIssuer = "https://auth.openai.com";
inline constexpr std::string_view kChatGptOauthClientId = "app_EMoamEEZ73f0CkXaXp7hrann";
// Every session's error until the store's location is set.
inline constexpr std::string_view kOauthStoreNotConfigured =
    "ChatGPT OAuth store is not configured";
// The key of the namespaced authentication claim in OpenAI's tokens.
inline constexpr std::string_view kOpenAiAuthClaim = "https://api.openai.com/auth";

// A successful answer of the token endpoint (other keys are ignored).
struct TokenResponse {
  std::optional<std::string> id_token;
  std::string access_token;
  std::string refresh_token;
  std::optional<std::int64_t> expires_in;  // seconds
};

struct OrganizationClaim {
  std::string id;
};

struct OpenAiAuthClaim {
  std::optional<std::string> chatgpt_account_id;
};

// The claims of a token's payload that name the ChatGPT account.
struct IdTokenClaims {
  std::optional<std::string> chatgpt_account_id;
  std::optional<std::vector<OrganizationClaim>> organizations;
  std::optional<OpenAiAuthClaim> openai_auth;  // under kOpenAiAuthClaim
};

// Where the session lives and how it is renewed. The defaults are the production values; tests
// point the endpoint at a loopback server and give a clock.
struct ChatGptOauthConfig {
  std::optional<std::filesystem::path> db_path;
  std::string token_endpoint = std::string(kChatGptOauthIssuer) + "/oauth/token";
  std::string client_id = std::string(kChatGptOauthClientId);
  // Sends the token request; a new platform client when empty.
  std::shared_ptr<const quorl::http_client::HttpClientExt> http;
  // Wall-clock milliseconds since the Unix epoch; the system clock when empty.
  std::function<std::int64_t()> now_ms;
};

// Sets the process-wide store location once; false (and no change) when it was already set.
bool set_chatgpt_oauth_store(std::filesystem::path db_path);
// The process-wide configuration: the store location if set, production defaults otherwise.
ChatGptOauthConfig chatgpt_oauth_config();

tl::expected<projects::ProviderOauthSession, std::string> ensure_chatgpt_session(
    std::string_view provider_id, std::stop_token stop = {});
tl::expected<projects::ProviderOauthSession, std::string> ensure_chatgpt_session(
    std::string_view provider_id, const ChatGptOauthConfig& config, std::stop_token stop = {});

// Opens the store with the application's flags and switches foreign keys on.
tl::expected<db::Connection, std::string> open_conn(const ChatGptOauthConfig& config);

// One refresh-token exchange with the token endpoint.
tl::expected<TokenResponse, std::string> refresh_tokens(std::string_view refresh_token,
                                                        const ChatGptOauthConfig& config,
                                                        std::stop_token stop = {});

// The payload claims of a JWT (signature not verified); nothing when it does not decode.
std::optional<IdTokenClaims> parse_jwt_claims(std::string_view token);
// Top-level account id, else the namespaced claim's, else the first organization's id.
std::optional<std::string> extract_account_id_from_claims(const IdTokenClaims& claims);

}  // namespace korvane::settings::providers
