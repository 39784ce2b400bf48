#include "modules/agents/chat/turn_part.hpp"

namespace korvane::agents::chat {

const nlohmann::ordered_json& SharedJson::null_value() {
  static const nlohmann::ordered_json null;
  return null;
}

std::string_view reasoning_format_name(ReasoningFormat format) {
  switch (format) {
    case ReasoningFormat::Encrypted:
      return "encrypted";
    case ReasoningFormat::Redacted:
      return "redacted";
    case ReasoningFormat::Text:
      break;
  }
  return "text";
}

}  // namespace korvane::agents::chat
