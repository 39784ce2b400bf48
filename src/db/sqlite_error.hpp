#pragma once

#include "db/error.hpp"

struct sqlite3;

namespace korvane::db {

// The `Sqlite` error for result code `rc`, with the connection's message when there is one.
Error sqlite_error(sqlite3* db, int rc);

}  // namespace korvane::db
