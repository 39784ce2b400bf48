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
      {"Invalid status code 500 Internal Server Error with message: boom", false, false},
      // Answers cut short, as each wire reports them.
      {"CompletionError: ProviderError: stream ended before the answer finished", false, true},
      {"CompletionError: ProviderError: SSE Error: Stream ended", false, true},
      {"SSE Error: overloaded_error: Overloaded", true, true},
      {"SSE Error: api_error: Internal server error", false, false},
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
