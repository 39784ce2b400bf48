#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

#include "db/connection.hpp"

namespace korvane::benchmark {

// Opens the application database of a run with the usual flags minus create, and reads it once:
// a path that names no file is reported, never made into an empty database, and a file that is
// no database, or cannot be read, fails here rather than at a later query.
// Errors: "open DB failed: database file not found: {path} (...how to name or make one)", and
// those of `describe_open_failure`.
tl::expected<db::Connection, std::string> open_run_db(const std::filesystem::path& path);

// Why the database at `path` could not be opened or read, judged by the file and SQLite's result
// code, never by its words: "open DB failed: {path} is a directory, not a database file (...)",
// "... is not an SQLite database (...how to make one)", "... cannot be read by this user (...)",
// else "open DB failed: {path}: {database error} (...)"; each names KORVANE_DB_PATH.
std::string describe_open_failure(const std::filesystem::path& path, const db::Error& error);

}  // namespace korvane::benchmark
