#pragma once

// The provider-neutral conversation: messages, their content items, and one JSON form of
// them (written, never read back, except `Text`). Every provider converts these records into
// its own wire form at its edge.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "completion/one_or_many.hpp"
#include "json/dump.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace quorl::completion {

using json::Value;

enum class ImageMediaType { JPEG, PNG, GIF, WEBP, HEIC, HEIF, SVG };
enum class AudioMediaType { WAV, MP3, AIFF, AAC, OGG, FLAC, M4A, PCM16, PCM24 };
enum class VideoMediaType { AVI, MP4, MPEG, MOV, WEBM };
enum class DocumentMediaType { PDF, TXT, RTF, HTML, CSS, MARKDOWN, CSV, XML, Javascript, Python };
enum class ImageDetail { Low, High, Auto };

// The JSON name ("png") and the variant name used by debug renderings ("PNG").
std::string_view json_name(ImageMediaType v);
std::string_view json_name(AudioMediaType v);
std::string_view json_name(VideoMediaType v);
std::string_view json_name(DocumentMediaType v);
std::string_view json_name(ImageDetail v);
std::string debug(ImageMediaType v);
std::string debug(AudioMediaType v);
std::string debug(VideoMediaType v);
std::string debug(DocumentMediaType v);
std::string debug(ImageDetail v);

// "application/pdf", "text/plain", "text/rtf", ..., "application/x-python".
std::string_view mime_type(DocumentMediaType v);

// Exact, case-sensitive match of the seven image mime types; anything else is nullopt.
std::optional<ImageMediaType> image_media_type_from_mime_type(std::string_view mime);
// "image/jpeg", "image/png", ..., "image/svg+xml".
std::string_view to_mime_type(ImageMediaType v);

// Where a media item's content is.
struct DocumentSourceKind {
  struct Url {
    std::string value;
    friend bool operator==(const Url&, const Url&) = default;
  };
  struct Base64 {
    std::string value;
    friend bool operator==(const Base64&, const Base64&) = default;
  };
  struct Raw {
    std::vector<std::uint8_t> value;
    friend bool operator==(const Raw&, const Raw&) = default;
  };
  struct String {
    std::string value;
    friend bool operator==(const String&, const String&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<Url, Base64, Raw, String, Unknown> value;

  static DocumentSourceKind url(std::string s) { return {Url{std::move(s)}}; }
  static DocumentSourceKind base64(std::string s) { return {Base64{std::move(s)}}; }
  static DocumentSourceKind raw(std::vector<std::uint8_t> b) { return {Raw{std::move(b)}}; }
  static DocumentSourceKind string(std::string s) { return {String{std::move(s)}}; }
  static DocumentSourceKind unknown() { return {Unknown{}}; }

  // Url, Base64 and String show their text; Raw "<binary data>"; Unknown "<unknown>".
  std::string to_string() const;
  friend bool operator==(const DocumentSourceKind&, const DocumentSourceKind&) = default;
};

struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
// Reads {"text": "..."} (other keys ignored) or ["..."].
constexpr auto json_fields(const Text*) {
  return json::record("Text", json::field("text", &Text::text));
}

struct Image {
  DocumentSourceKind data;
  std::optional<ImageMediaType> media_type;
  std::optional<ImageDetail> detail;
  std::optional<Value> additional_params;
  friend bool operator==(const Image&, const Image&) = default;
};

struct Audio {
  DocumentSourceKind data;
  std::optional<AudioMediaType> media_type;
  std::optional<Value> additional_params;
  friend bool operator==(const Audio&, const Audio&) = default;
};

struct Video {
  DocumentSourceKind data;
  std::optional<VideoMediaType> media_type;
  std::optional<Value> additional_params;
  friend bool operator==(const Video&, const Video&) = default;
};

// A document as message content (the context document of a request is request::Document).
struct Document {
  DocumentSourceKind data;
  std::optional<DocumentMediaType> media_type;
  std::optional<Value> additional_params;
  friend bool operator==(const Document&, const Document&) = default;
};

struct ToolFunction {
  std::string name;
  Value arguments;
  friend bool operator==(const ToolFunction&, const ToolFunction&) = default;
};

struct ToolCall {
  std::string id;
  std::optional<std::string> call_id;
  ToolFunction function;
  std::optional<std::string> signature;
  std::optional<Value> additional_params;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ToolResultContent {
  std::variant<Text, Image> value;

  // A tool's output as tool-result content: one text item holding it unchanged, unless it is
  // JSON carrying a "response" and image "parts", or describing one image. Never fails.
  static OneOrMany<ToolResultContent> from_tool_output(std::string output);

  friend bool operator==(const ToolResultContent&, const ToolResultContent&) = default;
};

struct ToolResult {
  std::string id;
  std::optional<std::string> call_id;
  OneOrMany<ToolResultContent> content;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

struct UserContent {
  std::variant<Text, ToolResult, Image, Audio, Video, Document> value;

