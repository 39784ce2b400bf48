#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace korvane::db {

// Storage class of a column value in the current row.
enum class ColumnType { Null, Integer, Real, Text, Blob };

// Bytes bound or read as a BLOB (a plain string would bind as TEXT).
struct Blob {
  std::string_view bytes;
};

// A read-only view of the row a statement is positioned on. Valid until the statement steps,
// resets or goes away. The typed getters are strict: a column of another storage class is an
// error ("Invalid column type Null at index: 3, name: api_key"), never a silent conversion.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;
  std::string column_name(int index) const;
  tl::expected<ColumnType, Error> type(int index) const;

  // TEXT holding valid UTF-8.
  tl::expected<std::string, Error> text(int index) const;
  // TEXT holding valid UTF-8, or NULL.
  tl::expected<std::optional<std::string>, Error> optional_text(int index) const;
  // INTEGER.
  tl::expected<std::int64_t, Error> int64(int index) const;
  // INTEGER, or NULL.
  tl::expected<std::optional<std::int64_t>, Error> optional_int64(int index) const;
  // INTEGER read as a flag: 0 is false, anything else true.
  tl::expected<bool, Error> boolean(int index) const;
  // REAL or INTEGER.
  tl::expected<double, Error> real(int index) const;
  // BLOB bytes.
  tl::expected<std::string, Error> blob(int index) const;

 private:
  tl::expected<ColumnType, Error> expect(int index, ColumnType wanted, bool null_ok) const;

  sqlite3_stmt* stmt_;
};

// One prepared statement (RAII: finalized on destruction). Move-only.
//
// Parameters are always bound, never spliced into the SQL text. `execute`, `query_row` and
// `bind_all` bind their arguments to ?1, ?2, ... in order and fail when the count differs from
// the statement's. Supported argument types: integers and bool (INTEGER), floating point (REAL),
// anything convertible to std::string_view (TEXT, copied), `Blob` (BLOB, copied), nullptr and
// std::nullopt (NULL), and std::optional of those (NULL when empty).
//
// Not thread-safe: use it only while holding the lock that serialises its connection.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  std::string_view sql() const;
  int parameter_count() const;

  // Resets the statement to its start and clears every binding.
  void reset();

  // Binds one parameter (1-based index) without resetting.
  template <class T>
  tl::expected<void, Error> bind(int index, const T& value);

  // Resets, clears the bindings and binds `args` to ?1..?N.
  template <class... Args>
  tl::expected<void, Error> bind_all(const Args&... args);

  // Runs one step: true when a row is ready (see `row`), false when the statement is done.
  tl::expected<bool, Error> step();
  Row row() const { return Row(stmt_); }

  // Binds `args`, runs to completion and gives the number of rows changed.
  template <class... Args>
  tl::expected<std::int64_t, Error> execute(const Args&... args);

  // Binds `args`, steps once and maps the first row with `mapper` (Row -> expected<T, Error>).
  // No row is std::nullopt, not an error. The statement is reset afterwards.
  template <class Mapper, class... Args>
  auto query_row(Mapper&& mapper, const Args&... args)
      -> tl::expected<std::optional<typename std::invoke_result_t<Mapper, const Row&>::value_type>,
                      Error>;

  // Binds `args`, steps to the end and maps every row with `mapper`, in row order. The first
  // failing step or mapping ends the call with its error. The statement is reset afterwards.
  template <class Mapper, class... Args>
  auto query_all(Mapper&& mapper, const Args&... args)
      -> tl::expected<std::vector<typename std::invoke_result_t<Mapper, const Row&>::value_type>,
                      Error>;

 private:
  friend class Connection;
  friend class StatementCache;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  tl::expected<void, Error> check_parameter_count(int given) const;
  tl::expected<void, Error> bind_null(int index);
  tl::expected<void, Error> bind_int64(int index, std::int64_t value);
  tl::expected<void, Error> bind_double(int index, double value);
  tl::expected<void, Error> bind_text(int index, std::string_view value);
  tl::expected<void, Error> bind_blob(int index, std::string_view bytes);
  tl::expected<void, Error> out_of_range(int index) const;
  std::int64_t changes() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
tl::expected<void, Error> Statement::bind(int index, const T& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, std::nullptr_t> || std::is_same_v<V, std::nullopt_t>) {
    return bind_null(index);
  } else if constexpr (detail::IsOptional<V>::value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  } else if constexpr (std::is_same_v<V, Blob>) {
    return bind_blob(index, value.bytes);
  } else if constexpr (std::is_same_v<V, bool>) {
    return bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<V>) {
    static_assert(sizeof(V) <= sizeof(std::int64_t), "integer too wide for SQLite");
    if constexpr (std::is_unsigned_v<V> && sizeof(V) == sizeof(std::int64_t)) {
      if (value > static_cast<V>(std::numeric_limits<std::int64_t>::max())) {
        return out_of_range(index);
      }
    }
    return bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<V>) {
    return bind_double(index, static_cast<double>(value));
  } else {
    static_assert(std::is_convertible_v<const V&, std::string_view>, "unsupported parameter type");
    return bind_text(index, std::string_view(value));
  }
}

template <class... Args>
tl::expected<void, Error> Statement::bind_all(const Args&... args) {
  reset();
  if (auto ok = check_parameter_count(static_cast<int>(sizeof...(Args))); !ok) return ok;
  tl::expected<void, Error> result;
  int index = 0;
  // Stops at the first failing bind.
  (void)((result = bind(++index, args), result.has_value()) && ...);
  return result;
}

template <class... Args>
tl::expected<std::int64_t, Error> Statement::execute(const Args&... args) {
  if (auto ok = bind_all(args...); !ok) return tl::unexpected(ok.error());
  for (;;) {
    auto more = step();
    if (!more) {
      reset();
      return tl::unexpected(more.error());
    }
    if (!*more) break;
  }
  std::int64_t changed = changes();
  reset();
  return changed;
}

template <class Mapper, class... Args>
auto Statement::query_row(Mapper&& mapper, const Args&... args)
    -> tl::expected<std::optional<typename std::invoke_result_t<Mapper, const Row&>::value_type>,
                    Error> {
  using T = typename std::invoke_result_t<Mapper, const Row&>::value_type;
  if (auto ok = bind_all(args...); !ok) return tl::unexpected(ok.error());
  auto has_row = step();
  if (!has_row) {
    reset();
    return tl::unexpected(has_row.error());
  }
  if (!*has_row) {
    reset();
    return std::optional<T>();
  }
  const Row current = row();
  auto mapped = std::forward<Mapper>(mapper)(current);
  reset();
  if (!mapped) return tl::unexpected(std::move(mapped.error()));
  return std::optional<T>(std::move(*mapped));
}

template <class Mapper, class... Args>
auto Statement::query_all(Mapper&& mapper, const Args&... args)
    -> tl::expected<std::vector<typename std::invoke_result_t<Mapper, const Row&>::value_type>,
                    Error> {
  using T = typename std::invoke_result_t<Mapper, const Row&>::value_type;
  if (auto ok = bind_all(args...); !ok) return tl::unexpected(ok.error());
  std::vector<T> out;
  for (;;) {
    auto has_row = step();
    if (!has_row) {
      reset();
      return tl::unexpected(has_row.error());
    }
    if (!*has_row) break;
    auto mapped = mapper(row());
    if (!mapped) {
      reset();
      return tl::unexpected(std::move(mapped.error()));
    }
    out.push_back(std::move(*mapped));
  }
  reset();
  return out;
}

}  // namespace korvane::db
