#include "benchmark/open_db.hpp"

#include <sqlite3.h>

namespace korvane::benchmark {

tl::expected<db::Connection, std::string> open_run_db(const std::filesystem::path& path) {
  auto conn = db::Connection::open(path, db::kDefaultOpenFlags & ~SQLITE_OPEN_CREATE);
  if (conn) {
    // Settings of this connection only; the file and its journal mode stay as they were. An
    // edited file's row carries the file's whole session baseline, so each edit rewrites it:
    // zeroing the pages the old copy leaves (the build's default) journaled and synced them
    // too, doubling what an edit writes; FAST still clears deleted content on pages that are
    // written anyway. The larger cache holds the old and the new copy of a few-megabyte row, so
    // the next edit does not read it back page by page. A file SQLite cannot read refuses them
    // and fails at its first query, as it did before.
    (void)conn->execute_batch("PRAGMA secure_delete = FAST; PRAGMA cache_size = -8192;");
    return std::move(*conn);
  }
  std::error_code ec;
  // A "file:" URI names its file in its own syntax; only plain paths are looked at.
  if (!path.native().starts_with("file:") && !std::filesystem::exists(path, ec) && !ec) {
    // Where the setting comes from and how a database is made are the fix.
    return tl::unexpected("open DB failed: database file not found: " + path.string() +
                          " (KORVANE_DB_PATH names the application database; a new one is made "
                          "with: sqlite3 " +
                          path.string() + " < tests/fixtures/schema.sql)");
  }
  return tl::unexpected("open DB failed: " + conn.error().to_string());
}

}  // namespace korvane::benchmark
