#pragma once

// One-call statements for stores whose failures travel as the database's message text.
//
//   auto note = db::query_one(conn, "SELECT ... WHERE id = ?1", read_note, id);
//   // expected<optional<Note>, std::string>
//
// Each call prepares its statement (no cache), binds `args` to ?1..?N, runs it and finalizes it.

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/connection.hpp"

namespace korvane::db {

template <class T>
using MessageResult = tl::expected<T, std::string>;

template <class Mapper>
using MappedType = typename std::invoke_result_t<Mapper, const Row&>::value_type;

template <class T>
MessageResult<T> with_message(tl::expected<T, Error> result) {
  if (!result) return tl::unexpected(result.error().to_string());
  return std::move(*result);
}

// Reads columns index, index+1, ... of `row` into `fields...` in order, strictly by each
// field's type (text, optional text, real); the first failure is the result.
inline tl::expected<void, Error> read_columns(const Row&, int) { return {}; }

template <class Field, class... Rest>
tl::expected<void, Error> read_columns(const Row& row, int index, Field& field, Rest&... rest) {
  auto value = [&] {
    if constexpr (std::is_same_v<Field, std::string>) {
      return row.text(index);
    } else if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
      return row.optional_text(index);
    } else {
      static_assert(std::is_same_v<Field, double>, "unsupported column field");
      return row.real(index);
    }
  }();
  if (!value) return tl::unexpected(std::move(value.error()));
  field = std::move(*value);
  return read_columns(row, index + 1, rest...);
}

// Runs a statement to completion; the changed-row count is not looked at.
template <class... Args>
MessageResult<void> run(Connection& conn, std::string_view sql, const Args&... args) {
  auto changed = conn.execute(sql, args...);
  if (!changed) return tl::unexpected(changed.error().to_string());
  return {};
}

// The first row mapped, or nullopt when there is none.
template <class Mapper, class... Args>
MessageResult<std::optional<MappedType<Mapper>>> query_one(Connection& conn, std::string_view sql,
                                                           Mapper&& mapper, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return tl::unexpected(stmt.error().to_string());
  return with_message(stmt->query_row(std::forward<Mapper>(mapper), args...));
}

// Every row mapped, in row order.
template <class Mapper, class... Args>
MessageResult<std::vector<MappedType<Mapper>>> query_all(Connection& conn, std::string_view sql,
                                                         Mapper&& mapper, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return tl::unexpected(stmt.error().to_string());
  return with_message(stmt->query_all(std::forward<Mapper>(mapper), args...));
}

// Runs `writes` (returning MessageResult<void>) inside "BEGIN IMMEDIATE" ... "COMMIT". Any
// failure after the begin, the commit's included, rolls the transaction back; a failed begin
// returns its error with nothing run. The write lock is taken at the begin, where the busy
// timeout waits for another process's writer: a deferred transaction that read first and then
// writes gets "database is locked" at once, since waiting there could deadlock.
template <class Writes>
MessageResult<void> in_transaction(Connection& conn, Writes&& writes) {
  if (auto begun = conn.execute_batch("BEGIN IMMEDIATE"); !begun) {
    return tl::unexpected(begun.error().to_string());
  }
  MessageResult<void> done = std::forward<Writes>(writes)();
  if (done) {
    if (auto committed = conn.execute_batch("COMMIT"); !committed) {
      done = tl::unexpected(committed.error().to_string());
    }
  }
  if (!done) (void)conn.execute_batch("ROLLBACK");
  return done;
}

}  // namespace korvane::db
