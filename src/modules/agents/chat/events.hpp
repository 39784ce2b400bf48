#pragma once

// The events an agent run emits while it streams, and their JSON payloads. Every payload is an
// object whose keys are written in the order declared here; an absent optional value is written
// as null with its key kept. Records borrow their strings from the caller.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "app/app_handle.hpp"
#include "modules/agents/chat/think_tag_normalizer.hpp"
#include "modules/agents/chat/turn_part.hpp"

namespace korvane::agents::chat {

struct TextDeltaEvent {
  static constexpr std::string_view kName = "chat-text-delta";
  std::string_view session_id;
  std::string_view text;
  nlohmann::ordered_json to_json() const;
};

struct ReasoningDeltaEvent {
  static constexpr std::string_view kName = "chat-reasoning-delta";
  std::string_view session_id;
  std::optional<std::string_view> id;
  std::string_view text;
  nlohmann::ordered_json to_json() const;
};

struct ReasoningEvent {
  static constexpr std::string_view kName = "chat-reasoning";
  std::string_view session_id;
  std::optional<std::string_view> id;
  std::optional<std::string_view> text;
  std::optional<std::string_view> signature;
  ReasoningFormat format = ReasoningFormat::Text;
  nlohmann::ordered_json to_json() const;
};

struct ToolCallDeltaEvent {
  static constexpr std::string_view kName = "chat-tool-call-delta";
  // `Name` carries the tool's name as streamed, `Delta` a piece of argument text.
  enum class Kind { Name, Delta };
  std::string_view session_id;
  std::string_view internal_call_id;
  Kind kind = Kind::Delta;
  std::string_view content;
  nlohmann::ordered_json to_json() const;
};

struct ToolCallEvent {
  static constexpr std::string_view kName = "chat-tool-call";
  std::string_view session_id;
  std::string_view internal_call_id;
  std::optional<std::string_view> provider_call_id;
  std::string_view name;
  const nlohmann::ordered_json& arguments;
  nlohmann::ordered_json to_json() const;
};

struct ErrorEvent {
  static constexpr std::string_view kName = "chat-error";
  std::string_view session_id;
  std::string_view message;
  nlohmann::ordered_json to_json() const;
};

// Sent when a run stops on its cancel flag.
struct DoneEvent {
  static constexpr std::string_view kName = "chat-cancelled";
  std::string_view session_id;
  nlohmann::ordered_json to_json() const;
};

// Emits any of the records above under its own name.
template <class Event>
tl::expected<void, app::EmitError> emit_event(const app::AppHandle& app, const Event& event) {
  return app.emit(Event::kName, event.to_json());
}

// Emits one piece of the transcript collector as "chat-text-delta" or "chat-reasoning-delta".
// Fails with the emit error's text.
tl::expected<void, std::string> emit_stream_text_piece(const app::AppHandle& app,
                                                       std::string_view session_id,
                                                       StreamTextPiece piece);

}  // namespace korvane::agents::chat
