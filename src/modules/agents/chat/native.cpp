/*
 * Either test is enough: model "MiniMax-x" matches under any provider type, while "minimax-x"
 * needs the type "minimax".
 */
#include "modules/agents/chat/native.hpp"

namespace korvane::agents::chat {

bool should_normalize_think_tag_reasoning(const settings::providers::Provider& provider,
                                          std::string_view model) {
  return provider.type == "minimax" || model.starts_with("MiniMax-");
}

}  // namespace korvane::agents::chat
