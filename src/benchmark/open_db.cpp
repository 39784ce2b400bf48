#include "benchmark/open_db.hpp"

#include <sqlite3.h>
#include <unistd.h>

namespace korvane::benchmark {
namespace {

constexpr std::string_view kSetting = "KORVANE_DB_PATH names the application database";

std::string make_one(const std::filesystem::path& path) {
  return "a new one is made with: sqlite3 " + path.string() + " < tests/fixtures/schema.sql";
}

}  // namespace

std::string describe_open_failure(const std::filesystem::path& path, const db::Error& error) {
  const std::string shown = path.string();
  const std::string setting(kSetting);
  // A "file:" URI names its file in its own syntax; only plain paths are looked at.
  const bool plain = !path.native().starts_with("file:");
  std::error_code ec;
  if (plain && std::filesystem::is_directory(path, ec)) {
    return "open DB failed: " + shown + " is a directory, not a database file (" + setting +
           " file)";
  }
  if (error.kind == db::ErrorKind::Sqlite && (error.code & 0xff) == SQLITE_NOTADB) {
    return "open DB failed: " + shown + " is not an SQLite database (" + setting + "; " +
           make_one(path) + ")";
  }
  if (plain && std::filesystem::exists(path, ec) && ::access(path.c_str(), R_OK) != 0) {
    return "open DB failed: " + shown + " cannot be read by this user (" + setting +
           "; check the file's owner and mode)";
  }
  return "open DB failed: " + shown + ": " + error.to_string() + " (" + setting + ")";
}

tl::expected<db::Connection, std::string> open_run_db(const std::filesystem::path& path) {
  auto conn = db::Connection::open(path, db::kDefaultOpenFlags & ~SQLITE_OPEN_CREATE);
  if (conn) {
    // SQLite opens lazily: the first read of the file says whether it can be read at all.
    auto readable = conn->prepare("SELECT count(*) FROM sqlite_master");
    if (readable) {
      auto read =
          readable->query_row([](const db::Row&) -> tl::expected<bool, db::Error> { return true; });
      if (!read) return tl::unexpected(describe_open_failure(path, read.error()));
    } else {
      return tl::unexpected(describe_open_failure(path, readable.error()));
    }
    // Settings of this connection only; the file and its journal mode stay as they were. An
    // edited file's row carries the file's whole session baseline, so each edit rewrites it:
    // zeroing the pages the old copy leaves (the build's default) journaled and synced them
    // too, doubling what an edit writes; FAST still clears deleted content on pages that are
    // written anyway. The larger cache holds the old and the new copy of a few-megabyte row, so
    // the next edit does not read it back page by page.
    (void)conn->execute_batch("PRAGMA secure_delete = FAST; PRAGMA cache_size = -8192;");
    return std::move(*conn);
  }
  std::error_code ec;
  if (!path.native().starts_with("file:") && !std::filesystem::exists(path, ec) && !ec) {
    // Where the setting comes from and how a database is made are the fix.
    return tl::unexpected("open DB failed: database file not found: " + path.string() + " (" +
                          std::string(kSetting) + "; " + make_one(path) + ")");
  }
  return tl::unexpected(describe_open_failure(path, conn.error()));
}

}  // namespace korvane::benchmark
