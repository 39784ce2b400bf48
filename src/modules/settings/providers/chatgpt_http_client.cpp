/*
 * Adapts streaming requests for the ChatGPT backend and forwards them through a wrapped HTTP
 * client. A send rewrites the JSON body first, then obtains a session, then builds headers and URL
 * from it, and a failure at any of these steps returns before anything is sent to the backend. The
 * session comes from the injected source when there is one, otherwise from the OAuth store. It
 * stays alive until the response is in, because its token is needed to clean error texts. The
 * body, header and URL steps are free functions that depend only on their arguments.
 */
#include "modules/settings/providers/chatgpt_http_client.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "http_client/curl_http_client.hpp"
#include "json/dump.hpp"
#include "json/json_utils.hpp"
#include "json/parse.hpp"
#include "modules/settings/providers/chatgpt_oauth.hpp"
#include "modules/settings/providers/provider_error.hpp"
#include "text/unicode.hpp"

namespace korvane::settings::providers {
namespace {

namespace http = quorl::http_client;
using quorl::json::Value;

// The checks run from the outside in: the role is looked up only in an object, and get_ref is
// reached only for a string, since it throws on any other type.
bool is_system_item(const Value& item) {
  if (!item.is_object()) return false;
  auto role = item.find("role");
  return role != item.end() && role->is_string() && role->get_ref<const std::string&>() == "system";
}

// Adds the text of the item's "content" to `texts` when it is not blank.
void collect_system_text(const Value& item, std::vector<std::string>& texts) {
  auto content = item.find("content");
  if (content == item.end()) return;
  auto text = extract_chatgpt_text(*content);
  // Trimming only decides whether the text is blank; the text is stored with its own whitespace
  // intact.
  if (text && !quorl::text::trim_unicode_whitespace(*text).empty())
    texts.push_back(std::move(*text));
}

// Puts a newline between texts but none at the end: "a" and "b" give "a\nb", and an empty list
// gives an empty string.
std::string join_lines(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += texts[i];
  }
  return out;
}

}  // namespace

ChatGptHttpClient::ChatGptHttpClient()
    : ChatGptHttpClient(std::string(), std::string(kChatGptCodexBaseUrl)) {}

// The parameter `http` does not hide the namespace alias in `http::CurlHttpClient`, because lookup
// of a name before `::` ignores variables.
ChatGptHttpClient::ChatGptHttpClient(std::string provider_id, std::string base_url,
                                     std::shared_ptr<const http::HttpClientExt> http,
                                     SessionSource sessions)
    : provider_id_(std::move(provider_id)),
      base_url_(std::move(base_url)),
      http_(http ? std::move(http) : std::make_shared<const http::CurlHttpClient>()),
      sessions_(std::move(sessions)) {}

namespace {

// The backend's error texts are relayed to the user; the token that authorised the call is not.
http::Error redact_token(http::Error error, const projects::ProviderOauthSession& session) {
  const std::vector<std::string> secrets = {session.access_token};
  // The two error kinds handled here carry message text, so each is rebuilt with only the message
  // changed; the status and retry_after survive for the caller. Other kinds pass through as they
  // are.
  if (const auto* status = error.get<http::Error::InvalidStatusCodeWithMessage>()) {
    return http::Error(http::Error::InvalidStatusCodeWithMessage{
        status->status, redact_secrets(status->message, secrets), status->retry_after});
  }
  if (const auto* instance = error.get<http::Error::Instance>()) {
    http::Error::Instance redacted = *instance;
    redacted.message = redact_secrets(instance->message, secrets);
    return http::Error(std::move(redacted));
  }
  return error;
}

}  // namespace

tl::expected<http::StreamingResponse, http::Error> ChatGptHttpClient::send_streaming(
    http::Request request, std::stop_token stop) const {
  // The body is adapted before the session is fetched, so a request with malformed JSON fails
  // without causing a token renewal.
  auto body = transform_chatgpt_request_body(request.body);
  if (!body) return tl::unexpected(std::move(body.error()));

  tl::expected<projects::ProviderOauthSession, std::string> session;
  // An injected source replaces the whole store path, including the check for a configured
  // database.
  if (sessions_) {
    session = sessions_(provider_id_, stop);
  } else {
    const ChatGptOauthConfig config = chatgpt_oauth_config();
    // A store this program never configures cannot appear on a later attempt.
    if (!config.db_path) {
      return tl::unexpected(lasting_provider_error(std::string(kOauthStoreNotConfigured)));
    }
    session = ensure_chatgpt_session(provider_id_, config, stop);
  }
  if (!session) return tl::unexpected(provider_error(std::move(session.error())));

  auto headers = apply_chatgpt_streaming_headers(std::move(request.headers), *session);
  if (!headers) return tl::unexpected(std::move(headers.error()));

  http::Request outgoing;
  outgoing.method = std::move(request.method);
  outgoing.url = rewrite_chatgpt_url(request.url, base_url_);
  outgoing.headers = std::move(*headers);
  outgoing.body = std::move(*body);
  auto response = http_->send_streaming(std::move(outgoing), std::move(stop));
  // The session is still needed here to find the token in the error text, so the header step must
  // receive it by reference and not consume it.
  if (!response) return tl::unexpected(redact_token(std::move(response.error()), *session));
  // The backend may leave the content type out; the event source insists on one.
  if (!response->headers.contains("content-type")) {
    response->headers.insert("content-type", "text/event-stream");
  }
  return response;
}

