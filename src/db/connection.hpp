#pragma once

// The application's SQLite layer.
//
//   auto conn = db::Connection::open(path);              // flags 0x8046, waits 5 s for a lock
//   if (!conn) return tl::unexpected(conn.error().to_string());
//   conn->execute_batch("PRAGMA foreign_keys = ON;");
//
//   // A statement prepared once per call:
//   auto stmt = conn->prepare("SELECT id, name FROM providers WHERE type = ?1");
//   auto row = stmt->query_row([](const db::Row& r) { return r.text(1); }, type);
//   // row: expected<optional<std::string>, Error>; no row is nullopt, not an error.
//
//   // A hot statement kept prepared between calls (returned to the cache when `s` dies):
//   auto s = conn->prepare_cached("UPDATE t SET v = ?1 WHERE id = ?2");
//   auto changed = (*s)->execute(value, id);
//
//   // One-off write:
//   conn->execute("DELETE FROM file_changes WHERE id = ?1", id);
//
// Values always travel as bound parameters (?1, ?2, ...); never build SQL from outside input.
// Errors carry SQLite's own message text, which callers pass on unchanged.
//
// Threading: a connection does no locking of its own (SQLITE_OPEN_NOMUTEX). Use it from one
// thread at a time; the shared application connection lives in `DbState`, whose lock must be
// held while its statements, cached ones included, are in use.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <tl/expected.hpp>

#include "db/error.hpp"
#include "db/statement.hpp"
#include "db/statement_cache.hpp"

namespace korvane::db {

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX.
inline constexpr int kDefaultOpenFlags = 0x8046;
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};
inline constexpr std::size_t kStatementCacheCapacity = 16;

class Connection {
 public:
  // Opens (creating when missing) the database at `path`; a "file:" URI is accepted. Switches
  // on extended result codes and waits up to kBusyTimeout for another connection's lock. The file
  // is not touched further: no pragma runs and no table is made here.
  static tl::expected<Connection, Error> open(const std::filesystem::path& path,
                                              int flags = kDefaultOpenFlags);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Finalizes the cached statements and closes. Statements still alive keep the underlying
  // handle open until they are destroyed.
  ~Connection();

  // Runs every statement of `sql` in order; for fixed SQL only (no parameters).
  tl::expected<void, Error> execute_batch(std::string_view sql);

  // Prepares the first statement of `sql`. Text after it is an error, so that a caller never
  // believes a second statement ran.
  tl::expected<Statement, Error> prepare(std::string_view sql);

  // Like `prepare`, but reuses an idle statement with the same SQL text from the connection's
  // cache of up to kStatementCacheCapacity statements, and returns it there afterwards.
  tl::expected<CachedStatement, Error> prepare_cached(std::string_view sql);

  // Prepares `sql`, binds `args` to ?1..?N, runs it to completion and gives the changed-row
  // count.
  template <class... Args>
  tl::expected<std::int64_t, Error> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return tl::unexpected(stmt.error());
    return stmt->execute(args...);
  }

  std::int64_t last_insert_rowid() const;
  std::size_t cached_statements() const { return cache_ ? cache_->size() : 0; }

  // The raw handle, for library calls this layer does not wrap.
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  void close();

  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
};

}  // namespace korvane::db
