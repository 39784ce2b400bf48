// The records of a Messages API request around the content blocks: the message with its role,
// the system text block, the tool definition and the tool choice, each written as an ordered
// JSON object ("type" first where a record has one). They are only ever written.
//
// `Message::try_from` converts one neutral message: system text becomes a user turn of one text
// block, user items become one block each, assistant items become their blocks with thinking
// and redacted thinking first, then text, then tool_use (the service refuses any other order
// when thinking is present; each group keeps its order). The first item the service cannot
// carry ends the conversion with a fixed text ("Audio is not supported in Anthropic", ...).
#pragma once

#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "completion/message.hpp"
#include "json/value.hpp"
#include "providers/anthropic/completion/content.hpp"

namespace quorl::providers::anthropic::completion {

namespace neutral = quorl::completion;

enum class Role { User, Assistant };

struct Message {
  Role role = Role::User;
  OneOrMany<Content> content;

  static tl::expected<Message, neutral::MessageError> try_from(neutral::Message message);
  friend bool operator==(const Message&, const Message&) = default;
};

// A block of the body's "system" list; the text form is its only form.
struct SystemContent {
  std::string text;
  std::optional<CacheControl> cache_control;
  friend bool operator==(const SystemContent&, const SystemContent&) = default;
};

struct ToolDefinition {
  std::string name;
  std::optional<std::string> description;  // written as null when absent
  json::Value input_schema;
};

struct ToolChoice {
  struct Auto {};
  struct Any {};
  struct None {};
  struct Tool {
    std::string name;
  };
  std::variant<Auto, Any, None, Tool> value;
};

json::Value to_json(const Message& message);
json::Value to_json(const SystemContent& block);
json::Value to_json(const ToolDefinition& tool);
json::Value to_json(const ToolChoice& choice);

// The item conversions the message conversion is made of.
tl::expected<Content, neutral::MessageError> content_from(neutral::UserContent item);
tl::expected<ToolResultContent, neutral::MessageError> tool_result_content_from(
    neutral::ToolResultContent item);

}  // namespace quorl::providers::anthropic::completion
