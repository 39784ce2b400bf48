/*
 * Checks how values are bound to statements and read back through Row, using a real SQLite file.
 * The fixture opens the database and creates one small table, which most tests fill and query.
 * Rows are read either by query_row, which passes the row to a callback and gives an empty
 * optional when there is none, or by step() followed by row(). Mismatched types, bad text and
 * wrong parameter counts must come back as errors with exact messages, not as converted values.
 */
#include "db/statement.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "db/connection.hpp"
#include "test_database.hpp"

namespace korvane::db {
namespace {

class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = korvane::testing::make_temp_dir("korvane-stmt");
    auto opened = Connection::open(dir_ / "s.db");
    ASSERT_TRUE(opened);
    conn_.emplace(std::move(*opened));
    // Column x has no declared type, so SQLite keeps each value in the class it was bound with.
    // Declared TEXT, it would turn 42 into text.
    ASSERT_TRUE(conn_->execute_batch("CREATE TABLE v (id INTEGER PRIMARY KEY, x);"));
  }
  void TearDown() override {
    // The connection is closed before its file is removed.
    conn_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Stores `value` and reads back its storage class.
  template <class T>
  ColumnType stored_type(const T& value) {
    // The row always has id 1, so the one from an earlier call must go first or the insert breaks
    // the primary key.
    EXPECT_TRUE(conn_->execute("DELETE FROM v"));
    EXPECT_TRUE(conn_->execute("INSERT INTO v (id, x) VALUES (1, ?1)", value));
    auto stmt = conn_->prepare("SELECT x FROM v WHERE id = 1");
    // The first value() unwraps the query's result, the second the optional row.
    return stmt->query_row([](const Row& r) { return r.type(0); }).value().value();
  }

  std::filesystem::path dir_;
  std::optional<Connection> conn_;
};

TEST_F(StatementTest, BindsEachArgumentTypeAsItsStorageClass) {
  EXPECT_EQ(stored_type(42), ColumnType::Integer);
  EXPECT_EQ(stored_type(true), ColumnType::Integer);
  EXPECT_EQ(stored_type(std::int64_t{-1}), ColumnType::Integer);
  EXPECT_EQ(stored_type(2.5), ColumnType::Real);
  EXPECT_EQ(stored_type("text"), ColumnType::Text);
  EXPECT_EQ(stored_type(std::string()), ColumnType::Text);  // empty text is not NULL
  // A default string_view has a null data pointer, which sqlite3_bind_text would store as NULL, so
  // this case needs care apart from the empty string above.
  EXPECT_EQ(stored_type(std::string_view()), ColumnType::Text);
  // The length is given because the first byte is zero and would otherwise end the text at once.
  EXPECT_EQ(stored_type(Blob{std::string_view("\0\1", 2)}), ColumnType::Blob);
  EXPECT_EQ(stored_type(nullptr), ColumnType::Null);
  EXPECT_EQ(stored_type(std::optional<std::string>()), ColumnType::Null);
  EXPECT_EQ(stored_type(std::optional<std::string>("a")), ColumnType::Text);
}

TEST_F(StatementTest, BoundTextIsDataNeverSql) {
  // Pasted into the SQL, the quote and parenthesis would close the statement and start a second
  // one. Bound, the text is stored whole and also matches itself in the WHERE clause.
  const std::string hostile = "x'); DROP TABLE v; --";
  ASSERT_TRUE(conn_->execute("INSERT INTO v (id, x) VALUES (?1, ?2)", 5, hostile));
  auto stmt = conn_->prepare("SELECT x FROM v WHERE x = ?1");
  EXPECT_EQ(stmt->query_row([](const Row& r) { return r.text(0); }, hostile).value(), hostile);
}

TEST_F(StatementTest, ParameterCountMustMatch) {
  auto stmt = conn_->prepare("INSERT INTO v (id, x) VALUES (?1, ?2)");
  ASSERT_TRUE(stmt);
  auto few = stmt->execute(1);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().to_string(), "Wrong number of parameters passed to query. Got 1, needed 2");
  auto many = stmt->execute(1, 2, 3);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().to_string(),
            "Wrong number of parameters passed to query. Got 3, needed 2");
  // SQLite integers are signed 64-bit, so this value does not fit and is refused instead of
  // wrapping to -1.
  auto huge = stmt->execute(1, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, ErrorKind::InvalidParameterValue);
  // The same statement still runs after three refused calls; the 1 is the number of rows changed.
  EXPECT_EQ(stmt->execute(1, 2).value(), 1);
}

