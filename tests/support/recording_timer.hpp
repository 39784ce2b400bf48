// A Timer for tests of code that waits: records each wait instead of sleeping; time stands still
// at its zero. Waits may come from several threads; read them once those threads are done.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "http_client/timer.hpp"

namespace korvane::test_support {

class RecordingTimer : public quorl::http_client::Timer {
 public:
  Clock::time_point now() const override { return Clock::time_point{}; }
  bool sleep_until(Clock::time_point deadline, std::stop_token stop) const override {
    {
      std::lock_guard lock(mutex_);
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now()));
    }
    if (on_sleep) on_sleep();
    return !stop.stop_requested();
  }
  mutable std::vector<std::chrono::milliseconds> waits;
  std::function<void()> on_sleep;

 private:
  mutable std::mutex mutex_;
};

}  // namespace korvane::test_support
