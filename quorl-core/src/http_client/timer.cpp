/*
 * Supplies one shared steady-clock timer, whose sleep ends at a deadline or a stop request, and
 * deadline arithmetic that cannot overflow upwards. Each sleep builds its own mutex and condition
 * variable, so sleepers on different threads share nothing.
 */
#include "http_client/timer.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace quorl::http_client {
namespace {

class SteadyTimer final : public Timer {
 public:
  Clock::time_point now() const override { return Clock::now(); }

  bool sleep_until(Clock::time_point deadline, std::stop_token stop) const override {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // Waits in slices of an hour so that far deadlines never reach the platform's time
    // conversions.
    for (;;) {
      auto now = Clock::now();
      if (now >= deadline) return !stop.stop_requested();
      auto slice = deadline - now > std::chrono::hours(1) ? now + std::chrono::hours(1) : deadline;
      // The predicate is constantly false, so a spurious wakeup cannot end the slice; only its end
      // or a stop request does.
      cv.wait_until(lock, stop, slice, [] { return false; });
      if (stop.stop_requested()) return false;
    }
  }
};

}  // namespace

std::shared_ptr<const Timer> steady_timer() {
  static const auto timer = std::make_shared<const SteadyTimer>();
  return timer;
}

Timer::Clock::time_point saturating_deadline(Timer::Clock::time_point now,
                                             std::chrono::nanoseconds delay) {
  auto room = Timer::Clock::time_point::max() - now;
  // Compared before adding, because overflow of the signed count in now + delay would be
  // undefined.
  if (delay >= room) return Timer::Clock::time_point::max();
  return now + std::chrono::duration_cast<Timer::Clock::duration>(delay);
}

}  // namespace quorl::http_client
