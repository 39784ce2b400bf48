#pragma once

// The payload of "chat-interactive-prompt", with which a tool shows the user questions.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace korvane::agents::interactive_prompt {

inline constexpr const char* kEventName = "chat-interactive-prompt";

enum class InteractivePromptSource { Native, Acp };
enum class InteractivePromptKind { Choice, Confirm, Text };

struct InteractivePromptOption {
  std::string label;
  std::string value;
};

struct InteractivePromptItem {
  std::string id;
  std::string text;
  InteractivePromptKind kind = InteractivePromptKind::Text;
  std::optional<std::vector<InteractivePromptOption>> options;  // key left out when absent
};

struct InteractivePromptEvent {
  std::string session_id;
  InteractivePromptSource source = InteractivePromptSource::Native;
  std::string request_id;
  std::optional<std::string> message;  // key left out when absent
  std::vector<InteractivePromptItem> items;
  bool allow_refusal = false;

  nlohmann::ordered_json to_json() const;
};

}  // namespace korvane::agents::interactive_prompt
