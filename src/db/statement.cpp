/*
 * Binds parameters, steps prepared statements and reads typed columns from the current row. The
 * header's templates drive the order: reset, count check, binds, steps, then reset again; a `Row`
 * shares the statement's handle, so its values must be read before the next step or reset. The
 * typed getters check the index and storage class through `type` before they touch a value. A
 * statement owns its handle and finalizes it, but only borrows the connection pointer, which it
 * needs for error text and change counts.
 */
#include "db/statement.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/sqlite_error.hpp"
#include "text/utf8.hpp"

namespace korvane::db {
namespace {

const char* type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Null:
      return "Null";
    case ColumnType::Integer:
      return "Integer";
    case ColumnType::Real:
      return "Real";
    case ColumnType::Text:
      return "Text";
    case ColumnType::Blob:
      return "Blob";
  }
  return "Unknown";
}

ColumnType to_column_type(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    // SQLITE_NULL lands here too.
    default:
      return ColumnType::Null;
  }
}

}  // namespace

int Row::column_count() const { return sqlite3_column_count(stmt_); }

std::string Row::column_name(int index) const {
  // A std::string cannot be built from a null pointer, so a missing name becomes empty text.
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

tl::expected<ColumnType, Error> Row::type(int index) const {
  // SQLite leaves reading a column outside the result undefined, so the bounds are checked first;
  // with 3 columns, 0 to 2 pass and 3 is an error.
  if (index < 0 || index >= column_count()) {
    return tl::unexpected(
        Error{ErrorKind::InvalidColumnIndex, 0, fmt::format("Invalid column index: {}", index)});
  }
  return to_column_type(sqlite3_column_type(stmt_, index));
}

// Success hands back the type actually found, which lets callers passing `null_ok` tell NULL from
// a value without asking again.
tl::expected<ColumnType, Error> Row::expect(int index, ColumnType wanted, bool null_ok) const {
  auto actual = type(index);
  if (!actual) return actual;
  if (*actual == wanted || (null_ok && *actual == ColumnType::Null)) return actual;
  return tl::unexpected(Error{ErrorKind::InvalidColumnType, 0,
                              fmt::format("Invalid column type {} at index: {}, name: {}",
                                          type_name(*actual), index, column_name(index))});
}

tl::expected<std::optional<std::string>, Error> Row::optional_text(int index) const {
  auto actual = expect(index, ColumnType::Text, true);
  if (!actual) return tl::unexpected(actual.error());
  if (*actual == ColumnType::Null) return std::optional<std::string>();
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // The byte count is asked for after the text call, so it measures the UTF-8 form; using it also
  // keeps any NUL bytes inside the value.
  const int size = sqlite3_column_bytes(stmt_, index);
  std::string value(data ? data : "", static_cast<std::size_t>(size));
  // SQLite does not verify the encoding of stored text, so malformed bytes can reach this point.
  if (!quorl::text::is_valid_utf8(value)) {
    return tl::unexpected(
        Error{ErrorKind::InvalidUtf8, 0,
              fmt::format("Invalid UTF-8 text at index: {}, name: {}", index, column_name(index))});
  }
  return std::optional<std::string>(std::move(value));
}

tl::expected<std::string, Error> Row::text(int index) const {
  if (auto ok = expect(index, ColumnType::Text, false); !ok) return tl::unexpected(ok.error());
  auto value = optional_text(index);
  if (!value) return tl::unexpected(value.error());
  // The check above has ruled out NULL, so the inner optional holds a value here.
  return std::move(**value);
}

tl::expected<std::optional<std::int64_t>, Error> Row::optional_int64(int index) const {
  auto actual = expect(index, ColumnType::Integer, true);
  if (!actual) return tl::unexpected(actual.error());
  if (*actual == ColumnType::Null) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

tl::expected<std::int64_t, Error> Row::int64(int index) const {
  if (auto ok = expect(index, ColumnType::Integer, false); !ok) return tl::unexpected(ok.error());
  return sqlite3_column_int64(stmt_, index);
}

tl::expected<bool, Error> Row::boolean(int index) const {
  auto value = int64(index);
  if (!value) return tl::unexpected(value.error());
  return *value != 0;
}

tl::expected<double, Error> Row::real(int index) const {
  auto actual = type(index);
  if (!actual) return tl::unexpected(actual.error());
  // Integers are widened, so a stored 3 reads as 3.0; magnitudes above 2^53 may be rounded. NULL
  // still fails in the check below.
  if (*actual == ColumnType::Integer) {
    return static_cast<double>(sqlite3_column_int64(stmt_, index));
  }
  if (auto ok = expect(index, ColumnType::Real, false); !ok) return tl::unexpected(ok.error());
  return sqlite3_column_double(stmt_, index);
}

tl::expected<std::string, Error> Row::blob(int index) const {
  if (auto ok = expect(index, ColumnType::Blob, false); !ok) return tl::unexpected(ok.error());
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  // SQLite returns a null pointer for a zero-length BLOB, which becomes an empty string here.
  return std::string(data ? data : "", static_cast<std::size_t>(size));
}

// The source is left with null handles, and finalizing a null statement does nothing, so its
// destructor stays harmless.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test, self-assignment would finalize the statement and then keep the dead handle.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The view points into memory owned by the statement and ends with it; copy it to keep it longer.
std::string_view Statement::sql() const {
  const char* text = sqlite3_sql(stmt_);
  return text ? text : "";
}

// SQLite reports the highest parameter index, not the number of uses: "?1 OR ?1" needs 1, while ?1
// with ?3 needs 3.
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

void Statement::reset() {
  // The step's error was already reported by step(); reset only repeats it.
  sqlite3_reset(stmt_);
  // A reset alone keeps the bound values, which would leak into the next run.
  sqlite3_clear_bindings(stmt_);
}

// SQLite treats unbound parameters as NULL, so too few arguments would otherwise run without
// complaint.
tl::expected<void, Error> Statement::check_parameter_count(int given) const {
  const int needed = parameter_count();
  if (given == needed) return {};
  return tl::unexpected(Error{
      ErrorKind::InvalidParameterCount, 0,
      fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", given, needed)});
}

// Reached from `bind` for unsigned 64-bit values above 9223372036854775807, which a signed SQLite
// integer cannot hold.
tl::expected<void, Error> Statement::out_of_range(int index) const {
  return tl::unexpected(Error{ErrorKind::InvalidParameterValue, 0,
                              fmt::format("Integer parameter {} is out of range", index)});
}

static tl::expected<void, Error> bind_result(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return tl::unexpected(sqlite_error(db, rc));
}

tl::expected<void, Error> Statement::bind_null(int index) {
  return bind_result(db_, sqlite3_bind_null(stmt_, index));
}

tl::expected<void, Error> Statement::bind_int64(int index, std::int64_t value) {
  return bind_result(db_, sqlite3_bind_int64(stmt_, index, value));
}

tl::expected<void, Error> Statement::bind_double(int index, double value) {
  return bind_result(db_, sqlite3_bind_double(stmt_, index, value));
}

tl::expected<void, Error> Statement::bind_text(int index, std::string_view value) {
  // A null data pointer would bind NULL; an empty text must stay TEXT.
  const char* data = value.data() ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before the step; the explicit size means no terminator is needed.
  return bind_result(
      db_, sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

tl::expected<void, Error> Statement::bind_blob(int index, std::string_view bytes) {
  // As with text, a null pointer would turn an empty BLOB into NULL.
  const char* data = bytes.data() ? bytes.data() : "";
  return bind_result(db_, sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

// Leaves the statement positioned after a row, done or an error; resetting is up to the caller.
tl::expected<bool, Error> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return tl::unexpected(sqlite_error(db_, rc));
}

// The count belongs to the connection's latest completed INSERT, UPDATE or DELETE, so it must be
// read before another write runs there.
std::int64_t Statement::changes() const { return sqlite3_changes64(db_); }

}  // namespace korvane::db
