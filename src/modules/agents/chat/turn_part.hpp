#pragma once

// One element of an agent run's transcript. The run's output carries the list, the verification
// gate reads it and the sub-agent tool contributes `SubagentPart`s.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::agents::chat {

enum class ReasoningFormat : std::uint8_t { Text = 0, Encrypted = 1, Redacted = 2 };

// "text", "encrypted" or "redacted", as events write it.
std::string_view reasoning_format_name(ReasoningFormat format);

struct TextPart {
  std::string text;
  bool operator==(const TextPart&) const = default;
};

struct ReasoningPart {
  std::optional<std::string> id;
  std::optional<std::string> text;
  std::optional<std::string> signature;
  ReasoningFormat format = ReasoningFormat::Text;
  bool operator==(const ReasoningPart&) const = default;
};

// A JSON value that is replaced whole, never changed in place: copies share it, so the
// transcript and the in-flight record hold one tree per tool call and result, not two.
class SharedJson {
 public:
  SharedJson() = default;
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, SharedJson> &&
             std::constructible_from<nlohmann::ordered_json, T &&>)
  SharedJson(T&& value)  // NOLINT(google-explicit-constructor): stands for the value it holds
      : value_(std::make_shared<const nlohmann::ordered_json>(std::forward<T>(value))) {}
  SharedJson(nlohmann::ordered_json::initializer_list_t init)
      : value_(std::make_shared<const nlohmann::ordered_json>(init)) {}

  const nlohmann::ordered_json& get() const { return value_ ? *value_ : null_value(); }
  operator const nlohmann::ordered_json&() const { return get(); }  // NOLINT
  const nlohmann::ordered_json* operator->() const { return &get(); }

  friend bool operator==(const SharedJson& a, const SharedJson& b) {
    return a.value_ == b.value_ || a.get() == b.get();
  }

 private:
  static const nlohmann::ordered_json& null_value();
  std::shared_ptr<const nlohmann::ordered_json> value_;  // empty for null
};

struct ToolCallPart {
  std::string internal_call_id;
  std::optional<std::string> provider_call_id;
  std::string name;
  SharedJson arguments;
  bool operator==(const ToolCallPart&) const = default;
};

struct ToolResultPart {
  std::string internal_call_id;
  SharedJson output;
  bool operator==(const ToolResultPart&) const = default;
};

struct CancelledPart {
  std::optional<std::string> reason;
  bool operator==(const CancelledPart&) const = default;
};

struct ErrorPart {
  std::string message;
  bool operator==(const ErrorPart&) const = default;
};

// One tool call a child agent made, with its result once it arrived.
struct SubagentInnerToolCall {
  std::string id;
  std::string name;
  nlohmann::ordered_json arguments;
  std::optional<nlohmann::ordered_json> result;
  bool operator==(const SubagentInnerToolCall&) const = default;
};

// One sub-agent dispatch. `status` is "ok", "error" or "timeout"; `result` is the child's final
// text and stays empty unless the dispatch ended "ok".
struct SubagentPart {
  std::string subagent_call_id;
  std::string subagent_type;
  std::string display_name;
  std::string task;
  std::string status;
  std::vector<SubagentInnerToolCall> inner_calls;
  std::string result;
  std::uint64_t tool_call_count = 0;
  std::uint64_t elapsed_ms = 0;
  bool operator==(const SubagentPart&) const = default;
};

using TurnPart = std::variant<TextPart, ReasoningPart, ToolCallPart, ToolResultPart, CancelledPart,
                              ErrorPart, SubagentPart>;

}  // namespace korvane::agents::chat
