// The clock and the sleep of code that waits: an event source between reconnections. Tests
// give their own Timer so that they control time instead of sleeping.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

namespace quorl::http_client {

class Timer {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Timer() = default;
  virtual Clock::time_point now() const = 0;
  // Blocks until `deadline` has passed or `stop` is requested; false when stopped. Any deadline
  // is allowed, Clock::time_point::max() included. May be called from several threads at once.
  virtual bool sleep_until(Clock::time_point deadline, std::stop_token stop) const = 0;
};

// The steady clock and a real, stop-aware sleep.
std::shared_ptr<const Timer> steady_timer();

// `now` plus `delay`, saturated at the clock's largest time point.
Timer::Clock::time_point saturating_deadline(Timer::Clock::time_point now,
                                             std::chrono::nanoseconds delay);

}  // namespace quorl::http_client
