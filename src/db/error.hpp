#pragma once

#include <string>

namespace korvane::db {

// What went wrong. `Sqlite` carries the library's extended result code in `Error::code`; the
// other kinds are detected by this layer while binding parameters or reading columns.
enum class ErrorKind {
  Sqlite,
  InvalidPath,
  InvalidSql,
  InvalidParameterCount,
  InvalidParameterValue,
  InvalidColumnIndex,
  InvalidColumnType,
  InvalidUtf8,
};

// A database error. `message` is the text that callers pass on unchanged: for `Sqlite` it is
// SQLite's own message ("no such table: providers", "database is locked", "UNIQUE constraint
// failed: ..."), for the others a fixed template of this layer (see error.cpp).
struct Error {
  ErrorKind kind = ErrorKind::Sqlite;
  int code = 0;  // extended result code for `Sqlite`, 0 otherwise
  std::string message;

  const std::string& to_string() const { return message; }
};

}  // namespace korvane::db
