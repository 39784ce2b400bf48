#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "process/fd.hpp"

namespace korvane::process {

// A descriptor that becomes readable once `stop` is requested, so that poll() loops wake up
// on cancellation. fd() is -1 when the token can never be stopped.
class StopWaker {
 public:
  explicit StopWaker(std::stop_token stop);
  StopWaker(const StopWaker&) = delete;
  StopWaker& operator=(const StopWaker&) = delete;

  int fd() const { return fd_.get(); }

 private:
  struct Wake {
    int fd;
    void operator()() const noexcept;
  };
  Fd fd_;
  std::optional<std::stop_callback<Wake>> callback_;
};

// Milliseconds to pass to poll() for `deadline`: -1 without one, 0 once it has passed,
// rounded up so that a wake-up never comes early.
int poll_timeout_ms(std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace korvane::process
