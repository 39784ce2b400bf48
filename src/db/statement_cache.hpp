#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/statement.hpp"

namespace korvane::db {

// Up to `capacity` idle prepared statements of one connection, keyed by their exact SQL text,
// least recently returned evicted first. Used only through `Connection::prepare_cached`.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}

  // Takes the idle statement for `sql` out of the cache, if there is one.
  std::optional<Statement> take(std::string_view sql);
  // Resets `stmt`, clears its bindings and keeps it under `sql`; finalizes the oldest beyond
  // capacity.
  void give_back(std::string sql, Statement stmt);
  void clear() { idle_.clear(); }
  std::size_t size() const { return idle_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::string sql;
    Statement stmt;
  };
  std::size_t capacity_;
  std::list<Entry> idle_;  // most recently returned first
};

// A statement borrowed from the cache; it goes back when this handle is destroyed. If the
// connection is gone by then, the statement is simply finalized.
class CachedStatement {
 public:
  CachedStatement(std::string sql, Statement stmt, std::weak_ptr<StatementCache> cache)
      : sql_(std::move(sql)), stmt_(std::move(stmt)), cache_(std::move(cache)) {}
  CachedStatement(CachedStatement&&) noexcept = default;
  CachedStatement& operator=(CachedStatement&&) noexcept = default;
  ~CachedStatement();

  Statement& operator*() { return *stmt_; }
  Statement* operator->() { return &*stmt_; }

  // Finalizes the statement instead of returning it to the cache.
  void discard() { stmt_.reset(); }

 private:
  std::string sql_;
  std::optional<Statement> stmt_;
  std::weak_ptr<StatementCache> cache_;
};

}  // namespace korvane::db
