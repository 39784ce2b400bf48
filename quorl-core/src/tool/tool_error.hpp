#pragma once

// The errors of one tool call, nested in this order: a tool's own failure or unreadable
// arguments (ToolError), then the tool set's view of a call (ToolSetError). Their texts become
// the tool's result for the model, so they are exact.

#include <string>
#include <variant>

#include "json/error.hpp"

namespace quorl::tool {

// A tool's own error, kept as its display text.
struct ToolCallFailure {
  std::string text;
};

class ToolError {
 public:
  static ToolError json_error(json::Error error) { return ToolError(std::move(error)); }
  static ToolError tool_call_error(std::string text) {
    return ToolError(ToolCallFailure{std::move(text)});
  }

  bool is_json_error() const { return std::holds_alternative<json::Error>(cause_); }
  bool is_tool_call_error() const { return std::holds_alternative<ToolCallFailure>(cause_); }

  // "JsonError: {}", or "ToolCallError: {}" unless the tool's own text already begins with
  // that prefix.
  std::string to_string() const;

 private:
  explicit ToolError(std::variant<json::Error, ToolCallFailure> cause) : cause_(std::move(cause)) {}
  std::variant<json::Error, ToolCallFailure> cause_;
};

class ToolSetError {
 public:
  enum class Kind { ToolCallError, ToolNotFoundError, JsonError, CallInterrupted };

  static ToolSetError tool_call_error(ToolError error) {
    return ToolSetError(Kind::ToolCallError, std::move(error));
  }
  static ToolSetError tool_not_found(std::string name) {
    return ToolSetError(Kind::ToolNotFoundError, std::move(name));
  }
  static ToolSetError json_error(json::Error error) {
    return ToolSetError(Kind::JsonError, std::move(error));
  }
  static ToolSetError call_interrupted() { return ToolSetError(Kind::CallInterrupted, {}); }

  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  using Cause = std::variant<std::monostate, ToolError, std::string, json::Error>;
  ToolSetError(Kind kind, Cause cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  Cause cause_;
};

}  // namespace quorl::tool
