/*
 * Turns streaming records into JSON payloads and sends collector pieces as events.
 * emit_stream_text_piece wraps a piece in a borrowing record, and emit_event calls its to_json and
 * passes the result on under the record's kName. ordered_json keeps insertion order, so moving an
 * assignment in a to_json changes the payload.
 */
#include "modules/agents/chat/events.hpp"

namespace korvane::agents::chat {

using nlohmann::ordered_json;

namespace {
ordered_json optional_text(const std::optional<std::string_view>& value) {
  // Both branches are ordered_json because the conditional needs one type. A present but empty
  // string stays "", distinct from null.
  return value ? ordered_json(*value) : ordered_json(nullptr);
}
}  // namespace

ordered_json TextDeltaEvent::to_json() const {
  ordered_json j = ordered_json::object();
  j["session_id"] = session_id;
  j["text"] = text;
  return j;
}

ordered_json ReasoningDeltaEvent::to_json() const {
  ordered_json j = ordered_json::object();
  j["session_id"] = session_id;
  j["id"] = optional_text(id);
  j["text"] = text;
  return j;
}

ordered_json ReasoningEvent::to_json() const {
  ordered_json j = ordered_json::object();
  j["session_id"] = session_id;
  j["id"] = optional_text(id);
  j["text"] = optional_text(text);
  j["signature"] = optional_text(signature);
  j["format"] = reasoning_format_name(format);
  return j;
}

ordered_json ToolCallDeltaEvent::to_json() const {
  ordered_json j = ordered_json::object();
  j["session_id"] = session_id;
  j["internal_call_id"] = internal_call_id;
  // The kind also picks the key that holds content: Name with "read" gives
  // "kind":"name","name":"read", and no "delta" key.
  if (kind == Kind::Name) {
    j["kind"] = "name";
    j["name"] = content;
  } else {
    j["kind"] = "delta";
    j["delta"] = content;
  }
  return j;
}

ordered_json ToolCallEvent::to_json() const {
  ordered_json j = ordered_json::object();
  j["session_id"] = session_id;
  j["internal_call_id"] = internal_call_id;
  j["provider_call_id"] = optional_text(provider_call_id);
  j["name"] = name;
  // Copies the referenced JSON value as a nested value, not as quoted text; the referenced object
  // must still be alive here.
  j["arguments"] = arguments;
  return j;
}

ordered_json ErrorEvent::to_json() const {
  ordered_json j = ordered_json::object();
  j["session_id"] = session_id;
  j["message"] = message;
  return j;
}

ordered_json DoneEvent::to_json() const {
  ordered_json j = ordered_json::object();
  j["session_id"] = session_id;
  return j;
}

tl::expected<void, std::string> emit_stream_text_piece(const app::AppHandle& app,
                                                       std::string_view session_id,
                                                       StreamTextPiece piece) {
  tl::expected<void, app::EmitError> sent;
  if (piece.kind == StreamTextPiece::Kind::Text) {
    sent = emit_event(app, TextDeltaEvent{session_id, piece.text});
  } else {
    std::optional<std::string_view> id;
    // The view stays valid through the emit: piece is a by-value parameter, and to_json copies the
    // characters into the payload.
    if (piece.id) id = *piece.id;
    sent = emit_event(app, ReasoningDeltaEvent{session_id, id, piece.text});
  }
  if (!sent) return tl::unexpected(sent.error().to_string());
  return {};
}

}  // namespace korvane::agents::chat
