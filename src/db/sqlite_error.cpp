/*
 * Builds the layer's `Error` from a SQLite result code, copying the message text at once.
 */
#include "db/sqlite_error.hpp"

#include <sqlite3.h>

namespace korvane::db {

Error sqlite_error(sqlite3* db, int rc) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error{ErrorKind::Sqlite, rc, message ? message : sqlite3_errstr(rc)};
}

}  // namespace korvane::db
