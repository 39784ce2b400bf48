/*
 * Checks two classifiers by table: resolve_sdk, which maps a provider type and model name to the
 * SDK that serves them, and is_moonshot_provider, which looks at a provider's name, base URL and
 * model. Both are called directly, with no client built.
 */
#include "modules/settings/providers/provider_sdk.hpp"

#include <gtest/gtest.h>

namespace korvane::settings::providers {
namespace {

TEST(ProviderSdkTest, ResolvesEveryProviderType) {
  struct Case {
    const char* type;
    const char* model;
    ProviderSdk sdk;
  };
  // Types match by exact case and anything unmatched falls back to OpenAi, including "Anthropic"
  // and the empty type. The model matters for opencode-go, where the two lower-case MiniMax names
  // choose Anthropic.
  const Case cases[] = {
      {"anthropic", "claude-sonnet-4", ProviderSdk::Anthropic},
      {"Anthropic", "claude-sonnet-4", ProviderSdk::OpenAi},
      {"minimax", "MiniMax-M2", ProviderSdk::Anthropic},
      {"opencode-go", "minimax-m2.7", ProviderSdk::Anthropic},
      {"opencode-go", "minimax-m2.5", ProviderSdk::Anthropic},
      {"opencode-go", "MINIMAX-M2.7", ProviderSdk::OpenAi},
      {"opencode-go", "glm-4.6", ProviderSdk::OpenAi},
      {"gemini", "gemini-2.5-pro", ProviderSdk::Gemini},
      {"ollama", "qwen3", ProviderSdk::OpenAiNoAuth},
      {"lmstudio", "qwen3", ProviderSdk::OpenAiNoAuth},
      {"github-copilot", "gpt-4.1", ProviderSdk::GithubCopilot},
      {"chatgpt", "gpt-5", ProviderSdk::ChatGpt},
      {"moonshotai", "kimi-k2.6", ProviderSdk::OpenAi},
      {"openai", "gpt-4.1", ProviderSdk::OpenAi},
      {"", "", ProviderSdk::OpenAi},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_sdk(c.type, c.model), c.sdk) << c.type << " " << c.model;
  }
}

TEST(ProviderSdkTest, RecognisesMoonshotProviders) {
  struct Case {
    const char* name;
    const char* base_url;
    const char* model;
    bool moonshot;
  };
  // Any one of the three signs is enough. Name and URL match regardless of case; a neutral model
  // such as "glm" leaves the decision to them. The model has to begin with the prefix: "Kimi-K2.6"
  // counts, but the bare "kimi" and "my-kimi-k2" do not.
  const Case cases[] = {
      {"My KIMI account", "https://proxy.example/v1", "gpt-4.1", true},
      {"MoonShot", "", "", true},
      {"Proxy", "https://API.MOONSHOT.AI/v1", "glm", true},
      {"Proxy", "https://api.moonshot.cn/v1", "glm", true},
      {"Proxy", "https://api.kimi.com/coding/v1", "glm", true},
      {"Proxy", "https://proxy.example/v1", "Kimi-K2.6", true},
      {"Proxy", "https://proxy.example/v1", "moonshot-v1-8k", true},
      {"Proxy", "https://proxy.example/v1", "kimi", false},
      {"Proxy", "https://proxy.example/v1", "my-kimi-k2", false},
      {"OpenAI", "https://api.openai.com/v1", "gpt-4.1", false},
  };
  for (const auto& c : cases) {
    Provider p;
    p.name = c.name;
    p.base_url = c.base_url;
    EXPECT_EQ(is_moonshot_provider(p, c.model), c.moonshot) << c.name << " " << c.model;
  }
}

}  // namespace
}  // namespace korvane::settings::providers
