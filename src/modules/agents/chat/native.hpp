#pragma once

#include <string_view>

#include "modules/settings/providers/provider.hpp"

namespace korvane::agents::chat {

// Whether the run's assistant text carries reasoning inline in "<think>" tags: MiniMax models,
// recognised by the provider type "minimax" or a model id starting "MiniMax-" (both exact).
bool should_normalize_think_tag_reasoning(const settings::providers::Provider& provider,
                                          std::string_view model);

}  // namespace korvane::agents::chat
