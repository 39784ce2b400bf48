#pragma once

// The HTTP client under the ChatGPT provider's Responses client. Each send adapts the JSON body
// to what the ChatGPT backend accepts, signs the request with the provider's OAuth access token
// (renewed when due), adds the backend's headers and sends to "{base_url}/responses".
//
// Sends may run on several threads at once; the client holds no mutable state.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "http_client/header_map.hpp"
#include "http_client/http_client_ext.hpp"
#include "json/value.hpp"
#include "modules/projects/session.hpp"

namespace korvane::settings::providers {

inline constexpr std::string_view kChatGptCodexBaseUrl = "https://chatgpt.com/backend-api/codex";
inline constexpr std::string_view kKorvaneUserAgent = "KorvaneOS/0.6.0";

class ChatGptHttpClient final : public quorl::http_client::HttpClientExt {
 public:
  // Gives the provider's current session, or an error text.
  using SessionSource = std::function<tl::expected<projects::ProviderOauthSession, std::string>(
      std::string_view provider_id, std::stop_token stop)>;

  // No provider, the Codex base URL and a new platform client.
  ChatGptHttpClient();
  // `http` null: a new platform client. `sessions` empty: ensure_chatgpt_session with the
  // process-wide OAuth configuration.
  ChatGptHttpClient(std::string provider_id, std::string base_url,
                    std::shared_ptr<const quorl::http_client::HttpClientExt> http = nullptr,
                    SessionSource sessions = {});

  const std::string& provider_id() const { return provider_id_; }
  const std::string& base_url() const { return base_url_; }

  tl::expected<quorl::http_client::StreamingResponse, quorl::http_client::Error> send_streaming(
      quorl::http_client::Request request, std::stop_token stop) const override;

 private:
  std::string provider_id_;
  std::string base_url_;
  std::shared_ptr<const quorl::http_client::HttpClientExt> http_;
  SessionSource sessions_;
};

// Drops "max_output_tokens", moves system input items into "instructions" (unless it is
// already set) and sets "store" to false. A body that is not an object, or an object with
// neither "instructions" nor "input", comes back unchanged.
tl::expected<std::string, quorl::http_client::Error> transform_chatgpt_request_body(
    std::string_view body);

// The text of a content value: a string, an object's "text" (else its "content", followed to
// any depth), or the concatenated texts of an array's elements.
std::optional<std::string> extract_chatgpt_text(const quorl::json::Value& value);

// Replaces the authorization with the session's bearer token and sets the backend's
// User-Agent and account header. Fails with `InvalidHeaderValue` for a control byte.
tl::expected<quorl::http_client::HeaderMap, quorl::http_client::Error> apply_chatgpt_headers(
    quorl::http_client::HeaderMap headers, const projects::ProviderOauthSession& session);
// apply_chatgpt_headers, then "Accept: text/event-stream" and "Accept-Encoding: identity".
tl::expected<quorl::http_client::HeaderMap, quorl::http_client::Error>
apply_chatgpt_streaming_headers(quorl::http_client::HeaderMap headers,
                                const projects::ProviderOauthSession& session);

// "{base_url without trailing slashes}/responses" for chat-completions and Responses URLs;
// any other URL unchanged.
std::string rewrite_chatgpt_url(std::string_view url, std::string_view base_url);

}  // namespace korvane::settings::providers