TEST_F(StatementTest, TypedReadsAreStrict) {
  // The cast stores bytes as text without checking them: c3 opens a two-byte sequence, but 28 is
  // no continuation byte.
  ASSERT_TRUE(conn_->execute_batch(
      "CREATE TABLE r (t TEXT, n, i INTEGER, f REAL, b BLOB, bad TEXT);"
      "INSERT INTO r VALUES ('hé', NULL, 2, 1.5, x'00ff', CAST(x'c328' AS TEXT));"));
  auto stmt = conn_->prepare("SELECT t, n, i, f, b, bad FROM r");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value());
  const Row row = stmt->row();

  EXPECT_EQ(row.text(0).value(), "hé");
  EXPECT_EQ(row.optional_text(1).value(), std::nullopt);
  EXPECT_EQ(row.int64(2).value(), 2);
  // A nonzero integer such as 2 reads as true, and real() below also accepts an integer column.
  EXPECT_EQ(row.boolean(2).value(), true);
  EXPECT_EQ(row.optional_int64(1).value(), std::nullopt);
  EXPECT_EQ(row.real(3).value(), 1.5);
  EXPECT_EQ(row.real(2).value(), 2.0);
  EXPECT_EQ(row.blob(4).value(), std::string("\0\xff", 2));

  struct Case {
    tl::expected<std::string, Error> got;
    ErrorKind kind;
    const char* message;
  };
  // Brings results of different types into one, so that they fit the same table. A read that
  // wrongly succeeds stays a success and fails the check in the loop.
  const auto as_text = [](auto r) -> tl::expected<std::string, Error> {
    if (!r) return tl::unexpected(r.error());
    return std::string("unexpected success");
  };
  // Columns run from 0 to 5, so index 6 is the first one out of range.
  const Case cases[] = {
      {row.text(1), ErrorKind::InvalidColumnType, "Invalid column type Null at index: 1, name: n"},
      {as_text(row.int64(0)), ErrorKind::InvalidColumnType,
       "Invalid column type Text at index: 0, name: t"},
      {as_text(row.boolean(3)), ErrorKind::InvalidColumnType,
       "Invalid column type Real at index: 3, name: f"},
      {row.text(4), ErrorKind::InvalidColumnType, "Invalid column type Blob at index: 4, name: b"},
      {row.text(5), ErrorKind::InvalidUtf8, "Invalid UTF-8 text at index: 5, name: bad"},
      {row.text(6), ErrorKind::InvalidColumnIndex, "Invalid column index: 6"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.message;
    EXPECT_EQ(c.got.error().kind, c.kind);
    EXPECT_EQ(c.got.error().to_string(), c.message);
  }
}

TEST_F(StatementTest, Utf8ValidationRejectsMalformedSequences) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // Decoded without strict checks, c0 af would give 2F, ed a0 80 would give D800 and f4 90 80 80
  // would give 110000, one past the highest code point.
  const Case cases[] = {
      {"plain", true},
      {"\xe2\x82\xac", true},       // euro sign
      {"\xf0\x9f\x98\x80", true},   // emoji
      {"\xc0\xaf", false},          // overlong slash
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // truncated
      {"\x80", false},              // lone continuation
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(conn_->execute("DELETE FROM v"));
    // SQLite takes the bytes as they are, so even malformed text must insert; the refusal comes
    // from the read, and query_row passes it on.
    ASSERT_TRUE(conn_->execute("INSERT INTO v (id, x) VALUES (1, ?1)", c.bytes));
    auto stmt = conn_->prepare("SELECT x FROM v");
    auto read = stmt->query_row([](const Row& r) { return r.text(0); });
    EXPECT_EQ(read.has_value(), c.valid) << ::testing::PrintToString(c.bytes);
    if (c.valid) {
      EXPECT_EQ(read->value(), c.bytes);
    }
  }
}

TEST_F(StatementTest, QueryRowGivesNoneForNoRowAndPassesStepErrors) {
  auto stmt = conn_->prepare("SELECT x FROM v WHERE id = ?1");
  // The table is empty, so id 99 finds nothing: the call succeeds and holds an empty optional,
  // which keeps "no row" apart from an error.
  auto none = stmt->query_row([](const Row& r) { return r.text(0); }, 99);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  ASSERT_TRUE(conn_->execute_batch("CREATE TABLE c (v INTEGER CHECK (v > 0));"));
  // The statement is valid SQL and prepares; the constraint fails only once it runs.
  auto bad = conn_->execute("INSERT INTO c VALUES (?1)", -1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "CHECK constraint failed: v > 0");
}

}  // namespace
}  // namespace korvane::db
