/*
 * Builds transport errors that differ only in a flag marking the failure as lasting, and masks
 * secrets in a text with a single left-to-right scan.
 */
#include "modules/settings/providers/provider_error.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace korvane::settings::providers {

quorl::http_client::Error provider_error(std::string message) {
  return quorl::http_client::Error(quorl::http_client::Error::Instance{std::move(message)});
}

quorl::http_client::Error lasting_provider_error(std::string message) {
  return quorl::http_client::Error(quorl::http_client::Error::Instance{std::move(message), true});
}

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
  // One pass over the original text, longest secret first, so a replacement is never searched
  // again for another secret.
  std::vector<std::string_view> found;
  for (const auto& secret : secrets) {
    // An empty secret would match at every position and consume nothing, so the scan below would
    // never end.
    if (!secret.empty() && text.find(secret) != std::string::npos) found.push_back(secret);
  }
  if (found.empty()) return text;
  // With secrets "ab" and "abcd", the text "abcdx" becomes "[redacted]x"; trying the shorter one
  // first would leave "cdx" readable.
  std::sort(found.begin(), found.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto match = std::find_if(found.begin(), found.end(),
                              [&](std::string_view secret) { return rest.starts_with(secret); });
    if (match != found.end()) {
      out += "[redacted]";
      rest.remove_prefix(match->size());
    } else {
      out.push_back(rest.front());
      rest.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace korvane::settings::providers
