#pragma once

// Provider rows and OAuth-session rows of the application database.
//
// Each operation runs on the connection it is given and takes no lock: the caller serialises a
// shared connection (DbState). A missing row is std::nullopt; an error message (the database's
// own text, unchanged) is returned only for a real failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "db/connection.hpp"
#include "modules/settings/providers/provider.hpp"

namespace korvane::projects {

// One row of `provider_oauth_sessions`. Tokens are secrets: never log them.
struct ProviderOauthSession {
  std::string provider_id;
  std::string refresh_token;
  std::string access_token;
  std::int64_t expires_at = 0;  // milliseconds since the Unix epoch
  std::optional<std::string> account_id;
};

// Maps a row whose columns are, in order: id, type, name, api_key, base_url, is_custom,
// created_at. Strict: a NULL or non-TEXT string column is an error.
tl::expected<settings::providers::Provider, db::Error> map_provider(const db::Row& row);

// The first built-in (is_custom = 0) provider whose type equals `provider_type` exactly.
tl::expected<std::optional<settings::providers::Provider>, std::string>
get_builtin_provider_by_type(db::Connection& conn, std::string_view provider_type);

tl::expected<std::optional<ProviderOauthSession>, std::string> get_provider_oauth_session(
    db::Connection& conn, std::string_view provider_id);

// Inserts the session, or replaces the token columns of the existing row and stamps updated_at.
tl::expected<void, std::string> upsert_provider_oauth_session(db::Connection& conn,
                                                              const ProviderOauthSession& session);

}  // namespace korvane::projects
