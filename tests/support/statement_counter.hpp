#pragma once

// Counts the statements a connection starts, through sqlite3_trace_v2, while this object lives.

#include <sqlite3.h>

#include <cstddef>
#include <string>
#include <vector>

#include "db/connection.hpp"

namespace korvane::testing {

class StatementCounter {
 public:
  explicit StatementCounter(db::Connection& conn) : db_(conn.handle()) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementCounter::on_trace, this);
  }
  ~StatementCounter() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StatementCounter(const StatementCounter&) = delete;
  StatementCounter& operator=(const StatementCounter&) = delete;

  std::size_t count() const { return statements_.size(); }
  // The SQL text of each statement started, in order.
  const std::vector<std::string>& statements() const { return statements_; }

 private:
  static int on_trace(unsigned, void* self, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    static_cast<StatementCounter*>(self)->statements_.emplace_back(sql ? sql : "");
    return 0;
  }

  sqlite3* db_;
  std::vector<std::string> statements_;
};

}  // namespace korvane::testing
