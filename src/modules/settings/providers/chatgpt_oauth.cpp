/*
 * Keeps a provider's ChatGPT session usable by reading it from the database and, when it is close
 * to expiry, exchanging its refresh token for a new pair. The answer is parsed as JSON, its
 * lifetime becomes an absolute expiry, and the account id is read from the payload of the returned
 * tokens. The renewed session is saved before it is returned. Two separate locks are involved: one
 * guards the configured store path for a brief copy, the other is held for the whole read,
 * exchange and save.
 */
#include "modules/settings/providers/chatgpt_oauth.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <mutex>

#include "http_client/curl_http_client.hpp"
#include "http_client/encoding.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "text/percent.hpp"

namespace korvane::settings::providers {

// The unnamed pointer parameter is never read; its type alone selects the overload that maps JSON
// keys to members. A new member needs an entry here to be mapped.
constexpr auto json_fields(const TokenResponse*) {
  namespace json = quorl::json;
  return json::record("TokenResponse", json::field("id_token", &TokenResponse::id_token),
                      json::field("access_token", &TokenResponse::access_token),
                      json::field("refresh_token", &TokenResponse::refresh_token),
                      json::field("expires_in", &TokenResponse::expires_in));
}

constexpr auto json_fields(const OrganizationClaim*) {
  namespace json = quorl::json;
  return json::record("OrganizationClaim", json::field("id", &OrganizationClaim::id));
}

constexpr auto json_fields(const OpenAiAuthClaim*) {
  namespace json = quorl::json;
  return json::record("OpenAiAuthClaim",
                      json::field("chatgpt_account_id", &OpenAiAuthClaim::chatgpt_account_id));
}

constexpr auto json_fields(const IdTokenClaims*) {
  namespace json = quorl::json;
  // The third key is a URL-shaped claim name, so it comes from a constant instead of matching the
  // member's name.
  return json::record("IdTokenClaims",
                      json::field("chatgpt_account_id", &IdTokenClaims::chatgpt_account_id),
                      json::field("organizations", &IdTokenClaims::organizations),
                      json::field(kOpenAiAuthClaim, &IdTokenClaims::openai_auth));
}

namespace {

using projects::ProviderOauthSession;
namespace http = quorl::http_client;

// Both durations are in milliseconds: 30 seconds of margin before expiry, and one hour as the
// lifetime when the answer gives no expires_in.
constexpr std::int64_t kRenewWithinMs = 30'000;
constexpr std::int64_t kDefaultLifetimeMs = 3'600'000;

// A function-local static is created on first use, and the language makes that initialisation
// thread-safe.
std::mutex& refresh_lock() {
  static std::mutex lock;
  return lock;
}

// `path` is read and written only while `mutex` is held.
struct Store {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};

Store& store() {
  static Store s;
  return s;
}

std::int64_t system_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 would give a negative count, which is clamped to 0.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Stops at the limits of the type instead of wrapping. A sum can overflow only when both operands
// have the same sign, so the sign of `b` alone tells which limit was passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t product;
  if (__builtin_mul_overflow(a, b, &product)) {
    // Operands of different signs overflow downwards, equal signs upwards. A lifetime of 10^16
    // seconds times 1000 exceeds the 64-bit range and becomes the maximum, not a negative number.
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  }
  return product;
}

}  // namespace

bool set_chatgpt_oauth_store(std::filesystem::path db_path) {
  std::lock_guard lock(store().mutex);
  // The first location wins: a second call returns false even when it passes the same path.
  if (store().path) return false;
  store().path = std::move(db_path);
  return true;
}

ChatGptOauthConfig chatgpt_oauth_config() {
  ChatGptOauthConfig config;
  // The path is copied under the lock, so callers can use the returned configuration without
  // holding it.
  std::lock_guard lock(store().mutex);
  config.db_path = store().path;
  return config;
}

tl::expected<db::Connection, std::string> open_conn(const ChatGptOauthConfig& config) {
  if (!config.db_path) return tl::unexpected(std::string(kOauthStoreNotConfigured));
  auto conn = db::Connection::open(*config.db_path);
  if (!conn) return tl::unexpected(conn.error().to_string());
  // SQLite keeps this setting per connection, so it has to be switched on each time one is opened.
  if (auto fk = conn->execute_batch("PRAGMA foreign_keys = ON;"); !fk) {
    return tl::unexpected(fk.error().to_string());
  }
  return std::move(*conn);
}

