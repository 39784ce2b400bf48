/*
 * Checks how a client is set up from a key, builder options and caller headers, without sending a
 * request. Two tables feed inputs straight to the base address clean-up and the default output
 * token limits. The others go through AnthropicClientBuilder: build() yields either a client,
 * whose base address and headers are compared, or an error, whose exact text is compared. Header
 * comparisons include order, so adding or moving a default header changes the expected lists.
 */
#include "providers/anthropic/client.hpp"

#include <gtest/gtest.h>

namespace quorl::providers::anthropic {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Copies the entries into a plain vector, whose equality covers order and repeated names as well
// as content.
Headers headers_of(const AnthropicClient& client) {
  Headers out;
  for (const auto& [name, value] : client.headers().entries()) out.emplace_back(name, value);
  return out;
}

TEST(AnthropicClient, BaseUrlNormalisation) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/v1/messages/", "https://h"},
      {"https://h/v1///", "https://h"},
      {"https://h/messages", "https://h"},
      {"https://h/v1/v1", "https://h/v1"},
      {"https://h/v1/", "https://h"},
      {"https://h/V1", "https://h/V1"},
      {"https://h/v1/messages/v1", "https://h/v1/messages"},
      {"https://h/x//v1", "https://h/x/"},
      {"https://h/anthropic", "https://h/anthropic"},
      {"", ""},
      {"/", ""},
      {"/v1", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_anthropic_base_url(in), out) << in;
}

TEST(AnthropicClient, DefaultOutputTokenLimitsByName) {
  // Names match by case-sensitive prefix, so a dated suffix keeps its limit and claude-opus-4x
  // still gets 64000, while a leading anthropic/ matches nothing.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"claude-opus-4-6", 128000},         {"claude-opus-4-6-20260101", 128000},
      {"claude-opus-4-5-20251101", 64000}, {"claude-opus-4x", 64000},
      {"claude-sonnet-4-5", 64000},        {"claude-haiku-4-5", 64000},
      {"claude-haiku-4", std::nullopt},    {"anthropic/claude-sonnet-4", std::nullopt},
      {"Claude-sonnet-4", std::nullopt},   {"minimax-m2.7", std::nullopt},
  };
  for (const auto& [model, limit] : cases) {
    EXPECT_EQ(default_max_tokens_for_model(model), limit) << model;
    EXPECT_EQ(AnthropicExt{}.default_max_tokens(model), limit) << model;
  }
}

TEST(AnthropicClient, DefaultHeadersInOrder) {
  auto plain =
      AnthropicClientBuilder(AnthropicKey("sk-\tk\xc3\xa9")).base_url("https://h/v1/").build();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->base_url(), "https://h");
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas. Tab
  // and bytes above 0x7F are accepted in a value.
  EXPECT_EQ(headers_of(*plain),
            (Headers{{"anthropic-version", "2023-06-01"}, {"x-api-key", "sk-\tk\xc3\xa9"}}));

  AnthropicBuilder beta;
  beta.beta_features = {"a-2025", "b-2026"};
  auto with_beta = AnthropicClientBuilder(AnthropicKey("k"), beta).build();
  ASSERT_TRUE(with_beta);
  EXPECT_EQ(with_beta->base_url(), "https://api.anthropic.com");
  EXPECT_EQ(headers_of(*with_beta), (Headers{{"anthropic-version", "2023-06-01"},
                                             {"anthropic-beta", "a-2025,b-2026"},
                                             {"x-api-key", "k"}}));

  // Caller headers come first, and a key header among them, whatever its case, stops the builder's
  // own key from being added.
  http_client::HeaderMap given;
  given.append("X-Api-Key", "kept");
  auto preset = AnthropicClientBuilder(AnthropicKey("dropped")).http_headers(given).build();
  ASSERT_TRUE(preset);
  EXPECT_EQ(headers_of(*preset),
            (Headers{{"x-api-key", "kept"}, {"anthropic-version", "2023-06-01"}}));
}

TEST(AnthropicClient, IllegalHeaderBytesFailWithoutShowingTheValue) {
  AnthropicBuilder bad_version;
  bad_version.api_version = "2023\n06";
  AnthropicBuilder bad_beta;
  bad_beta.beta_features = {"ok", "b\r"};
  const std::pair<const char*, AnthropicClientBuilder> cases[] = {
      {"key with line feed", AnthropicClientBuilder(AnthropicKey("sk-secret\n"))},
      {"key with DEL", AnthropicClientBuilder(AnthropicKey("sk-secret\x7f"))},
      {"version", AnthropicClientBuilder(AnthropicKey("sk-secret"), bad_version)},
      {"beta", AnthropicClientBuilder(AnthropicKey("sk-secret"), bad_beta)},
  };
  for (const auto& [name, builder] : cases) {
    auto client = AnthropicClientBuilder(builder).build();
    // Ends the test before error() is asked of a result that holds a client.
    ASSERT_FALSE(client) << name;
    EXPECT_EQ(client.error().to_string(),
              "Header value outside of legal range: failed to parse header value")
        << name;
  }
}

}  // namespace
}  // namespace quorl::providers::anthropic