  static UserContent text(std::string t) { return {Text{std::move(t)}}; }
  friend bool operator==(const UserContent&, const UserContent&) = default;
};

struct ReasoningContent {
  struct Text {
    std::string text;
    std::optional<std::string> signature;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Encrypted {
    std::string value;
    friend bool operator==(const Encrypted&, const Encrypted&) = default;
  };
  struct Redacted {
    std::string data;
    friend bool operator==(const Redacted&, const Redacted&) = default;
  };
  struct Summary {
    std::string value;
    friend bool operator==(const Summary&, const Summary&) = default;
  };
  std::variant<Text, Encrypted, Redacted, Summary> value;
  friend bool operator==(const ReasoningContent&, const ReasoningContent&) = default;
};

struct Reasoning {
  std::optional<std::string> id;
  std::vector<ReasoningContent> content;

  // One text block, no signature, no id.
  static Reasoning new_(std::string text);
  static Reasoning new_with_signature(std::string text, std::optional<std::string> signature);
  Reasoning with_id(std::string id) &&;
  friend bool operator==(const Reasoning&, const Reasoning&) = default;
};

struct AssistantContent {
  std::variant<Text, ToolCall, Reasoning, Image> value;

  static AssistantContent text(std::string t) { return {Text{std::move(t)}}; }
  friend bool operator==(const AssistantContent&, const AssistantContent&) = default;
};

struct Message {
  struct System {
    std::string content;
    friend bool operator==(const System&, const System&) = default;
  };
  struct User {
    OneOrMany<UserContent> content;
    friend bool operator==(const User&, const User&) = default;
  };
  struct Assistant {
    std::optional<std::string> id;
    OneOrMany<AssistantContent> content;
    friend bool operator==(const Assistant&, const Assistant&) = default;
  };
  std::variant<System, User, Assistant> value;

  // A user message of one text item.
  static Message user(std::string text);
  static Message system(std::string text) { return {System{std::move(text)}}; }
  static Message assistant(std::string text, std::optional<std::string> id = std::nullopt);

  // The text of a user message's first text item; nullopt otherwise.
  std::optional<std::string> rag_text() const;
  friend bool operator==(const Message&, const Message&) = default;
};

// The failure of converting a neutral record into a provider's wire form.
struct MessageError {
  struct ConversionError {
    std::string reason;
  };
  std::variant<ConversionError> value;

  static MessageError conversion(std::string reason) {
    return {ConversionError{std::move(reason)}};
  }
  std::string to_string() const;  // "Message conversion error: {}"
  std::string debug() const;      // "ConversionError(\"...\")"
};

// The neutral JSON form, as an in-memory value. The only failure is a media record whose
// `additional_params` is present and neither an object nor null.
json::Result<Value> to_json(const Message& v);
json::Result<Value> to_json(const UserContent& v);
json::Result<Value> to_json(const AssistantContent& v);
json::Result<Value> to_json(const ToolResultContent& v);
json::Result<Value> to_json(const ToolResult& v);
json::Result<Value> to_json(const Image& v);
json::Result<Value> to_json(const Audio& v);
json::Result<Value> to_json(const Video& v);
json::Result<Value> to_json(const Document& v);
Value to_json(const Text& v);
Value to_json(const ToolCall& v);
Value to_json(const ToolFunction& v);
Value to_json(const Reasoning& v);
Value to_json(const ReasoningContent& v);
Value to_json(const DocumentSourceKind& v);

template <class T>
json::Result<Value> to_json(const OneOrMany<T>& list) {
  Value out = Value::array();
  for (const auto& item : list) {
    json::Result<Value> element = json::Result<Value>(to_json(item));
    if (!element) return element;
    out.push_back(std::move(*element));
  }
  return out;
}

// The same form as compact JSON text.
template <class T>
json::Result<std::string> to_json_string(const T& v) {
  json::Result<Value> value = json::Result<Value>(to_json(v));
  if (!value) return tl::unexpected(std::move(value.error()));
  return json::dump(*value);
}

// Diagnostic renderings, as provider conversions quote records in their error messages:
// `Text(Text { text: "hi" })`, `Image { data: Base64("..."), media_type: Some(PNG), ... }`.
std::string debug(const Message& v);
std::string debug(const UserContent& v);
std::string debug(const AssistantContent& v);
std::string debug(const ToolResultContent& v);
std::string debug(const ToolResult& v);
std::string debug(const Text& v);
std::string debug(const Image& v);
std::string debug(const Audio& v);
std::string debug(const Video& v);
std::string debug(const Document& v);
std::string debug(const ToolCall& v);
std::string debug(const ToolFunction& v);
std::string debug(const Reasoning& v);
std::string debug(const ReasoningContent& v);
std::string debug(const DocumentSourceKind& v);

template <class T>
std::string debug(const OneOrMany<T>& list) {
  std::string out = "OneOrMany { first: " + debug(list.first()) + ", rest: [";
  for (std::size_t i = 0; i < list.rest().size(); ++i) {
    if (i > 0) out += ", ";
    out += debug(list.rest()[i]);
  }
  return out + "] }";
}

}  // namespace quorl::completion
