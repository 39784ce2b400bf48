#include "tool/tool_error.hpp"

namespace quorl::tool {

namespace {
constexpr std::string_view kToolCallPrefix = "ToolCallError: ";
}

std::string ToolError::to_string() const {
  if (const auto* json_error = std::get_if<json::Error>(&cause_)) {
    return "JsonError: " + json_error->to_string();
  }
  const std::string& text = std::get<ToolCallFailure>(cause_).text;
  // A tool that already names the kind keeps its text, so the prefix is not doubled here.
  if (text.starts_with(kToolCallPrefix)) return text;
  return std::string(kToolCallPrefix) + text;
}

std::string ToolSetError::to_string() const {
  switch (kind_) {
    case Kind::ToolCallError:
      return std::string(kToolCallPrefix) + std::get<ToolError>(cause_).to_string();
    case Kind::ToolNotFoundError:
      return "ToolNotFoundError: " + std::get<std::string>(cause_);
    case Kind::JsonError:
      return "JsonError: " + std::get<json::Error>(cause_).to_string();
    case Kind::CallInterrupted:
      return "Tool call interrupted";
  }
  return {};
}

}  // namespace quorl::tool
