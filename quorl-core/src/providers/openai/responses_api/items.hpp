// Records that the Responses API both sends back (output items, Part of a response) and takes as
// input (the same items replayed in a later request): statuses, reasoning summaries, function
// calls and assistant content parts.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "completion/message.hpp"
#include "json/json_utils.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace quorl::providers::openai::responses_api {

enum class ToolStatus { InProgress, Completed, Incomplete };
constexpr auto json_variants(const ToolStatus*) {
  return json::variants(std::pair{"in_progress", ToolStatus::InProgress},
                        std::pair{"completed", ToolStatus::Completed},
                        std::pair{"incomplete", ToolStatus::Incomplete});
}

// {"type": "summary_text", "text": ...}; no other kind exists.
struct ReasoningSummary {
  std::string text;
  friend bool operator==(const ReasoningSummary&, const ReasoningSummary&) = default;
};

// A function call made by the model. "arguments" travels as a JSON string holding JSON text: an
// empty or blank string reads as {}, text that does not parse fails the item.
struct OutputFunctionCall {
  std::string id;
  json::Value arguments;
  std::string call_id;
  std::string name;
  ToolStatus status = ToolStatus::Completed;
  friend bool operator==(const OutputFunctionCall&, const OutputFunctionCall&) = default;
};
constexpr auto json_fields(const OutputFunctionCall*) {
  return json::record("OutputFunctionCall", json::field("id", &OutputFunctionCall::id),
                      json::field("arguments", &OutputFunctionCall::arguments)
                          .read_with(&json::stringified_json::deserialize)
                          .write_with(&json::stringified_json::serialize),
                      json::field("call_id", &OutputFunctionCall::call_id),
                      json::field("name", &OutputFunctionCall::name),
                      json::field("status", &OutputFunctionCall::status));
}

// One part of an assistant message: {"type": "output_text", "text"} or {"type": "refusal",
// "refusal"}; any other type fails.
struct AssistantContent {
  struct Refusal {
    std::string refusal;
    friend bool operator==(const Refusal&, const Refusal&) = default;
  };
  std::variant<quorl::completion::Text, Refusal> value;
  friend bool operator==(const AssistantContent&, const AssistantContent&) = default;
};
constexpr auto json_fields(const AssistantContent::Refusal*) {
  return json::record("Refusal", json::field("refusal", &AssistantContent::Refusal::refusal));
}

}  // namespace quorl::providers::openai::responses_api

namespace quorl::json {

template <>
struct Reader<providers::openai::responses_api::ReasoningSummary> {
  static Result<providers::openai::responses_api::ReasoningSummary> read(const Node& node);
};
template <>
struct Writer<providers::openai::responses_api::ReasoningSummary> {
  static Value write(const providers::openai::responses_api::ReasoningSummary& summary);
};
template <>
struct Reader<providers::openai::responses_api::AssistantContent> {
  static Result<providers::openai::responses_api::AssistantContent> read(const Node& node);
};
template <>
struct Writer<providers::openai::responses_api::AssistantContent> {
  static Value write(const providers::openai::responses_api::AssistantContent& content);
};

}  // namespace quorl::json
