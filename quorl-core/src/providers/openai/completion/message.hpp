// The chat-completions wire form of a conversation and its conversion from the neutral
// messages (completion/message.hpp).
//
// Every conversion consumes or copies its input, does no I/O and cannot throw. A neutral record
// with no form on this wire (an image in a tool result, a raw image, a video, ...) fails with a
// MessageError whose text names the case; the first failing message, and within it the first
// failing item, wins.
#pragma once

#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "completion/message.hpp"
#include "completion/one_or_many.hpp"
#include "json/value.hpp"

namespace quorl::providers::openai::completion {

namespace neutral = quorl::completion;

struct ImageUrl {
  std::string url;
  neutral::ImageDetail detail = neutral::ImageDetail::Auto;
};

struct InputAudio {
  std::string data;
  neutral::AudioMediaType format = neutral::AudioMediaType::MP3;
};

struct SystemContent {
  std::string text;
};

struct UserContent {
  struct Text {
    std::string text;
  };
  struct Image {
    ImageUrl image_url;
  };
  struct Audio {
    InputAudio input_audio;
  };
  std::variant<Text, Image, Audio> value;
};

struct AssistantContent {
  struct Text {
    std::string text;
  };
  struct Refusal {
    std::string refusal;
  };
  std::variant<Text, Refusal> value;
};

struct AudioAssistant {
  std::string id;
};

struct Function {
  std::string name;
  json::Value arguments;
};

// Its type is always "function".
struct ToolCall {
  std::string id;
  Function function;
};

// Its type is always "text".
struct ToolResultContent {
  std::string text;
};

struct ToolResultContentValue {
  std::variant<std::string, std::vector<ToolResultContent>> value;
  // A text becomes a list of one part holding it; a list is copied.
  ToolResultContentValue to_array() const;
};

struct Message {
  struct System {
    neutral::OneOrMany<SystemContent> content;
    std::optional<std::string> name;
  };
  struct User {
    neutral::OneOrMany<UserContent> content;
    std::optional<std::string> name;
  };
  struct Assistant {
    std::vector<AssistantContent> content;
    std::optional<std::string> refusal;
    std::optional<AudioAssistant> audio;
    std::optional<std::string> name;
    std::vector<ToolCall> tool_calls;
    std::optional<std::string> reasoning_content;
  };
  struct ToolResult {
    std::string tool_call_id;
    ToolResultContentValue content;
  };
  std::variant<System, User, Assistant, ToolResult> value;
};

// One neutral message becomes none, one or several wire messages: a user message holding tool
// results becomes one tool message per result (its other items are dropped); an assistant
// message with neither text nor tool calls becomes nothing.
tl::expected<std::vector<Message>, neutral::MessageError> messages_from(
    const neutral::Message& message);
// "tool_call_id" is the result's id; its texts are joined with line feeds.
tl::expected<Message, neutral::MessageError> tool_message_from(const neutral::ToolResult& result);
tl::expected<UserContent, neutral::MessageError> user_content_from(
    const neutral::UserContent& item);
ToolCall tool_call_from(const neutral::ToolCall& call);

// JSON writers; members in the wire order, unset optional members left out.
json::Value to_json(const Message& message);
json::Value to_json(const std::vector<Message>& messages);
json::Value to_json(const ToolCall& call);
// {"url": ..., "detail": "low" | "high" | "auto"}
json::Value to_json(const ImageUrl& image_url);
// {"data": ..., "format": the media type's JSON name}
json::Value to_json(const InputAudio& input_audio);

}  // namespace quorl::providers::openai::completion
