#include "db/connection.hpp"

#include <sqlite3.h>

#include <chrono>
#include <utility>

#include "db/sqlite_error.hpp"

namespace korvane::db {

namespace {

// SQLite's own busy timeout looks again at 100 ms steps after the first few: another process
// that commits and begins again between two looks keeps the lock every time, so a writer beside
// a busy one failed after its 5 s without ever seeing the lock free (seen with two processes
// writing notes while the disk was slow). Looking every millisecond finds those gaps; the bound
// is the same 5 s, counted on the clock.
int wait_for_lock(void*, int tries) {
  thread_local std::chrono::steady_clock::time_point since;
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) since = now;
  if (now - since >= kBusyTimeout) return 0;
  sqlite3_sleep(1);
  return 1;
}

}  // namespace

static_assert(kDefaultOpenFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

tl::expected<Connection, Error> Connection::open(const std::filesystem::path& path, int flags) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) {
    return tl::unexpected(Error{ErrorKind::InvalidPath, 0, "database path contains a NUL byte"});
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(native.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return tl::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_handler(db, &wait_for_lock, nullptr);
  return Connection(db);
}

Connection::Connection(sqlite3* db)
    : db_(db), cache_(std::make_shared<StatementCache>(kStatementCacheCapacity)) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (cache_) cache_->clear();
  cache_.reset();
  // close_v2 defers the close while borrowed statements are alive; they finalize on their own.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

tl::expected<void, Error> Connection::execute_batch(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error error{ErrorKind::Sqlite, rc, message ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  return tl::unexpected(std::move(error));
}

tl::expected<Statement, Error> Connection::prepare(std::string_view sql) {
  if (sql.empty()) {
    return tl::unexpected(Error{ErrorKind::InvalidSql, 0, "SQL text holds no statement"});
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return tl::unexpected(sqlite_error(db_, rc));
  if (stmt == nullptr) {
    return tl::unexpected(Error{ErrorKind::InvalidSql, 0, "SQL text holds no statement"});
  }
  Statement prepared(db_, stmt);
  const char* end = sql.data() + sql.size();
  for (const char* p = tail; p && p < end; ++p) {
    const char c = *p;
    if (c != ';' && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return tl::unexpected(Error{ErrorKind::InvalidSql, 0, "Multiple statements provided"});
    }
  }
  return prepared;
}

tl::expected<CachedStatement, Error> Connection::prepare_cached(std::string_view sql) {
  if (auto idle = cache_->take(sql)) {
    return CachedStatement(std::string(sql), std::move(*idle), cache_);
  }
  auto stmt = prepare(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  return CachedStatement(std::string(sql), std::move(*stmt), cache_);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

}  // namespace korvane::db
