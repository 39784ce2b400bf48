/*
 * Looks up provider rows and loads or saves the OAuth session kept for a provider. Each query
 * passes its row to a mapping function that reads columns by position through a small error
 * collector, and database errors leave as message text. The column lists and the mappers must
 * therefore change together.
 */
#include "modules/projects/session.hpp"

#include <fmt/format.h>

namespace korvane::projects {
namespace {

using settings::providers::Provider;

// map_provider reads this order. The list is pasted into the SQL text, which is fine only because
// it is a constant; caller values go in as bound parameters.
constexpr const char* kProviderColumns = "id, type, name, api_key, base_url, is_custom, created_at";

constexpr const char* kSelectOauthSession =
    "SELECT provider_id, refresh_token, access_token, expires_at, account_id\n"
    "             FROM provider_oauth_sessions\n"
    "             WHERE provider_id = ?1";

// The conflict clause needs a unique key on provider_id. `excluded` is the row that was about to
// be inserted, so every token column is overwritten: saving a session without an account_id clears
// a stored one. updated_at is named only in the update branch.
constexpr const char* kUpsertOauthSession =
    "INSERT INTO provider_oauth_sessions (\n"
    "            provider_id,\n"
    "            refresh_token,\n"
    "            access_token,\n"
    "            expires_at,\n"
    "            account_id\n"
    "        ) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "        ON CONFLICT(provider_id) DO UPDATE SET\n"
    "            refresh_token = excluded.refresh_token,\n"
    "            access_token = excluded.access_token,\n"
    "            expires_at = excluded.expires_at,\n"
    "            account_id = excluded.account_id,\n"
    "            updated_at = datetime('now')";

// Collects column reads in turn and keeps the first error.
struct ColumnReader {
  std::optional<db::Error> error;

  // The argument is evaluated before the call, so later columns are still read after a failure and
  // only their results are dropped. If columns 2 and 5 both fail, the error of column 2 is the one
  // reported.
  template <class T>
  void operator()(tl::expected<T, db::Error> value, T& out) {
    if (error) return;
    if (value) {
      out = std::move(*value);
    } else {
      error = std::move(value.error());
    }
  }
};

// Only account_id may be NULL; a NULL in another column fails the whole row, and the partly filled
// record is discarded.
tl::expected<ProviderOauthSession, db::Error> map_oauth_session(const db::Row& row) {
  ProviderOauthSession s;
  ColumnReader read;
  read(row.text(0), s.provider_id);
  read(row.text(1), s.refresh_token);
  read(row.text(2), s.access_token);
  read(row.int64(3), s.expires_at);
  read(row.optional_text(4), s.account_id);
  if (read.error) return tl::unexpected(std::move(*read.error));
  return s;
}

}  // namespace

tl::expected<Provider, db::Error> map_provider(const db::Row& row) {
  Provider p;
  ColumnReader read;
  read(row.text(0), p.id);
  read(row.text(1), p.type);
  read(row.text(2), p.name);
  read(row.text(3), p.api_key);
  read(row.text(4), p.base_url);
  read(row.boolean(5), p.is_custom);
  read(row.text(6), p.created_at);
  if (read.error) return tl::unexpected(std::move(*read.error));
  return p;
}

// Custom providers of the same type are filtered out, and without an ORDER BY the choice among
// several built-in matches is left to SQLite.
tl::expected<std::optional<Provider>, std::string> get_builtin_provider_by_type(
    db::Connection& conn, std::string_view provider_type) {
  const std::string sql = fmt::format(
      "SELECT {} FROM providers WHERE type = ?1 AND is_custom = 0 LIMIT 1", kProviderColumns);
  auto stmt = conn.prepare(sql);
  if (!stmt) return tl::unexpected(stmt.error().to_string());
  auto row = stmt->query_row(map_provider, provider_type);
  if (!row) return tl::unexpected(row.error().to_string());
  return std::move(*row);
}

tl::expected<std::optional<ProviderOauthSession>, std::string> get_provider_oauth_session(
    db::Connection& conn, std::string_view provider_id) {
  auto stmt = conn.prepare(kSelectOauthSession);
  if (!stmt) return tl::unexpected(stmt.error().to_string());
  auto row = stmt->query_row(map_oauth_session, provider_id);
  // Only a failed query ends here; an absent session is a success holding nullopt.
  if (!row) return tl::unexpected(row.error().to_string());
  return std::move(*row);
}

// One statement covers both insert and replace, so the two tokens and their expiry change together
// and no prior lookup is needed.
tl::expected<void, std::string> upsert_provider_oauth_session(db::Connection& conn,
                                                              const ProviderOauthSession& session) {
  auto done = conn.execute(kUpsertOauthSession, session.provider_id, session.refresh_token,
                           session.access_token, session.expires_at, session.account_id);
  if (!done) return tl::unexpected(done.error().to_string());
  return {};
}

}  // namespace korvane::projects
