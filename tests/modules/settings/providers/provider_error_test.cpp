#include "modules/settings/providers/provider_error.hpp"

#include <gtest/gtest.h>

namespace korvane::settings::providers {
namespace {

using quorl::http_client::Error;

// Both travel as client-side transport errors and read alike; only the lasting one says that
// no later attempt can mend it.
TEST(ProviderErrorTest, WrappedMessagesAreClientErrors) {
  for (const char* message : {"ChatGPT OAuth session not found", "", "400 Bad Request"}) {
    const auto transient = provider_error(message);
    const auto lasting = lasting_provider_error(message);
    ASSERT_NE(transient.get<Error::Instance>(), nullptr);
    ASSERT_NE(lasting.get<Error::Instance>(), nullptr);
    EXPECT_FALSE(transient.get<Error::Instance>()->lasting);
    EXPECT_TRUE(lasting.get<Error::Instance>()->lasting);
    EXPECT_EQ(transient.to_string(), std::string("Http client error: ") + message);
    EXPECT_EQ(lasting.to_string(), transient.to_string());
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