tl::expected<TokenResponse, std::string> refresh_tokens(std::string_view refresh_token,
                                                        const ChatGptOauthConfig& config,
                                                        std::stop_token stop) {
  http::Request request;
  request.method = "POST";
  request.url = config.token_endpoint;
  request.headers.insert("content-type", "application/x-www-form-urlencoded");
  // Values are percent-encoded because a raw `&` or `=` inside a token would be read as a field
  // boundary: "a&b" goes out as "a%26b".
  request.body = fmt::format(
      "grant_type={}&refresh_token={}&client_id={}", quorl::text::percent_encode("refresh_token"),
      quorl::text::percent_encode(refresh_token), quorl::text::percent_encode(config.client_id));
  std::shared_ptr<const http::HttpClientExt> client =
      config.http ? config.http : std::make_shared<const http::CurlHttpClient>();
  // `stop` is passed on without being moved, as the loop that reads the body needs it too.
  auto response = client->send_streaming(std::move(request), stop);
  if (!response) {
    const http::Error& error = response.error();
    if (const auto* status = error.get<http::Error::InvalidStatusCodeWithMessage>()) {
      return tl::unexpected(fmt::format("Token refresh failed: HTTP {}: {}",
                                        status->status.to_string(), status->message));
    }
    // The platform client's own text; the caller adds the transport prefix once.
    if (const auto* instance = error.get<http::Error::Instance>()) {
      return tl::unexpected(instance->message);
    }
    return tl::unexpected(error.to_string());
  }
  std::string body;
  // The outer value is empty at the end of the stream, while the inner one holds either a piece or
  // a read error. Pieces are collected first because the JSON text may be split anywhere between
  // them.
  while (auto piece = response->body->next(stop)) {
    if (!*piece) {
      return tl::unexpected("error decoding response body: " + piece->error().to_string());
    }
    body += **piece;
  }
  auto parsed = quorl::json::from_str<TokenResponse>(body);
  if (!parsed) return tl::unexpected("error decoding response body: " + parsed.error().to_string());
  return std::move(*parsed);
}

// Takes the part between the first two dots: "aa.bb.cc" is cut to "bb.cc" and then to "bb". A
// token with a single dot is accepted, with everything after it as the payload. Tokens in another
// format give no claims rather than an error, so the caller can try elsewhere.
std::optional<IdTokenClaims> parse_jwt_claims(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  if (const auto second = payload.find('.'); second != std::string_view::npos) {
    payload = payload.substr(0, second);
  }
  auto bytes = http::decode_base64url(payload);
  if (!bytes) return std::nullopt;
  auto claims = quorl::json::from_str<IdTokenClaims>(*bytes);
  if (!claims) return std::nullopt;
  return std::move(*claims);
}

std::optional<std::string> extract_account_id_from_claims(const IdTokenClaims& claims) {
  if (claims.chatgpt_account_id) return claims.chatgpt_account_id;
  if (claims.openai_auth && claims.openai_auth->chatgpt_account_id) {
    return claims.openai_auth->chatgpt_account_id;
  }
  // The list may be present but empty, and front() on an empty vector is undefined, so both
  // conditions are tested.
  if (claims.organizations && !claims.organizations->empty()) {
    return claims.organizations->front().id;
  }
  return std::nullopt;
}

tl::expected<ProviderOauthSession, std::string> ensure_chatgpt_session(std::string_view provider_id,
                                                                       std::stop_token stop) {
  // Works on a copy of the process-wide configuration taken at the start of the call.
  return ensure_chatgpt_session(provider_id, chatgpt_oauth_config(), std::move(stop));
}

tl::expected<ProviderOauthSession, std::string> ensure_chatgpt_session(
    std::string_view provider_id, const ChatGptOauthConfig& config, std::stop_token stop) {
  // Taken before the row is read. A thread that waited here then reads the pair its predecessor
  // saved and normally returns it without an exchange of its own; reading first would let it reuse
  // the old refresh token.
  std::lock_guard refresh(refresh_lock());
  const auto now_ms = [&config] { return config.now_ms ? config.now_ms() : system_now_ms(); };

  auto conn = open_conn(config);
  if (!conn) return tl::unexpected(std::move(conn.error()));
  auto stored = projects::get_provider_oauth_session(*conn, provider_id);
  if (!stored) return tl::unexpected(std::move(stored.error()));
  if (!*stored) return tl::unexpected(std::string("ChatGPT OAuth session not found"));
  ProviderOauthSession session = std::move(**stored);

  // The comparison is strict. With the clock at 1,000,000 the limit is 1,030,000: an expiry of
  // 1,030,000 is renewed, one of 1,030,001 is returned as it is.
  if (session.expires_at > saturating_add(now_ms(), kRenewWithinMs)) return session;

  auto tokens = refresh_tokens(session.refresh_token, config, stop);
  // A failed exchange returns here, before any write, so the stored row stays as it was.
  if (!tokens) return tl::unexpected(std::move(tokens.error()));

  ProviderOauthSession renewed;
  renewed.provider_id = session.provider_id;
  renewed.refresh_token = std::move(tokens->refresh_token);
  renewed.access_token = std::move(tokens->access_token);
  const std::int64_t lifetime_ms =
      tokens->expires_in ? saturating_mul(*tokens->expires_in, 1000) : kDefaultLifetimeMs;
  // The clock is read again after the exchange, so the lifetime counts from the answer's arrival.
  // An expires_in of 3600 adds 3,600,000 ms.
  renewed.expires_at = saturating_add(now_ms(), lifetime_ms);
  std::optional<std::string> account;
  if (tokens->id_token) {
    if (auto claims = parse_jwt_claims(*tokens->id_token)) {
      account = extract_account_id_from_claims(*claims);
    }
  }
  // The access token is tried when the id token is absent, does not decode or names no account. If
  // it names none either, the previously stored account id is kept.
  if (!account) {
    if (auto claims = parse_jwt_claims(renewed.access_token)) {
      account = extract_account_id_from_claims(*claims);
    }
  }
  renewed.account_id = account ? std::move(account) : std::move(session.account_id);

  // The renewed session is handed out only once it is stored; a failed save is returned as an
  // error.
  if (auto saved = projects::upsert_provider_oauth_session(*conn, renewed); !saved) {
    return tl::unexpected(std::move(saved.error()));
  }
  return renewed;
}

}  // namespace korvane::settings::providers
