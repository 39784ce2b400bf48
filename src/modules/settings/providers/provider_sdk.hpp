#pragma once

// Which client kind serves a provider type. Pure functions; any thread.

#include <string_view>

#include "modules/settings/providers/provider.hpp"

namespace korvane::settings::providers {

enum class ProviderSdk { Anthropic, OpenAi, OpenAiNoAuth, Gemini, GithubCopilot, ChatGpt };

// The kind for a provider type (and, for "opencode-go", the model). Exact, case-sensitive
// comparisons; unknown types, "moonshotai" among them, speak OpenAI chat completions.
ProviderSdk resolve_sdk(std::string_view provider_type, std::string_view model);

// Moonshot (Kimi) models need their own sub-agent handling: recognised by the provider's name,
// its base URL's host or the model's name, ignoring ASCII letter case.
bool is_moonshot_provider(const Provider& provider, std::string_view model);

inline constexpr std::string_view kMoonshotDomains[] = {"moonshot.ai", "moonshot.cn"};
inline constexpr std::string_view kKimiApiHost = "api.kimi.com";

}  // namespace korvane::settings::providers
