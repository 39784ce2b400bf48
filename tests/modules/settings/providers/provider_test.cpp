/*
 * Checks by table how a provider's base URL is turned into the one used for the Anthropic API,
 * depending on the provider type.
 */
#include "modules/settings/providers/provider.hpp"

#include <gtest/gtest.h>

namespace korvane::settings::providers {
namespace {

TEST(ProviderTest, AnthropicBaseUrl) {
  struct Case {
    const char* type;
    const char* base_url;
    const char* expected;
  };
  const Case cases[] = {
      {"minimax", "https://api.minimax.io/v1/", "https://api.minimax.io/anthropic"},
      {"minimax", "https://api.minimax.io/v1", "https://api.minimax.io/anthropic"},
      {"minimax", "https://api.minimax.io/", "https://api.minimax.io"},
      {"anthropic", "https://api.minimax.io/v1/", "https://api.minimax.io"},
      {"anthropic", "https://api.anthropic.com", "https://api.anthropic.com"},
      {"anthropic", "https://h//v1//", "https://h/"},  // only one "/v1" goes; slashes before stay
      {"anthropic", "https://h/v1/v1", "https://h/v1"},
      {"opencode-go", "https://h/zen/go/v1", "https://h/zen/go"},
      {"anthropic", "", ""},
      {"anthropic", "///", ""},
      {"anthropic", "https://h/api/v10", "https://h/api/v10"},
  };
  for (const auto& c : cases) {
    Provider p;
    p.type = c.type;
    p.base_url = c.base_url;
    EXPECT_EQ(p.anthropic_base_url_string(), c.expected) << c.type << " " << c.base_url;
  }
}

}  // namespace
}  // namespace korvane::settings::providers
