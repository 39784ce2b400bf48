/*
 * Checks the provider lookup and the OAuth session rows against a test database, down to the exact
 * error texts that callers receive. Rows are planted first, then read back through the functions
 * under test. A provider row has to exist before its session row, because a foreign key ties the
 * two. Where a state cannot be reached through the typed functions, such as text in a number
 * column, raw SQL on the same connection creates it.
 */
#include "modules/projects/session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "test_database.hpp"

namespace korvane::projects {
namespace {

using settings::providers::Provider;

// database_ is declared before conn_ because members are built in that order and destroyed in
// reverse: the connection opens on an existing database and closes before it goes away.
class SessionRowsTest : public ::testing::Test {
 protected:
  korvane::testing::TestDatabase database_;
  db::Connection conn_ = database_.connect();

  // is_custom is an int, not a bool, so that a test can store 2. Passing std::nullopt as api_key
  // gives a NULL key. A failed ASSERT_TRUE returns only from this helper, so the calling test
  // carries on.
  void add_provider(const char* id, const char* type, int is_custom, const char* name = "N",
                    std::optional<std::string> api_key = "key") {
    auto done = conn_.execute(
        "INSERT INTO providers (id, type, name, api_key, base_url, is_custom) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        id, type, name, api_key, "https://api.example/v1", is_custom);
    ASSERT_TRUE(done) << done.error().to_string();
  }
};

TEST_F(SessionRowsTest, BuiltinLookupSkipsCustomRowsAndComparesExactly) {
  add_provider("custom-moon", "moonshotai", 1);
  add_provider("moon-1", "moonshotai", 0, "Moonshot");
  add_provider("moon-2", "moonshotai", 0, "Moonshot again");
  add_provider("only-custom", "openai", 1);
  // The lookup must not find this row: a flag of 2 is not built in, just as a flag of 1 is not.
  add_provider("odd-flag", "ollama", 2);

  struct Case {
    const char* type;
    bool found;
  };
  const Case cases[] = {
      {"moonshotai", true},  {"openai", false},      {"ollama", false},
      {"Moonshotai", false}, {"moonshotai ", false}, {"", false},
  };
  for (const auto& c : cases) {
    // No match is a success holding an empty optional. Only a database failure fills the error
    // side, so the two are checked apart.
    auto got = get_builtin_provider_by_type(conn_, c.type);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->has_value(), c.found) << c.type;
  }

  // Two built-in rows share this type and either may be returned, so callers must not rely on
  // which one they get.
  const Provider p = get_builtin_provider_by_type(conn_, "moonshotai").value().value();
  EXPECT_TRUE(p.id == "moon-1" || p.id == "moon-2");
  EXPECT_EQ(p.type, "moonshotai");
  EXPECT_EQ(p.api_key, "key");
  EXPECT_EQ(p.base_url, "https://api.example/v1");
  EXPECT_FALSE(p.is_custom);
  EXPECT_EQ(p.created_at.size(), 19u);  // datetime('now'): "YYYY-MM-DD HH:MM:SS"
}

TEST_F(SessionRowsTest, MapProviderReadsFlagsAndRefusesWrongStorageClasses) {
  add_provider("two", "openai", 2);
  // The column order matters, since map_provider reports failures by position: api_key is index 3
  // and is_custom is index 5.
  auto stmt = conn_.prepare(
      "SELECT id, type, name, api_key, base_url, is_custom, created_at FROM providers");
  ASSERT_TRUE(stmt);
  EXPECT_TRUE(stmt->query_row(map_provider)->value().is_custom);  // any non-zero is custom

  add_provider("nullkey", "deepseek", 0, "D", std::nullopt);
  // A NULL key is an error, not an empty string, and it surfaces through the lookup as plain text.
  auto null_key = get_builtin_provider_by_type(conn_, "deepseek");
  ASSERT_FALSE(null_key);
  EXPECT_EQ(null_key.error(), "Invalid column type Null at index: 3, name: api_key");

  // The literal 'yes' stands in the is_custom position. It has no alias, so the error names the
  // column by its expression, quotes included.
  auto text_flag = conn_.prepare(
      "SELECT id, type, name, 'k', base_url, 'yes', created_at FROM providers WHERE id = ?1");
  auto flag = text_flag->query_row(map_provider, "two");
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error().to_string(), "Invalid column type Text at index: 5, name: 'yes'");
}

TEST_F(SessionRowsTest, MissingTableIsTheDatabaseError) {
  const auto dir = korvane::testing::make_temp_dir("korvane-empty");
  {
    // The inner scope closes this connection before the directory holding its file is removed.
    auto empty = db::Connection::open(dir / "empty.db");
    ASSERT_TRUE(empty);
    auto got = get_builtin_provider_by_type(*empty, "moonshotai");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "no such table: providers");
    auto session = get_provider_oauth_session(*empty, "p");
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "no such table: provider_oauth_sessions");
  }
  std::filesystem::remove_all(dir);
}

