#pragma once

#include <string>

namespace korvane::settings::providers {

// One row of the `providers` table. A plain value: copies carry all seven fields.
struct Provider {
  std::string id;
  std::string type;  // "moonshotai", "anthropic", "gemini", "chatgpt", ...
  std::string name;
  std::string api_key;     // may be empty; never log it
  std::string base_url;    // may be empty
  bool is_custom = false;  // added by the user rather than built in
  std::string created_at;

  // Base URL for the Anthropic Messages kind: trailing "/" removed, a final "/v1" dropped;
  // for "minimax" that "/v1" becomes "/anthropic".
  std::string anthropic_base_url_string() const;
};

}  // namespace korvane::settings::providers
