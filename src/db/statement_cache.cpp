/*
 * Moves idle statements out to a borrower and back, so no statement serves two borrowers at once.
 */
#include "db/statement_cache.hpp"

namespace korvane::db {

std::optional<Statement> StatementCache::take(std::string_view sql) {
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->sql == sql) {
      Statement stmt = std::move(it->stmt);
      idle_.erase(it);
      return stmt;
    }
  }
  return std::nullopt;
}

void StatementCache::give_back(std::string sql, Statement stmt) {
  if (capacity_ == 0) return;
  stmt.reset();
  idle_.push_front(Entry{std::move(sql), std::move(stmt)});
  while (idle_.size() > capacity_) idle_.pop_back();
}

CachedStatement::~CachedStatement() {
  if (!stmt_) return;
  // A moved-from handle still has `stmt_` engaged, but its emptied weak pointer fails to lock, so
  // nothing is returned.
  if (auto cache = cache_.lock()) cache->give_back(std::move(sql_), std::move(*stmt_));
}

}  // namespace korvane::db
