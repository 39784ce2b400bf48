#include "modules/settings/providers/provider_error.hpp"

#include <gtest/gtest.h>

namespace korvane::settings::providers {
namespace {

TEST(ProviderErrorTest, ClassifiesByExactTexts) {
  struct Case {
    const char* text;
    bool rate_limit;
    bool retryable;
  };
  const Case cases[] = {
      {"", false, false},
      {"Http client error: connection reset", false, true},
      {"Http client error: ", false, true},
      {"http client error: connection reset", false, false},
      {"HTTP CLIENT ERROR", false, false},
      {"Invalid status code 429 Too Many Requests with message: slow down", true, true},
      {"CompletionError: ProviderError: code 14290", true, true},
      {"Too Many Requests", true, true},
      {"too many requests", false, false},
      {"model is overloaded", true, true},
      {"Overloaded", false, false},
      {"Invalid status code 503 Service Unavailable with message: ", false, true},
      {"request id 1503 failed", false, true},
      {"SERVICE UNAVAILABLE", false, true},
      {"Service Unavailable", false, true},
      {"{\"error\":{\"type\":\"SERVICE_UNAVAILABLE\"}}", false, true},
      {"service-unavailable", false, false},
      {"{\"Retry_After_Seconds\": 3}", false, true},
      {"Invalid status code 400 Bad Request with message: bad tool schema", false, false},
      {"Invalid status code 401 Unauthorized with message: invalid key", false, false},
      // Transient on every provider's word.
      {"Invalid status code 500 Internal Server Error with message: boom", false, true},
      {"Invalid status code 502 Bad Gateway with message: ", false, true},
      {"Invalid status code 504 Gateway Timeout with message: ", false, true},
      {"Invalid status code 408 Request Timeout with message: ", false, true},
      {"Invalid status code 404 Not Found with message: ", false, false},
      {"Invalid status code 422 Unprocessable Entity with message: ", false, false},
      // Answers cut short, as each wire reports them.
      {"CompletionError: ProviderError: stream ended before the answer finished", false, true},
      {"CompletionError: ProviderError: SSE Error: Stream ended", false, true},
      {"SSE Error: overloaded_error: Overloaded", true, true},
      {"SSE Error: api_error: Internal server error", false, true},
      {"answer stopped: SAFETY", false, false},
      // Never there on a later attempt, though it travels as a client error.
      {"CompletionError: ProviderError: Http client error: ChatGPT OAuth store is not configured",
       false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_provider_rate_limit_error(c.text), c.rate_limit) << c.text;
    EXPECT_EQ(is_retryable_provider_error(c.text), c.retryable) << c.text;
  }
}

using quorl::completion::CompletionError;
using quorl::completion::ProviderFailure;
using quorl::http_client::Error;
using quorl::http_client::StatusCode;

CompletionError status_error(std::uint16_t status, std::string body, std::string retry_after = "") {
  return CompletionError::failed(
      "status", quorl::completion::failure_of(Error(Error::InvalidStatusCodeWithMessage{
                    StatusCode{status}, std::move(body), std::move(retry_after)})));
}

CompletionError service_error(const char* error_object) {
  return CompletionError::failed(
      "in band", quorl::completion::service_failure(quorl::json::Value::parse(error_object)));
}

// Judged by the failure's kind and the status or type the service named, never by its text.
TEST(ProviderErrorTest, JudgesTheKindOfFailure) {
  using std::chrono::milliseconds;
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
  struct Case {
    const char* name;
    CompletionError error;
    bool retryable;
    bool rate_limited;
    std::optional<milliseconds> asked_wait;
  };
  const Case cases[] = {
      {"429", status_error(429, "slow down"), true, true, std::nullopt},
      {"429 asking 30 s", status_error(429, "", "30"), true, true, milliseconds(30'000)},
      {"429 asking past the cap", status_error(429, "", "3600"), true, true, milliseconds(60'000)},
      {"503 asking until a date", status_error(503, "", "Tue, 14 Nov 2023 22:13:25 GMT"), true,
       false, milliseconds(5'000)},
      {"Retry-After that is no wait", status_error(503, "", "soon"), true, false, std::nullopt},
      {"500", status_error(500, "boom"), true, false, std::nullopt},
      {"502", status_error(502, "<html>"), true, false, std::nullopt},
      {"504", status_error(504, ""), true, false, std::nullopt},
      {"408", status_error(408, ""), true, false, std::nullopt},
      {"529", status_error(529, R"({"type":"error","error":{"type":"overloaded_error"}})"), true,
       true, std::nullopt},
      {"400", status_error(400, "bad tool schema"), false, false, std::nullopt},
      {"401 whose message holds 429", status_error(401, "key 429 rejected, Too Many Requests"),
       false, false, std::nullopt},
      {"403", status_error(403, ""), false, false, std::nullopt},
      {"404", status_error(404, ""), false, false, std::nullopt},
      {"422", status_error(422, ""), false, false, std::nullopt},
      {"Gemini hint in the body",
       status_error(429,
                    R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED","details":[)"
                    R"({"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"7s"}]}})"),
       true, true, milliseconds(7'000)},
      {"hint longer than Retry-After",
       status_error(429, R"({"error":{"retry_after_seconds":2.5}})", "1"), true, true,
       milliseconds(2'500)},
      {"overloaded in the stream", service_error(R"({"type":"overloaded_error"})"), true, true,
       std::nullopt},
      {"api_error in the stream", service_error(R"({"type":"api_error","message":"x"})"), true,
       false, std::nullopt},
      {"UNAVAILABLE in the stream", service_error(R"({"code":503,"status":"UNAVAILABLE"})"), true,
       false, std::nullopt},
      {"INTERNAL in the stream", service_error(R"({"status":"INTERNAL"})"), true, false,
       std::nullopt},
      {"invalid request in the stream", service_error(R"({"type":"invalid_request_error"})"), false,
       false, std::nullopt},
      {"error object in a 200 body",
       CompletionError(Error(Error::InvalidContentType{
           "application/json",
           R"({"error":{"message":"Rate limit reached, retry","type":"rate_limit_exceeded"}})"})),
       true, true, std::nullopt},
      {"a JSON body that is no error",
       CompletionError(Error(Error::InvalidContentType{"application/json", R"({"id":1})"})), false,
       false, std::nullopt},
      {"transport", CompletionError(provider_error("connection reset")), true, false, std::nullopt},
      {"no OAuth store", CompletionError(provider_error("ChatGPT OAuth store is not configured")),
       false, false, std::nullopt},
      {"cut short",
       CompletionError::failed("cut", ProviderFailure::of(ProviderFailure::Kind::CutShort)), true,
       false, std::nullopt},
      {"stopped",
       CompletionError::failed("answer stopped: SAFETY",
                               ProviderFailure::of(ProviderFailure::Kind::Stopped)),
       false, false, std::nullopt},
      {"text only", CompletionError::provider("Invalid status code 503 with message: 429"), false,
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FailureVerdict verdict = judge_provider_failure(c.error, now);
    EXPECT_EQ(verdict.retryable, c.retryable);
    EXPECT_EQ(verdict.rate_limited, c.rate_limited);
    EXPECT_EQ(verdict.asked_wait, c.asked_wait);
  }
}

TEST(ProviderErrorTest, ReadsRetryAfterAsSecondsOrADate) {
  using std::chrono::milliseconds;
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);  // 22:13:20 GMT
  EXPECT_EQ(parse_retry_after("3", now), milliseconds(3'000));
  EXPECT_EQ(parse_retry_after(" 0 ", now), milliseconds(0));
  EXPECT_EQ(parse_retry_after("Tue, 14 Nov 2023 22:13:21 GMT", now), milliseconds(1'000));
  EXPECT_EQ(parse_retry_after("Tue, 14 Nov 2023 22:13:00 GMT", now), milliseconds(0));
  for (const char* bad : {"", "-1", "1.5", "3 s", "Tue, 14 Nov 2023", "tomorrow"}) {
    EXPECT_EQ(parse_retry_after(bad, now), std::nullopt) << bad;
  }
}

TEST(ProviderErrorTest, WrappedMessagesAreRetryableTransportErrors) {
  for (const char* message : {"ChatGPT OAuth session not found", "", "400 Bad Request"}) {
    const auto error = provider_error(message);
    ASSERT_NE(error.get<quorl::http_client::Error::Instance>(), nullptr);
    EXPECT_EQ(error.to_string(), std::string("Http client error: ") + message);
    EXPECT_TRUE(is_retryable_provider_error(error.to_string()));
  }
}

TEST(ProviderErrorTest, RedactsEveryOccurrenceOfEachSecret) {
  EXPECT_EQ(redact_secrets("key sk-1 and sk-12, tok", {"sk-1", "sk-12", "tok"}),
            "key [redacted] and [redacted], [redacted]");
  EXPECT_EQ(redact_secrets("aaaa", {"aa"}), "[redacted][redacted]");
  // Secrets that the replacement text contains do not touch the replacements.
  EXPECT_EQ(redact_secrets("x red t x", {"red", "t"}), "x [redacted] [redacted] x");
  EXPECT_EQ(redact_secrets("nothing", {"", "zz"}), "nothing");
}

}  // namespace
}  // namespace korvane::settings::providers