TEST_F(SessionRowsTest, OauthSessionUpsertAndRead) {
  add_provider("gpt", "chatgpt", 0);
  EXPECT_EQ(get_provider_oauth_session(conn_, "gpt").value(), std::nullopt);

  ProviderOauthSession first{"gpt", "r1", "a1", 1000, std::nullopt};
  ASSERT_TRUE(upsert_provider_oauth_session(conn_, first));
  auto stored = get_provider_oauth_session(conn_, "gpt").value().value();
  EXPECT_EQ(stored.refresh_token, "r1");
  EXPECT_EQ(stored.access_token, "a1");
  EXPECT_EQ(stored.expires_at, 1000);
  EXPECT_EQ(stored.account_id, std::nullopt);
  // Asks SQL directly, because reading back std::nullopt alone would not prove that the column
  // holds NULL.
  auto is_null = conn_.prepare(
      "SELECT account_id IS NULL FROM provider_oauth_sessions WHERE provider_id = ?1");
  EXPECT_TRUE(is_null->query_row([](const db::Row& r) { return r.boolean(0); }, "gpt")->value());

  // Back-dates the row. The stamp has one-second resolution, so an update in the same second as
  // the insert could otherwise look unchanged.
  ASSERT_TRUE(
      conn_.execute("UPDATE provider_oauth_sessions SET updated_at = '2000-01-01 00:00:00'"));
  // This expiry does not fit in 32 bits, so a narrowing anywhere on the way would show.
  ProviderOauthSession second{"gpt", "r2", "a2", 1700000000123, "acct"};
  ASSERT_TRUE(upsert_provider_oauth_session(conn_, second));
  stored = get_provider_oauth_session(conn_, "gpt").value().value();
  EXPECT_EQ(stored.refresh_token, "r2");
  EXPECT_EQ(stored.access_token, "a2");
  EXPECT_EQ(stored.expires_at, 1700000000123);
  EXPECT_EQ(stored.account_id, "acct");

  // A count of 1 proves the second upsert replaced the row. The dates compare correctly as text
  // because their fixed-width form sorts in time order.
  auto summary = conn_.prepare(
      "SELECT count(*), max(updated_at) > '2000-01-01 00:00:00' FROM provider_oauth_sessions");
  auto counts =
      summary->query_row([](const db::Row& r) -> tl::expected<std::pair<int64_t, bool>, db::Error> {
        auto n = r.int64(0);
        auto fresh = r.boolean(1);
        if (!n) return tl::unexpected(n.error());
        if (!fresh) return tl::unexpected(fresh.error());
        return std::make_pair(*n, *fresh);
      });
  EXPECT_EQ(counts->value().first, 1);
  EXPECT_TRUE(counts->value().second);  // updated_at stamped by the update
}

TEST_F(SessionRowsTest, OauthSessionFailuresAreDatabaseTexts) {
  // The session row must belong to a provider row.
  auto orphan = upsert_provider_oauth_session(conn_, {"nobody", "r", "a", 1, std::nullopt});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");

  add_provider("gpt", "chatgpt", 0);
  // The session struct cannot carry text as an expiry, so raw SQL plants it. The write succeeds
  // and the fault appears only when the row is read.
  ASSERT_TRUE(conn_.execute(
      "INSERT INTO provider_oauth_sessions (provider_id, refresh_token, access_token, expires_at)"
      " VALUES (?1, ?2, ?3, ?4)",
      "gpt", "r", "a", "soon"));
  auto bad = get_provider_oauth_session(conn_, "gpt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid column type Text at index: 3, name: expires_at");
}

}  // namespace
}  // namespace korvane::projects
