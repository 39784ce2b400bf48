// The content blocks of Messages API messages, and the small records they carry: image and
// document sources with their media types, cache marks and tool-result items.
//
// Writing puts "type" first, then the fields in declaration order; an unset optional field
// leaves no key. Reading is strict: "type" may stand anywhere, must be present once and match
// one of the accepted spellings exactly; a field given twice, a required field missing or a
// value of the wrong JSON type fails the whole block with the JSON module's message. Keys a
// block does not have are skipped, and optional fields read as absent when missing or null.
// Blocks are plain values.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "completion/one_or_many.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace quorl::providers::anthropic::completion {

using quorl::completion::OneOrMany;

enum class CacheTtl { FiveMinutes, OneHour };  // "5m", "1h"
constexpr auto json_variants(const CacheTtl*) {
  return json::variants(std::pair{"5m", CacheTtl::FiveMinutes}, std::pair{"1h", CacheTtl::OneHour});
}

// The only kind of cache mark: "ephemeral", with an optional time to live.
struct CacheControl {
  std::optional<CacheTtl> ttl;
  friend bool operator==(const CacheControl&, const CacheControl&) = default;
};

enum class ImageFormat { JPEG, PNG, GIF, WEBP };
constexpr auto json_variants(const ImageFormat*) {
  return json::variants(
      std::pair{"image/jpeg", ImageFormat::JPEG}, std::pair{"image/png", ImageFormat::PNG},
      std::pair{"image/gif", ImageFormat::GIF}, std::pair{"image/webp", ImageFormat::WEBP});
}

// A base64 document is always a PDF and a text document always plain text: these hold no data
// and exist to put their media type on the wire and to insist on it when reading.
enum class DocumentFormat { PDF };
constexpr auto json_variants(const DocumentFormat*) {
  return json::variants(std::pair{"application/pdf", DocumentFormat::PDF});
}
enum class PlainTextMediaType { Plain };
constexpr auto json_variants(const PlainTextMediaType*) {
  return json::variants(std::pair{"text/plain", PlainTextMediaType::Plain});
}

struct ImageSource {
  struct Base64 {
    std::string data;  // base64 text, never decoded here
    ImageFormat media_type;
    friend bool operator==(const Base64&, const Base64&) = default;
  };
  struct Url {
    std::string url;
    friend bool operator==(const Url&, const Url&) = default;
  };
  std::variant<Base64, Url> value;
  friend bool operator==(const ImageSource&, const ImageSource&) = default;
};

struct DocumentSource {
  struct Base64 {
    std::string data;
    DocumentFormat media_type;
    friend bool operator==(const Base64&, const Base64&) = default;
  };
  struct Text {
    std::string data;  // the plain text itself
    PlainTextMediaType media_type;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Url {
    std::string url;
    friend bool operator==(const Url&, const Url&) = default;
  };
  std::variant<Base64, Text, Url> value;
  friend bool operator==(const DocumentSource&, const DocumentSource&) = default;
};

// One item of a tool_result block's "content".
struct ToolResultContent {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    ImageSource source;
    friend bool operator==(const Image&, const Image&) = default;
  };
  std::variant<Text, Image> value;

  // A text item holding the whole string; never fails.
  static ToolResultContent from_str(std::string text) { return {Text{std::move(text)}}; }
  friend bool operator==(const ToolResultContent&, const ToolResultContent&) = default;
};

// One block of a message's "content". Only Text, Image, ToolResult and Document carry a cache
// mark.
struct Content {
  struct Text {
    std::string text;
    std::optional<CacheControl> cache_control;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    ImageSource source;
    std::optional<CacheControl> cache_control;
    friend bool operator==(const Image&, const Image&) = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    json::Value input;  // any JSON value, null included
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  struct ToolResult {
    std::string tool_use_id;
    OneOrMany<ToolResultContent> content;
    std::optional<bool> is_error;
    std::optional<CacheControl> cache_control;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };
  struct Document {
    DocumentSource source;
    std::optional<CacheControl> cache_control;
    friend bool operator==(const Document&, const Document&) = default;
  };
  struct Thinking {
    std::string thinking;
    std::optional<std::string> signature;  // unset differs from ""
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct RedactedThinking {
    std::string data;
    friend bool operator==(const RedactedThinking&, const RedactedThinking&) = default;
  };
  std::variant<Text, Image, ToolUse, ToolResult, Document, Thinking, RedactedThinking> value;

  // The block's cache mark, or null for the kinds that cannot carry one.
  std::optional<CacheControl>* cache_control();
  friend bool operator==(const Content&, const Content&) = default;
};

json::Value to_json(const CacheControl& mark);
json::Value to_json(const ImageSource& source);
json::Value to_json(const DocumentSource& source);
json::Value to_json(const ToolResultContent& item);
json::Value to_json(const Content& block);

// The "content" of a tool_result block: a string (one text item), one item object, or a
// non-empty array of items.
json::Result<OneOrMany<ToolResultContent>> read_tool_result_items(const json::Node& node);

}  // namespace quorl::providers::anthropic::completion

namespace quorl::json {
#define QUORL_ANTHROPIC_READER(T)                                              \
  template <>                                                                  \
  struct Reader<providers::anthropic::completion::T> {                         \
    static Result<providers::anthropic::completion::T> read(const Node& node); \
  };
QUORL_ANTHROPIC_READER(CacheControl)
QUORL_ANTHROPIC_READER(ImageSource)
QUORL_ANTHROPIC_READER(DocumentSource)
QUORL_ANTHROPIC_READER(ToolResultContent)
QUORL_ANTHROPIC_READER(Content)
#undef QUORL_ANTHROPIC_READER
}  // namespace quorl::json
