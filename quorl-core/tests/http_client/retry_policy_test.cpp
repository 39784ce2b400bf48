/*
 * Pins down the exact delays of the exponential back-off by replaying runs of failures. Each delay
 * that the policy returns goes, with a running count, into the record for the next call, so the
 * progress of a run lives in that record and not in the policy, which is const while it is asked.
 * A server's reconnection time is set on the policy before the run starts.
 */
#include "http_client/retry/retry_policy.hpp"

#include <gtest/gtest.h>

namespace quorl::http_client::retry {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The delays of consecutive failures without a successful connection in between.
std::vector<nanoseconds> delays(const RetryPolicy& policy, int n) {
  std::vector<nanoseconds> out;
  std::optional<RetryRecord> record;
  for (int i = 0; i < n; ++i) {
    auto d = policy.retry(record);
    // No delay means that the policy has given up, so the result can be shorter than n.
    if (!d) break;
    out.push_back(*d);
    record = RetryRecord{record ? record->count + 1 : 1, *d};
  }
  return out;
}

TEST(ExponentialBackoff, DoublesFrom300MsUpTo5Seconds) {
  ExponentialBackoff policy;
  EXPECT_EQ(delays(policy, 8),
            (std::vector<nanoseconds>{300ms, 600ms, 1200ms, 2400ms, 4800ms, 5s, 5s, 5s}));
}

TEST(ExponentialBackoff, ReconnectionTimeFromTheServer) {
  struct Case {
    nanoseconds server;
    std::vector<nanoseconds> expected;
  };
  const Case cases[] = {
      {10s, {10s, 10s, 10s}},  // the cap rises to the server's value
      {100ms, {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5s}},
      {nanoseconds::max(), {nanoseconds::max(), nanoseconds::max()}},  // saturates
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server.count());
    ExponentialBackoff policy;
    policy.set_reconnection_time(c.server);
    EXPECT_EQ(delays(policy, static_cast<int>(c.expected.size())), c.expected);
  }
}

TEST(ExponentialBackoff, StopsAfterMaxRetriesAndRoundsToWholeNanoseconds) {
  ExponentialBackoff policy(nanoseconds(3), 1.5, std::nullopt, 3);
  // 3 * 1.5 = 4.5 -> 5 (nearest), 5 * 1.5 = 7.5 -> 8; then three retries are spent.
  EXPECT_EQ(delays(policy, 10), (std::vector<nanoseconds>{3ns, 5ns, 8ns}));
  ExponentialBackoff no_cap(1h, 1e30, std::nullopt, std::nullopt);
  // The product is far more than nanoseconds can count, so it has to be clamped: converting such a
  // double to an integer is undefined.
  EXPECT_EQ(no_cap.retry(RetryRecord{1, 1h}), nanoseconds::max());
}

}  // namespace
}  // namespace quorl::http_client::retry
