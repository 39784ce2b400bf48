#include "benchmark/headless_app.hpp"

#include <gtest/gtest.h>

#include "benchmark/open_db.hpp"
#include "cli_fixture.hpp"
#include "db/db_state.hpp"
#include "modules/agents/chat/inflight_streams.hpp"
#include "modules/agents/chat/stream_registry.hpp"
#include "modules/agents/pending_approvals.hpp"
#include "modules/agents/tools/ask_question/pending_questions.hpp"
#include "modules/agents/tools/file_read_cache.hpp"
#include "modules/agents/tools/todo/todo_store.hpp"
#include "modules/lsp/language_config.hpp"
#include "modules/lsp/lsp_registry.hpp"

namespace korvane::benchmark::testing {
namespace {

TEST(HeadlessApp, RegistersEveryStateEmptyOverTheSharedConnection) {
  TempDir dir;
  const auto db = dir.path() / "k.db";
  make_database(db, {{"p", "moonshotai", "Moonshot", "k", "http://x"}});
  auto shell = build_headless_app(db);
  ASSERT_TRUE(shell.has_value()) << shell.error();
  const auto handle = shell->handle();
  EXPECT_EQ(shell->context().config.product_name, "KorvaneOS");

  // The first three states are checked for being empty, the last three only for being registered,
  // which a null pointer from try_state would disprove.
  EXPECT_FALSE(handle.state<agents::PendingApprovals>().take("any").has_value());
  EXPECT_EQ(handle.state<agents::tools::ask_question::PendingQuestions>().size(), 0u);
  EXPECT_TRUE(handle.state<agents::tools::todo::TodoStore>().lock()->empty());
  ASSERT_NE(handle.try_state<agents::tools::FileReadCache>(), nullptr);
  ASSERT_NE(handle.try_state<agents::chat::StreamRegistry>(), nullptr);
  ASSERT_NE(handle.try_state<agents::chat::InflightStreams>(), nullptr);

  // The shared connection sees the tables and enforces foreign keys.
  auto conn = handle.state<db::DbState>().lock();
  // Preparing compiles the statement against the schema, so success shows that the table exists
  // without reading a row.
  auto names = conn->prepare("SELECT name FROM providers");
  ASSERT_TRUE(names.has_value()) << names.error().to_string();
  // SQLite keeps this setting per connection, so it has to be read on the shared one and not on a
  // new one.
  auto fk = conn->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(fk.has_value());
  auto on = fk->query_row([](const db::Row& r) { return r.int64(0); });
  // The outer level tells whether the query worked, the inner one whether it gave a number.
  ASSERT_TRUE(on.has_value() && on->has_value());
  EXPECT_EQ(**on, 1);
}

TEST(HeadlessApp, LanguageServerLinesComeInTableOrderWhenPathHoldsNone) {
  TempDir dir;
  const auto db = dir.path() / "k.db";
  make_database(db, {});
  const auto empty_bin = dir.path() / "bin";
  fs::create_directories(empty_bin);
  // getenv gives null for an unset variable, and a std::string cannot be built from null.
  const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  const std::string old_home = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::setenv("PATH", empty_bin.c_str(), 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  ::testing::internal::CaptureStderr();
  auto shell = build_headless_app(db);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::setenv("PATH", old_path.c_str(), 1);
  ::setenv("HOME", old_home.c_str(), 1);
  // Asserted only now because a failing ASSERT leaves the test at once, which would skip restoring
  // PATH and HOME for the tests that follow.
  ASSERT_TRUE(shell.has_value()) << shell.error();

  // Outside PATH only the fixed install directories are looked at; HOME is empty here.
  std::string expected;
  // Built from the table and the machine's real directories, so the test holds whichever servers
  // are installed and when rows are added.
  for (const auto& row : lsp::LANGUAGES) {
    const std::string id(row.id), command(row.command);
    std::optional<fs::path> found;
    for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) {
      // The first directory that holds the command wins: one present in both /opt/homebrew/bin and
      // /usr/bin is expected at the former.
      if (!found && fs::exists(fs::path(d) / command)) found = fs::path(d) / command;
    }
    expected += found ? "lsp[" + id + "]: found " + command + " at " + found->string() + "\n"
                      : "lsp[" + id + "]: " + command + " not found on PATH \u2014 " + id +
                            " diagnostics and symbol search disabled\n";
  }
  EXPECT_EQ(err, expected);
  // States are looked up by exact type, here the shared pointer and not the registry itself.
  auto registry = shell->handle().state<std::shared_ptr<lsp::LspRegistry>>();
  ASSERT_NE(registry, nullptr);
  // A language whose command was not found still has its entry.
  EXPECT_EQ(registry->binaries().size(), lsp::LANGUAGES.size());
}

TEST(HeadlessApp, DatabaseInAMissingDirectoryFailsToOpen) {
  TempDir dir;
  auto shell = build_headless_app(dir.path() / "missing" / "k.db");
  ASSERT_FALSE(shell.has_value());
  EXPECT_TRUE(shell.error().starts_with("open DB failed: ")) << shell.error();

  // Here the directory exists and just the file is missing, a case where SQLite's default open
  // would create it.
  const auto missing = dir.path() / "missing.db";
  EXPECT_EQ(build_headless_app(missing).error(),
            "open DB failed: database file not found: " + missing.string() +
                " (KORVANE_DB_PATH names the application database; a new one is made with: "
                "sqlite3 " +
                missing.string() + " < tests/fixtures/schema.sql)");
  EXPECT_FALSE(fs::exists(missing));
}

// The run's connection is tuned for rewriting large rows; nothing of that is stored in the file,
// so the next program to open it finds SQLite's own settings and the journal mode it had.
TEST(HeadlessApp, TheRunsDatabaseSettingsStayWithItsConnection) {
  TempDir dir;
  const auto path = dir.path() / "k.db";
  make_database(path, {});
  // Gives a setting as text whatever its type: journal_mode answers with a word, cache_size with a
  // number that is turned into a string, and -1 stands for neither.
  auto setting = [](db::Connection& conn, const char* pragma) {
    auto stmt = conn.prepare(std::string("PRAGMA ") + pragma);
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->step().value_or(false)) << pragma;
    auto value = stmt->row().text(0);
    if (value) return *value;
    return std::to_string(stmt->row().int64(0).value_or(-1));
  };
  // The values to compare with are read from an ordinary connection, since SQLite's defaults can
  // differ from build to build.
  auto plain = db::Connection::open(path);
  ASSERT_TRUE(plain.has_value());
  const std::string secure_delete = setting(*plain, "secure_delete");
  const std::string cache_size = setting(*plain, "cache_size");
  {
    // The inner scope closes this connection before the file is opened again below.
    auto run = open_run_db(path);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(setting(*run, "secure_delete"), "2");  // FAST
    // A negative cache_size counts KiB, not pages, so -8192 is 8 MiB.
    EXPECT_EQ(setting(*run, "cache_size"), "-8192");
    // A value of 1,048,576 bytes spreads over many pages, so the update after it works on a large
    // row under the tuned settings.
    ASSERT_TRUE(
        run->execute("INSERT INTO file_changes (id, session_id, tool, path, diff, "
                     "baseline_content) VALUES ('r', 's', 'write_file', 'p', 'd', ?1)",
                     std::string(1 << 20, 'b')));
    ASSERT_TRUE(run->execute("UPDATE file_changes SET diff = 'dd' WHERE id = 'r'"));
    EXPECT_EQ(setting(*run, "journal_mode"), "delete");
  }
  auto later = db::Connection::open(path);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(setting(*later, "secure_delete"), secure_delete);
  EXPECT_EQ(setting(*later, "cache_size"), cache_size);
  EXPECT_EQ(setting(*later, "journal_mode"), "delete");
  // In the delete journal mode SQLite removes this file when a transaction ends; one left behind
  // would mean unfinished work.
  EXPECT_FALSE(fs::exists(fs::path(path.string() + "-journal")));
}

}  // namespace
}  // namespace korvane::benchmark::testing
