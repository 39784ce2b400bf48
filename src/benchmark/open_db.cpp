#include "benchmark/open_db.hpp"

#include <sqlite3.h>

namespace korvane::benchmark {

tl::expected<db::Connection, std::string> open_run_db(const std::filesystem::path& path) {
  auto conn = db::Connection::open(path, db::kDefaultOpenFlags & ~SQLITE_OPEN_CREATE);
  if (conn) return std::move(*conn);
  std::error_code ec;
  // A "file:" URI names its file in its own syntax; only plain paths are looked at.
  if (!path.native().starts_with("file:") && !std::filesystem::exists(path, ec) && !ec) {
    return tl::unexpected("open DB failed: database file not found: " + path.string());
  }
  return tl::unexpected("open DB failed: " + conn.error().to_string());
}

}  // namespace korvane::benchmark
