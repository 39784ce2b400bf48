#include "benchmark/load_provider.hpp"

#include <gtest/gtest.h>

#include "cli_fixture.hpp"

namespace korvane::benchmark::testing {
namespace {

TEST(LoadProvider, TakesTheBuiltInRowOfTheType) {
  TempDir dir;
  const auto db = dir.path() / "k.db";
  make_database(db, {{"custom", "moonshotai", "Mine", "k0", "http://custom", true},
                     {"builtin", "moonshotai", "Moonshot", "k1", "http://builtin", false},
                     {"other", "anthropic", "Claude", "k2", "http://other", false}});
  auto provider = load_provider(db, "moonshotai");
  ASSERT_TRUE(provider.has_value()) << provider.error();
  EXPECT_EQ(provider->id, "builtin");
  EXPECT_EQ(provider->name, "Moonshot");
  EXPECT_EQ(provider->base_url, "http://builtin");
  EXPECT_FALSE(provider->is_custom);
}

TEST(LoadProvider, FailuresGiveTheirMessages) {
  TempDir dir;
  const auto db = dir.path() / "k.db";
  make_database(db, {{"custom", "moonshotai", "Mine", "k0", "http://custom", true}});

  EXPECT_EQ(load_provider(db, "moonshotai").error(),
            "provider type `moonshotai` not found in " + db.string());
  EXPECT_EQ(load_provider(db, "").error(), "provider type `` not found in " + db.string());

  const auto fresh = dir.path() / "fresh.db";
  write_file(fresh, "");
  auto no_table = load_provider(fresh, "moonshotai");
  ASSERT_FALSE(no_table.has_value());
  EXPECT_EQ(no_table.error(), "the database " + fresh.string() +
                                  " has no providers table; create it with: sqlite3 " +
                                  fresh.string() + " < tests/fixtures/schema.sql");

  // A missing file is reported with its path and not created.
  const auto missing = dir.path() / "missing.db";
  EXPECT_EQ(load_provider(missing, "moonshotai").error(),
            "open DB failed: database file not found: " + missing.string() +
                " (KORVANE_DB_PATH names the application database; a new one is made with: "
                "sqlite3 " +
                missing.string() + " < tests/fixtures/schema.sql)");
  EXPECT_FALSE(fs::exists(missing));

  auto no_dir = load_provider(dir.path() / "missing" / "k.db", "moonshotai");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().starts_with("open DB failed: ")) << no_dir.error();
}

}  // namespace
}  // namespace korvane::benchmark::testing
