/*
 * Lets a poll loop wake on a stop request and sleep no longer than its deadline; the stop callback
 * writes to an eventfd to make it readable.
 */
#include "process/stop_waker.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

namespace korvane::process {

void StopWaker::Wake::operator()() const noexcept {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

StopWaker::StopWaker(std::stop_token stop) {
  if (!stop.stop_possible()) return;
  fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // If stop was already requested, the callback runs right here and the descriptor is readable
  // from the start.
  if (fd_) callback_.emplace(stop, Wake{fd_.get()});
}

int poll_timeout_ms(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= left.zero()) return 0;
  // With 0.3 ms left this gives 1; a 0 would make a waiting loop spin.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace korvane::process
