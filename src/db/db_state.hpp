#pragma once

#include <mutex>

#include "db/connection.hpp"

namespace korvane::db {

// The application's one shared connection behind a blocking lock. A user takes the lock with
// `lock()` and keeps the returned guard for as long as it runs statements (cached statements
// included: let them go before the guard). Never hold the guard across a network call, a wait
// or an event emit.
class DbState {
 public:
  explicit DbState(Connection connection) : connection_(std::move(connection)) {}

  class Guard {
   public:
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_; }

   private:
    friend class DbState;
    Guard(std::mutex& mutex, Connection* connection) : lock_(mutex), connection_(connection) {}
    std::unique_lock<std::mutex> lock_;
    Connection* connection_;
  };

  Guard lock() { return Guard(mutex_, &connection_); }

 private:
  std::mutex mutex_;
  Connection connection_;
};

}  // namespace korvane::db
