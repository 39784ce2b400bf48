/*
 * Checks how a connection opens, waits for locks, prepares and caches statements, and is shared
 * through DbState, all against real SQLite files. The tests on the fixture's directory create
 * their own database there, while the DbState test takes its connection from a TestDatabase. Calls
 * return either a value or an error, so a test asserts which one it holds before it reads it.
 * Several tests look past the wrapper at the raw SQLite handle, because reuse and threading mode
 * cannot be seen from results alone.
 */
#include "db/connection.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "db/db_state.hpp"
#include "test_database.hpp"

namespace korvane::db {
namespace {

// Connections are locals of the test bodies, so they are gone before TearDown removes the
// directory that holds their files.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = korvane::testing::make_temp_dir("korvane-conn"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ConnectionTest, OpenCreatesMissingFileWithApplicationSettings) {
  const auto path = dir_ / "new.db";
  auto conn = Connection::open(path);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // connection that opened.
  ASSERT_TRUE(conn) << conn.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(path));

  // No internal mutex: the lock of DbState serialises the connection.
  EXPECT_EQ(sqlite3_db_mutex(conn->handle()), nullptr);

  // Extended result codes: the exact constraint, not the generic SQLITE_CONSTRAINT.
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (id TEXT PRIMARY KEY);"));
  ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?1)", "a"));
  auto dup = conn->execute("INSERT INTO t VALUES (?1)", "a");
  ASSERT_FALSE(dup);
  // SQLite words a primary key clash as a UNIQUE failure, so only the extended code tells the two
  // constraints apart.
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(dup.error().to_string(), "UNIQUE constraint failed: t.id");
}

// Another connection's write lock is waited for while it is held, up to five seconds.
TEST_F(ConnectionTest, AWriteWaitsForAnotherConnectionsLockUpToFiveSeconds) {
  const auto path = dir_ / "locked.db";
  auto holder = Connection::open(path);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->execute_batch("CREATE TABLE t (v INTEGER);"));
  auto writer = Connection::open(path);
  ASSERT_TRUE(writer);

  // IMMEDIATE takes the write lock at once. A plain BEGIN would take none until the first write,
  // and the insert below would go through.
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  const auto start = std::chrono::steady_clock::now();
  auto refused = writer->execute("INSERT INTO t VALUES (?1)", 1);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, SQLITE_BUSY);
  EXPECT_EQ(refused.error().to_string(), "database is locked");
  EXPECT_GE(waited, kBusyTimeout);

  // Released while the writer waits: the write goes through.
  std::thread late([&] {
    // 200 ms is long enough for the writer to meet the lock and far below its five second limit.
    // Until the join only this thread uses the holder, which has no mutex of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)holder->execute_batch("COMMIT");
  });
  auto written = writer->execute("INSERT INTO t VALUES (?1)", 2);
  late.join();
  EXPECT_TRUE(written) << written.error().to_string();
}

TEST_F(ConnectionTest, OpenFailures) {
  // SQLite creates a missing file but not the directories above it.
  auto missing_dir = Connection::open(dir_ / "no" / "such" / "dir" / "x.db");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().to_string(), "unable to open database file");
  EXPECT_EQ(missing_dir.error().kind, ErrorKind::Sqlite);

  // The explicit length of 6 keeps the bytes after the NUL; without it the string would end at "a"
  // and name an ordinary file.
  auto nul = Connection::open(std::string("a\0b.db", 6));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, ErrorKind::InvalidPath);
}

TEST_F(ConnectionTest, AcceptsFileUri) {
  const auto path = dir_ / "uri.db";
  {
    auto conn = Connection::open(path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (7);"));
  }
  // The mode=ro part counts only if the name is read as a URI, and the refused insert below shows
  // that it was.
  auto ro = Connection::open("file:" + path.string() + "?mode=ro");
  ASSERT_TRUE(ro) << ro.error().to_string();
  auto stmt = ro->prepare("SELECT v FROM t");
  ASSERT_TRUE(stmt);
  // value() yields an optional row here, so a missing row would compare unequal to 7.
  EXPECT_EQ(stmt->query_row([](const Row& r) { return r.int64(0); }).value(), 7);
  auto write = ro->execute("INSERT INTO t VALUES (?1)", 8);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().to_string(), "attempt to write a readonly database");
}

