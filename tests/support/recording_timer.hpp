// A Timer for tests of code that waits: records each wait instead of sleeping; time stands still
// at its zero.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <vector>

#include "http_client/timer.hpp"

namespace korvane::test_support {

class RecordingTimer : public quorl::http_client::Timer {
 public:
  Clock::time_point now() const override { return Clock::time_point{}; }
  bool sleep_until(Clock::time_point deadline, std::stop_token stop) const override {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now()));
    if (on_sleep) on_sleep();
    return !stop.stop_requested();
  }
  mutable std::vector<std::chrono::milliseconds> waits;
  std::function<void()> on_sleep;
};

}  // namespace korvane::test_support