tl::expected<std::string, http::Error> transform_chatgpt_request_body(std::string_view body) {
  auto parsed = quorl::json::parse(body);
  if (!parsed) {
    return tl::unexpected(provider_error(
        fmt::format("invalid ChatGPT request body: {}", parsed.error().to_string())));
  }
  Value& object = *parsed;
  if (!object.is_object()) return std::string(body);

  quorl::json::remove_swap(object, "max_output_tokens");

  // Presence alone decides: even a null or empty "instructions" counts as set, and system items
  // then stay in "input".
  if (!object.contains("instructions")) {
    auto input = object.find("input");
    if (input == object.end()) return std::string(body);
    std::vector<std::string> texts;
    // Other items keep their relative order. A system item leaves the array even when its text is
    // blank or missing. For example, [system "A", user "hi", system "B"] leaves [user "hi"] and
    // yields instructions "A\nB". A plain string input matches neither branch and stays as it is.
    if (input->is_array()) {
      Value kept = Value::array();
      for (auto& item : *input) {
        if (is_system_item(item)) {
          collect_system_text(item, texts);
        } else {
          kept.push_back(std::move(item));
        }
      }
      *input = std::move(kept);
    } else if (is_system_item(*input)) {
      collect_system_text(*input, texts);
      *input = Value::array();
    }
    // With no usable system text the key is not added at all, rather than being set to an empty
    // string.
    if (!texts.empty()) object["instructions"] = join_lines(texts);
  }
  object["store"] = false;
  return quorl::json::dump(object);
}

// Follows nested "content" objects in a loop and recurses only for array elements. For
// {"content":[{"text":"a"},{"text":"b"}]} it steps into the array and returns "ab".
std::optional<std::string> extract_chatgpt_text(const Value& value) {
  const Value* current = &value;
  for (;;) {
    if (current->is_string()) return current->get<std::string>();
    if (current->is_object()) {
      auto text = current->find("text");
      // A "text" that is not a string does not end the search; "content" is tried next.
      if (text != current->end() && text->is_string()) return text->get<std::string>();
      auto content = current->find("content");
      if (content == current->end()) return std::nullopt;
      current = &*content;
      continue;
    }
    if (current->is_array()) {
      std::string joined;
      for (const auto& element : *current) {
        // Elements without text are skipped, and pieces are joined with no separator. An array
        // that yields nothing gives no value, whereas a bare empty string gives an empty one.
        if (auto text = extract_chatgpt_text(element)) joined += *text;
      }
      if (joined.empty()) return std::nullopt;
      return joined;
    }
    return std::nullopt;
  }
}

tl::expected<http::HeaderMap, http::Error> apply_chatgpt_headers(
    http::HeaderMap headers, const projects::ProviderOauthSession& session) {
  std::string bearer = "Bearer " + session.access_token;
  // The HTTP library's text for a bad value; the token itself never goes into the error.
  if (!http::is_valid_header_value(bearer) ||
      (session.account_id && !http::is_valid_header_value(*session.account_id))) {
    return tl::unexpected(
        http::Error(http::Error::InvalidHeaderValue{"failed to parse header value"}));
  }
  headers.remove("authorization");
  headers.insert("authorization", std::move(bearer));
  headers.insert("user-agent", std::string(kKorvaneUserAgent));
  if (session.account_id) headers.insert("chatgpt-account-id", *session.account_id);
  return headers;
}

tl::expected<http::HeaderMap, http::Error> apply_chatgpt_streaming_headers(
    http::HeaderMap headers, const projects::ProviderOauthSession& session) {
  auto applied = apply_chatgpt_headers(std::move(headers), session);
  if (!applied) return applied;
  applied->insert("accept", "text/event-stream");
  // "identity" asks the backend not to compress, so the event stream arrives as plain text.
  applied->insert("accept-encoding", "identity");
  return applied;
}

std::string rewrite_chatgpt_url(std::string_view url, std::string_view base_url) {
  // The match is a plain substring search over the whole URL. On a match only the base survives: a
  // path and query such as "/v1/responses?x=1" with base "host/codex//" become
  // "host/codex/responses".
  if (url.find("/chat/completions") == std::string_view::npos &&
      url.find("/responses") == std::string_view::npos) {
    return std::string(url);
  }
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return fmt::format("{}/responses", base_url);
}

}  // namespace korvane::settings::providers
