/*
 * Derives a URL without changing the row: "h/v1//" gives "h", or "h/anthropic" for "minimax".
 */
#include "modules/settings/providers/provider.hpp"

#include <string_view>

namespace korvane::settings::providers {

std::string Provider::anthropic_base_url_string() const {
  std::string_view url = base_url;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  constexpr std::string_view kV1 = "/v1";
  // The size test must come first: on a shorter URL the subtraction would wrap and substr would
  // throw.
  const bool ends_in_v1 = url.size() >= kV1.size() && url.substr(url.size() - kV1.size()) == kV1;
  if (type == "minimax") {
    if (ends_in_v1) return std::string(url.substr(0, url.size() - kV1.size())) + "/anthropic";
    return std::string(url);
  }
  if (ends_in_v1) url.remove_suffix(kV1.size());
  return std::string(url);
}

}  // namespace korvane::settings::providers
