// How an event source spaces its reconnection attempts.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace quorl::http_client::retry {

// The reconnections scheduled since the last successful connection: how many (1 for the first)
// and the delay used for the last of them.
struct RetryRecord {
  std::size_t count = 0;
  std::chrono::nanoseconds delay{0};
  friend bool operator==(const RetryRecord&, const RetryRecord&) = default;
};

class RetryPolicy {
 public:
  virtual ~RetryPolicy() = default;
  // The delay before the next attempt, or nullopt to give up. `previous` is absent for the first
  // failure after a successful connection (or of the first connection).
  virtual std::optional<std::chrono::nanoseconds> retry(
      const std::optional<RetryRecord>& previous) const = 0;
  // A reconnection time sent by the server.
  virtual void set_reconnection_time(std::chrono::nanoseconds duration) = 0;
};

// Doubles the delay from `start` up to `max_duration`. Every duration is saturated, never
// overflows, so any reconnection time a server sends is safe.
class ExponentialBackoff final : public RetryPolicy {
 public:
  // The values every event source uses: 300 ms, doubling, at most 5 s, no limit on attempts.
  ExponentialBackoff() = default;
  ExponentialBackoff(std::chrono::nanoseconds start, double factor,
                     std::optional<std::chrono::nanoseconds> max_duration,
                     std::optional<std::size_t> max_retries);

  std::optional<std::chrono::nanoseconds> retry(
      const std::optional<RetryRecord>& previous) const override;
  // `start` becomes `duration`; `max_duration` rises to it when it was lower.
  void set_reconnection_time(std::chrono::nanoseconds duration) override;

  std::chrono::nanoseconds start() const { return start_; }
  std::optional<std::chrono::nanoseconds> max_duration() const { return max_duration_; }

 private:
  std::optional<std::size_t> max_retries_;
  std::chrono::nanoseconds start_ = std::chrono::milliseconds(300);
  std::optional<std::chrono::nanoseconds> max_duration_ = std::chrono::seconds(5);
  double factor_ = 2.0;
};

}  // namespace quorl::http_client::retry
