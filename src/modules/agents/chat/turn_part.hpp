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

// A tool's output text as a JSON value: the parsed document, or the text as a JSON string when
// it is not one JSON document.
nlohmann::ordered_json normalize_tool_result_output(std::string_view text);

// A JSON value that is replaced whole, never changed in place: copies share it, so the
// transcript and the in-flight record hold one per tool call and result, not two. It is kept as a
// text that reads back as the value (its compact JSON text, or a tool's output as it came), not as
// a tree: a tree of small members costs several times its text, and a run keeps one per tool call
// and result to its end. Readers get the value parsed anew; they are few and read it once.
class SharedJson {
 public:
  SharedJson() = default;
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, SharedJson> &&
           std::constructible_from<nlohmann::ordered_json, T&&>)
      SharedJson(T&& value)  // NOLINT(google-explicit-constructor): stands for the value it holds
      : SharedJson(Tree{nlohmann::ordered_json(std::forward<T>(value))}) {}
  SharedJson(nlohmann::ordered_json::initializer_list_t init)
      : SharedJson(Tree{nlohmann::ordered_json(init)}) {}

  // The value a text stands for, kept as the text itself: the JSON document it holds, or else the
  // text as a string (what `normalize_tool_result_output` gives).
  static SharedJson from_text(std::string text);

  nlohmann::ordered_json get() const;
  operator nlohmann::ordered_json() const { return get(); }  // NOLINT

  // `value->member` reads a parsed copy that lives to the end of the expression.
  struct Arrow {
    nlohmann::ordered_json value;
    const nlohmann::ordered_json* operator->() const { return &value; }
  };
  Arrow operator->() const { return Arrow{get()}; }

  // Made from null. (A tool's output text is never taken for null here, even "null".)
  bool empty() const { return stored_ == nullptr; }
  // Whether both are the same stored value (a copy), not two equal ones.
  bool shares_storage_with(const SharedJson& other) const { return stored_ == other.stored_; }

  friend bool operator==(const SharedJson& a, const SharedJson& b);

 private:
  struct Tree {
    nlohmann::ordered_json value;
  };
  // `text` holds the value unless `tree` does: a value whose compact text would not read back
  // as the same value (a NaN, text that is not UTF-8) stays a tree.
  struct Stored {
    std::string text;
    std::optional<nlohmann::ordered_json> tree;
  };
  explicit SharedJson(Tree tree);

  std::shared_ptr<const Stored> stored_;  // empty for null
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

// A value held behind a shared immutable pointer: copies share it. For parts far larger than the
// others and rare, so that every part of a transcript is not as large as they are.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(T value)  // NOLINT(google-explicit-constructor): stands for the value it holds
      : value_(std::make_shared<const T>(std::move(value))) {}

  const T& get() const { return value_ ? *value_ : empty(); }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    return a.value_ == b.value_ || a.get() == b.get();
  }

 private:
  static const T& empty() {
    static const T value{};
    return value;
  }
  std::shared_ptr<const T> value_;  // empty only when moved from or default-made
};

using TurnPart = std::variant<TextPart, ReasoningPart, ToolCallPart, ToolResultPart, CancelledPart,
                              ErrorPart, Boxed<SubagentPart>>;

// The sub-agent dispatch a part holds, or null.
inline const SubagentPart* subagent_part(const TurnPart& part) {
  const auto* boxed = std::get_if<Boxed<SubagentPart>>(&part);
  return boxed != nullptr ? &boxed->get() : nullptr;
}

}  // namespace korvane::agents::chat