TEST_F(ConnectionTest, PrepareRejectsWhatItCannotRunWhole) {
  auto conn = Connection::open(dir_ / "p.db");
  ASSERT_TRUE(conn);
  struct Case {
    const char* sql;
    const char* error;  // nullptr: prepares
  };
  // SQLite compiles just the first statement of a text, so a second one must be refused, not
  // silently dropped. A trailing semicolon and white space are no second statement.
  const Case cases[] = {
      {"SELECT 1", nullptr},
      {"SELECT 1;  \n", nullptr},
      {"SELECT 1; DROP TABLE x", "Multiple statements provided"},
      {"", "SQL text holds no statement"},
      {"SELECT * FROM providers", "no such table: providers"},
      {"SELEC 1", "near \"SELEC\": syntax error"},
  };
  for (const auto& c : cases) {
    auto stmt = conn->prepare(c.sql);
    if (c.error == nullptr) {
      EXPECT_TRUE(stmt) << c.sql << ": " << stmt.error().to_string();
    } else {
      ASSERT_FALSE(stmt) << c.sql;
      EXPECT_EQ(stmt.error().to_string(), c.error) << c.sql;
    }
  }
}

TEST_F(ConnectionTest, StatementCacheReusesAndKeepsAtMostSixteen) {
  auto conn = Connection::open(dir_ / "c.db");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (k INTEGER, v TEXT);"));

  const std::string insert = "INSERT INTO t (k, v) VALUES (?1, ?2)";
  sqlite3_stmt* first_raw = nullptr;
  {
    auto s = conn->prepare_cached(insert);
    ASSERT_TRUE(s);
    ASSERT_EQ((*s)->execute(1, "one").value(), 1);
    // Passing null asks for the connection's first prepared statement, which the test takes to be
    // the insert. The pointer is kept to recognise the same statement later.
    first_raw = sqlite3_next_stmt(conn->handle(), nullptr);
  }
  EXPECT_EQ(conn->cached_statements(), 1u);
  {
    // The same statement comes back, reset and with its bindings cleared.
    auto s = conn->prepare_cached(insert);
    ASSERT_TRUE(s);
    // A borrowed statement is out of the cache until its handle is destroyed, hence 0 here and 1
    // after the block.
    EXPECT_EQ(conn->cached_statements(), 0u);
    EXPECT_EQ(sqlite3_next_stmt(conn->handle(), nullptr), first_raw);
    EXPECT_FALSE(sqlite3_stmt_busy(first_raw));
    EXPECT_EQ(sqlite3_bind_parameter_count(first_raw), 2);
    ASSERT_TRUE((*s)->step());  // unbound parameters are NULL
  }
  auto nulls = conn->prepare("SELECT count(*) FROM t WHERE k IS NULL AND v IS NULL");
  // Had the old bindings survived, the second row would be (1, "one") again and this count would
  // be 0.
  EXPECT_EQ(nulls->query_row([](const Row& r) { return r.int64(0); }).value(), 1);

  // Twenty different texts and the insert make 21 statements, each given back when its handle goes
  // out of scope, so the cache has to drop some to stay at its capacity.
  for (int i = 0; i < 20; ++i) {
    auto s = conn->prepare_cached("SELECT " + std::to_string(i));
    ASSERT_TRUE(s);
  }
  EXPECT_EQ(conn->cached_statements(), kStatementCacheCapacity);
}

TEST_F(ConnectionTest, BorrowedStatementMayOutliveItsConnection) {
  // Declared outside the block so that both statements are still alive when the connection is
  // destroyed.
  std::optional<CachedStatement> borrowed;
  std::optional<Statement> plain;
  {
    auto conn = Connection::open(dir_ / "o.db");
    ASSERT_TRUE(conn);
    borrowed.emplace(std::move(*conn->prepare_cached("SELECT 1")));
    plain.emplace(std::move(*conn->prepare("SELECT 2")));
  }
  // The handle closes only once both statements are gone; stepping still works meanwhile.
  EXPECT_TRUE((*borrowed)->step().value());
  EXPECT_TRUE(plain->step().value());
  borrowed.reset();
  plain.reset();
}

TEST_F(ConnectionTest, DbStateLendsTheSharedConnectionUnderItsLock) {
  korvane::testing::TestDatabase database;
  DbState state(database.connect());
  {
    // The block gives the first loan back before the same thread calls lock() again.
    auto conn = state.lock();
    ASSERT_TRUE(conn->execute("INSERT INTO providers (id, type, name) VALUES (?1, ?2, ?3)", "p",
                              "openai", "P"));
  }
  auto conn = state.lock();
  auto stmt = conn->prepare("SELECT name FROM providers WHERE id = ?1");
  ASSERT_TRUE(stmt);
  EXPECT_EQ(stmt->query_row([](const Row& r) { return r.text(0); }, "p").value(), "P");
}

}  // namespace
}  // namespace korvane::db
