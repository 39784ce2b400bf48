/*
 * Computes each delay from the previous one, which the caller passes in; the policy itself counts
 * no attempts and changes only when a server sends a reconnection time. With the defaults the
 * delays run 300, 600, 1200, 2400, 4800 and then 5000 ms.
 */
#include "http_client/retry/retry_policy.hpp"

#include <algorithm>
#include <cmath>

namespace quorl::http_client::retry {

ExponentialBackoff::ExponentialBackoff(std::chrono::nanoseconds start, double factor,
                                       std::optional<std::chrono::nanoseconds> max_duration,
                                       std::optional<std::size_t> max_retries)
    : max_retries_(max_retries), start_(start), max_duration_(max_duration), factor_(factor) {}

std::optional<std::chrono::nanoseconds> ExponentialBackoff::retry(
    const std::optional<RetryRecord>& previous) const {
  if (!previous) return start_;
  // With a limit of 3, a record counting 3 gives up.
  if (max_retries_ && previous->count >= *max_retries_) return std::nullopt;
  // Seconds as a float, scaled, rounded back to whole nanoseconds.
  double seconds = static_cast<double>(previous->delay.count()) / 1e9 * factor_;
  double nanos = std::round(seconds * 1e9);
  std::chrono::nanoseconds next;
  // Negated so that NaN saturates too; converting NaN or a value beyond the range to an integer is
  // undefined.
  if (!(nanos < static_cast<double>(std::chrono::nanoseconds::max().count()))) {
    next = std::chrono::nanoseconds::max();
  } else if (nanos <= 0) {
    next = std::chrono::nanoseconds(0);
  } else {
    next = std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
  }
  if (max_duration_) next = std::min(next, *max_duration_);
  return next;
}

void ExponentialBackoff::set_reconnection_time(std::chrono::nanoseconds duration) {
  start_ = duration;
  // Otherwise the old cap would cut the second delay below the time the server asked for.
  if (max_duration_ && *max_duration_ < duration) max_duration_ = duration;
}

}  // namespace quorl::http_client::retry
