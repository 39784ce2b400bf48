/*
 * Checks which row load_provider picks for a provider type and the exact message it gives when it
 * cannot. Each test prepares a file in a temporary directory, with make_database or by hand,
 * sometimes spoils it, and passes the path to load_provider, which opens the database itself.
 * Messages are compared whole nearly everywhere, so a change of wording has to be made here as
 * well. The tables of cases reuse one path and remove the old file before each round.
 */
#include "benchmark/load_provider.hpp"

#include <gtest/gtest.h>

#include "cli_fixture.hpp"

namespace korvane::benchmark::testing {
namespace {

TEST(LoadProvider, TakesTheBuiltInRowOfTheType) {
  TempDir dir;
  const auto db = dir.path() / "k.db";
  // The custom row has the same type and comes first, so a lookup by type alone could return it;
  // the last value of a row is the custom flag.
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

  // The single row has the right type but is custom, so the type counts as not found.
  EXPECT_EQ(load_provider(db, "moonshotai").error(),
            "provider type `moonshotai` not found in " + db.string());
  // An empty type is looked up like any other and shows as an empty pair of backticks.
  EXPECT_EQ(load_provider(db, "").error(), "provider type `` not found in " + db.string());

  const auto fresh = dir.path() / "fresh.db";
  // SQLite takes a file of zero bytes as a valid empty database, so opening succeeds and the
  // failure comes from the absent table.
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

  // The parent directory is missing too; only the start of the message is fixed here.
  auto no_dir = load_provider(dir.path() / "missing" / "k.db", "moonshotai");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().starts_with("open DB failed: ")) << no_dir.error();
}

// No type has an address of its own: a row without one is named before any request, whatever
// its type, also when the schema's default ('') filled it in.
TEST(LoadProvider, ARowWithoutAnAddressIsNamed) {
  TempDir dir;
  const auto db = dir.path() / "k.db";
  const std::vector<std::string> types = {"openai", "moonshotai", "anthropic", "gemini", "chatgpt"};
  // An address of blanks counts as none, and the message quotes the stored text unchanged, so the
  // second round expects the space and tab between the quotes.
  for (const auto& base_url : {std::string(), std::string(" \t")}) {
    // The second round uses the same path and ids, so the first database must go; in the first
    // round there is nothing to remove, which is no error.
    fs::remove(db);
    std::vector<ProviderRow> rows;
    // All five types share one database, with ids such as p-openai, so each message must name the
    // row that was asked for.
    for (const auto& type : types) rows.push_back({"p-" + type, type, "P", "k", base_url});
    make_database(db, rows);
    for (const auto& type : types) {
      auto provider = load_provider(db, type);
      ASSERT_FALSE(provider.has_value()) << type;
      EXPECT_EQ(provider.error(), "the provider row of type `" + type + "` in " + db.string() +
                                      " has no base_url (the column holds '" + base_url +
                                      "'): set it to the service's API root, e.g. "
                                      "https://api.openai.com/v1 or http://127.0.0.1:8080/v1");
    }
  }
}

// A column without a value, or of another storage class, is named with the row and the fix, in
// the program's words rather than the database layer's.
TEST(LoadProvider, AColumnTheRowCannotGiveIsNamed) {
  TempDir dir;
  const auto db = dir.path() / "k.db";
  const std::string row = "the provider row of type `moonshotai` in " + db.string();
  // Builds the repair command a message suggests: for api_key and '...' it ends in "UPDATE
  // providers SET api_key = '...' WHERE type = 'moonshotai'", in double quotes for the command
  // line.
  const auto update = [&](const std::string& column, const std::string& value) {
    return "sqlite3 " + db.string() + " \"UPDATE providers SET " + column + " = " + value +
           " WHERE type = 'moonshotai'\"";
  };
  // The assignment placed after SET to spoil the row, and the whole message expected from it.
  struct Case {
    std::string set;
    std::string error;
  };
  // NULL and a blob get different messages: only the NULL ones add that an empty value is written
  // ''. SQLite stores x'00ff' as a blob even in a text column, which makes the third case
  // possible.
  const std::vector<Case> cases = {
      {"api_key = NULL", row + " has no api_key (the column holds NULL): set it, e.g. " +
                             update("api_key", "'...'") + "; an empty value is ''"},
      {"base_url = NULL", row + " has no base_url (the column holds NULL): set it, e.g. " +
                              update("base_url", "'...'") + "; an empty value is ''"},
      {"api_key = x'00ff'", row +
                                " holds a blob in its api_key column, where text belongs: set "
                                "it, e.g. " +
                                update("api_key", "'...'")},
  };
  for (const auto& c : cases) {
    fs::remove(db);
    make_database(db, {{"p1", "moonshotai", "Moonshot", "k", "http://127.0.0.1:1/v1"}});
    auto conn = db::Connection::open(db);
    ASSERT_TRUE(conn.has_value());
    // Runs outside an explicit transaction, so the change is committed before load_provider opens
    // its own connection, although this one is still open.
    ASSERT_TRUE(conn->execute_batch("UPDATE providers SET " + c.set).has_value()) << c.set;
    auto provider = load_provider(db, "moonshotai");
    ASSERT_FALSE(provider.has_value()) << c.set;
    EXPECT_EQ(provider.error(), c.error);
    // This phrase belongs to the database layer and must not reach the user.
    EXPECT_EQ(provider.error().find("Invalid column type"), std::string::npos);
  }
}

// A database path that names no database file says what it names instead, with the setting.
TEST(LoadProvider, ADatabaseThatCannotBeReadIsNamedWithTheSetting) {
  TempDir dir;
  const auto folder = dir.path() / "folder";
  fs::create_directories(folder);
  const auto text = dir.path() / "notes.txt";
  // The file must not be empty, as an empty one would pass for a new database; 4096 letters lack
  // the header that an SQLite file starts with.
  write_file(text, std::string(4096, 'x'));
  struct Case {
    fs::path path;
    std::string error;
  };
  // The directory's message offers no command to create a database, while the text file's does.
  const std::vector<Case> cases = {
      {folder, "open DB failed: " + folder.string() +
                   " is a directory, not a database file (KORVANE_DB_PATH names the application "
                   "database file)"},
      {text, "open DB failed: " + text.string() +
                 " is not an SQLite database (KORVANE_DB_PATH names the application database; a "
                 "new one is made with: sqlite3 " +
                 text.string() + " < tests/fixtures/schema.sql)"},
  };
  for (const auto& c : cases) {
    auto provider = load_provider(c.path, "moonshotai");
    ASSERT_FALSE(provider.has_value()) << c.path;
    EXPECT_EQ(provider.error(), c.error);
  }
}

TEST(LoadProvider, ADatabaseThisUserCannotReadIsNamed) {
  // Permission bits do not stop root, so the load would succeed and the test would fail for no
  // reason.
  if (::geteuid() == 0) GTEST_SKIP() << "runs as root, who reads any file";
  TempDir dir;
  const auto db = dir.path() / "k.db";
  make_database(db, {{"p1", "moonshotai", "Moonshot", "k", "http://127.0.0.1:1/v1"}});
  fs::permissions(db, fs::perms::none);
  auto provider = load_provider(db, "moonshotai");
  // Restored before the first assertion, which would leave the test early, so the file is readable
  // again whatever the result.
  fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(provider.has_value());
  EXPECT_EQ(provider.error(), "open DB failed: " + db.string() +
                                  " cannot be read by this user (KORVANE_DB_PATH names the "
                                  "application database; check the file's owner and mode)");
}

}  // namespace
}  // namespace korvane::benchmark::testing
