#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

#include "db/connection.hpp"

namespace korvane::benchmark {

// Opens the application database of a run with the usual flags minus create: a path that names
// no file is reported, never made into an empty database.
// Errors: "open DB failed: database file not found: {path} (...how to name or make one)",
// "open DB failed: {database error}".
tl::expected<db::Connection, std::string> open_run_db(const std::filesystem::path& path);

}  // namespace korvane::benchmark
