/*
 * Decides whether a failed model request is sent again and after what wait. turn_retry packs the
 * policy into a callback: it checks the retry count against retry_limit, has
 * judge_provider_failure classify the failure, turns the verdict into a wait and tells the
 * observer. The verdict comes from the failure's kind first, then from its names and status, and
 * last from the wait the service asked for. No state is kept between calls; the number of retries
 * already made comes from the caller.
 */
#include "modules/agents/retry_policy.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <string>

#include "text/ascii.hpp"

namespace korvane::agents {
namespace {

using quorl::completion::ProviderFailure;
using std::chrono::milliseconds;

bool retryable_status(std::uint16_t status) {
  switch (status) {
    case 408:  // request time-out
    case 429:  // rate limited
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:  // Anthropic: overloaded
      return true;
    default:
      return false;
  }
}

bool rate_limit_status(std::uint16_t status) { return status == 429 || status == 529; }

// The error types and codes the services document as transient, the busy ones first.
constexpr std::array<std::string_view, 6> kBusyNames = {
    "overloaded_error",   "rate_limit_error",     "rate_limit_exceeded",
    "resource_exhausted", "server_is_overloaded", "slow_down"};
constexpr std::array<std::string_view, 8> kFailingNames = {"api_error",
                                                           "timeout_error",
                                                           "server_error",
                                                           "service_unavailable",
                                                           "service_unavailable_error",
                                                           "unavailable",
                                                           "internal",
                                                           "deadline_exceeded"};
// Documented as lasting however the service answers: no wait makes the next attempt succeed.
constexpr std::array<std::string_view, 1> kLastingNames = {"insufficient_quota"};

// Compares whole names, not parts of them, and tries the type before the code. The given name is
// lowercased first, so "RESOURCE_EXHAUSTED" matches; entries in the tables must therefore be
// lowercase themselves.
template <std::size_t N>
bool names_one_of(const ProviderFailure& failure, const std::array<std::string_view, N>& names) {
  for (const std::string* given : {&failure.type, &failure.code}) {
    if (given->empty()) continue;
    const std::string lower = quorl::text::ascii_lowercase(*given);
    if (std::find(names.begin(), names.end(), lower) != names.end()) return true;
  }
  return false;
}

// The shift doubles the wait with each retry: retries 1 to 4 wait 1, 2, 4 and 8 s, or 4, 8, 16 and
// 32 s when rate limited. Retry numbers start at 1, so the bare 500 or 2000 ms is not used.
milliseconds backoff_wait(std::uint32_t retry, bool rate_limited) {
  return milliseconds((rate_limited ? 2000 : 500) << retry);
}

// The wait before retry number `retry` (1 to `kMaxTurnRetries`) of a failure so judged.
milliseconds retry_wait(const FailureVerdict& verdict, std::uint32_t retry) {
  // An asked wait replaces the back-off even when it is shorter: 1 s asked by a busy service means
  // 1 s, not 4 s.
  return verdict.asked_wait.value_or(backoff_wait(retry, verdict.rate_limited));
}

}  // namespace

std::optional<milliseconds> parse_retry_after(std::string_view value,
                                              std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Anything past a day is a day: the cap applies long before.
    if (value.size() > 6) return milliseconds(86'400'000);
    // At most six digits get here, so stoll cannot overflow. "120" becomes 120,000 ms.
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  std::tm tm{};
  const std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole text must match; anything left after "GMT" makes the value unreadable rather than
  // half read.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, where mktime would shift the date by the machine's time zone.
  const auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (at <= now) return milliseconds(0);
  // Rounded up, so the wait does not end a fraction of a millisecond before the date.
  return std::chrono::ceil<milliseconds>(at - now);
}

std::uint32_t retry_limit(const quorl::completion::CompletionError& error) {
  return error.failure().kind == ProviderFailure::Kind::Handshake ? 1 : kMaxTurnRetries;
}

FailureVerdict judge_provider_failure(const quorl::completion::CompletionError& error,
                                      std::chrono::system_clock::time_point now) {
  const ProviderFailure failure = error.failure();
  FailureVerdict verdict;
  switch (failure.kind) {
    case ProviderFailure::Kind::Transport:
    case ProviderFailure::Kind::Handshake:
    case ProviderFailure::Kind::CutShort:
      verdict.retryable = true;
      return verdict;
    case ProviderFailure::Kind::Status:
    case ProviderFailure::Kind::ServiceError:
      break;
    case ProviderFailure::Kind::Stopped:
    case ProviderFailure::Kind::Other:
      return verdict;
  }
  // Must come before the status check: a 429 naming insufficient_quota would otherwise be retried
  // as a plain rate limit.
  if (names_one_of(failure, kLastingNames)) return verdict;
  const bool busy = names_one_of(failure, kBusyNames);
  // A status the service named decides; without one, its error type and code do.
  if (failure.status && *failure.status != 200) {
    verdict.retryable = retryable_status(*failure.status);
    // A busy name lengthens the waits but cannot make a status retryable: 503 with
    // overloaded_error is rate limited, 400 with the same name is not retried.
    verdict.rate_limited = verdict.retryable && (rate_limit_status(*failure.status) || busy);
  } else {
    verdict.retryable = busy || names_one_of(failure, kFailingNames);
    verdict.rate_limited = busy;
  }
  if (!verdict.retryable) return verdict;
  std::optional<milliseconds> asked = parse_retry_after(failure.retry_after, now);
  // The longer of the two wishes wins: a Retry-After of 5 s with a hint of 8 s gives 8 s.
  if (failure.retry_hint && (!asked || *failure.retry_hint > *asked)) asked = failure.retry_hint;
  // A wish for no wait at all is no wish: the back-off applies, so a busy service is not asked
  // again at once.
  if (asked && *asked > milliseconds(0)) verdict.asked_wait = std::min(*asked, kLongestAskedWait);
  return verdict;
}

quorl::agent::prompt_request::TurnRetry turn_retry(
    std::shared_ptr<const quorl::http_client::Timer> timer, RetryObserver observe) {
  return quorl::agent::prompt_request::TurnRetry{
      [observe = std::move(observe)](const quorl::completion::CompletionError& failure,
                                     std::uint32_t retries_made) -> std::optional<milliseconds> {
        // The limit follows the present failure, while the count covers the retries made so far. A
        // handshake failure after one retry for a transport failure therefore ends the retrying.
        if (retries_made >= retry_limit(failure)) return std::nullopt;
        const FailureVerdict verdict =
            judge_provider_failure(failure, std::chrono::system_clock::now());
        if (!verdict.retryable) return std::nullopt;
        // retries_made is 0 at the first failure, so that one is answered by retry number 1.
        const milliseconds wait = retry_wait(verdict, retries_made + 1);
        if (observe) observe(retries_made + 1, wait, failure);
        return wait;
      },
      std::move(timer)};
}

}  // namespace korvane::agents
