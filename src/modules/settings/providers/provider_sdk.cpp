/*
 * Maps a provider type to a client kind through exact comparisons that fall through to OpenAi, and
 * separately recognises Moonshot by searching lowercased copies of the name, URL and model.
 */
#include "modules/settings/providers/provider_sdk.hpp"

#include <string>

#include "text/ascii.hpp"

namespace korvane::settings::providers {
namespace {

bool mentions(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

ProviderSdk resolve_sdk(std::string_view provider_type, std::string_view model) {
  if (provider_type == "anthropic" || provider_type == "minimax") return ProviderSdk::Anthropic;
  // The type alone does not decide here. The two listed models must match exactly; every other
  // model of this type goes to OpenAi.
  if (provider_type == "opencode-go") {
    return model == "minimax-m2.7" || model == "minimax-m2.5" ? ProviderSdk::Anthropic
                                                              : ProviderSdk::OpenAi;
  }
  if (provider_type == "gemini") return ProviderSdk::Gemini;
  if (provider_type == "ollama" || provider_type == "lmstudio") return ProviderSdk::OpenAiNoAuth;
  if (provider_type == "github-copilot") return ProviderSdk::GithubCopilot;
  if (provider_type == "chatgpt") return ProviderSdk::ChatGpt;
  return ProviderSdk::OpenAi;
}

bool is_moonshot_provider(const Provider& provider, std::string_view model) {
  const std::string name = quorl::text::ascii_lowercase(provider.name);
  if (mentions(name, "moonshot") || mentions(name, "kimi")) return true;
  const std::string url = quorl::text::ascii_lowercase(provider.base_url);
  // Searching inside the URL lets subdomains match: "api.moonshot.cn" is found through
  // "moonshot.cn".
  for (std::string_view domain : kMoonshotDomains) {
    if (mentions(url, domain)) return true;
  }
  if (mentions(url, kKimiApiHost)) return true;
  const std::string lowered_model = quorl::text::ascii_lowercase(model);
  // rfind with position 0 tests the start only, so "kimi-x" matches and "my-kimi-x" does not.
  return lowered_model.rfind("kimi-", 0) == 0 || lowered_model.rfind("moonshot-", 0) == 0;
}

}  // namespace korvane::settings::providers
