// The records of the Messages event stream: one StreamingEvent per event's data text.
//
// Reading is strict: the text must hold exactly one JSON object (white space around it
// allowed); "type" may stand anywhere among its keys, must be present once and be a string. An
// event type this reader does not know reads as Unknown (so does "error": its payload is not
// kept), and so does a delta type it does not know; a content block of a type it does not know
// (such as a gateway's server tool blocks) starts an UnknownBlockStart. A required key missing, a
// key given twice, a value of the wrong JSON type or a negative or fractional count fails the
// whole event with the JSON module's message and position. Keys a record does not list are skipped;
// optional fields read as absent when missing or null. The usages are the exception: nothing of the
// answer needs them, so a usage that is missing or does not read is logged and read in part, each
// count that does not read being absent (0 where a count is required).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/read.hpp"
#include "json/record.hpp"
#include "providers/anthropic/completion/content.hpp"

namespace quorl::providers::anthropic::streaming {

// Where the stream's own log events would go; the request body is traced only when this target
// and "quorl::completions" both admit TRACE.
inline constexpr std::string_view kStreamingTarget = "quorl::providers::anthropic::streaming";

using completion::Content;

// The usage inside "message_start".
struct Usage {
  std::uint64_t input_tokens = 0;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::uint64_t output_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// The usage inside "message_delta"; only the output count is required.
struct PartialUsage {
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<std::uint64_t> cache_read_input_tokens;
  friend bool operator==(const PartialUsage&, const PartialUsage&) = default;
};

struct MessageStart {
  std::string id;
  std::string role;
  std::vector<Content> content;  // required, may be empty
  std::string model;
  std::optional<std::string> stop_reason;
  std::optional<std::string> stop_sequence;
  Usage usage;
  friend bool operator==(const MessageStart&, const MessageStart&) = default;
};

struct MessageDelta {
  std::optional<std::string> stop_reason;
  std::optional<std::string> stop_sequence;
  friend bool operator==(const MessageDelta&, const MessageDelta&) = default;
};

struct ContentDelta {
  struct TextDelta {
    std::string text;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
  };
  struct InputJsonDelta {
    std::string partial_json;  // raw text of the tool input, not parsed here
    friend bool operator==(const InputJsonDelta&, const InputJsonDelta&) = default;
  };
  struct ThinkingDelta {
    std::string thinking;
    friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
  };
  struct SignatureDelta {
    std::string signature;
    friend bool operator==(const SignatureDelta&, const SignatureDelta&) = default;
  };
  // A delta of a type this reader does not know (the service adds some, as "citations_delta"):
  // passed over.
  struct Unknown {
    std::string type;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta, Unknown> value;
  friend bool operator==(const ContentDelta&, const ContentDelta&) = default;
};

struct StreamingEvent {
  struct MessageStartEvent {
    MessageStart message;
    friend bool operator==(const MessageStartEvent&, const MessageStartEvent&) = default;
  };
  struct ContentBlockStart {
    std::uint64_t index;
    Content content_block;
    friend bool operator==(const ContentBlockStart&, const ContentBlockStart&) = default;
  };
  // A content block of a type this reader does not know: it and its deltas are passed over.
  struct UnknownBlockStart {
    std::uint64_t index;
    std::string type;
    friend bool operator==(const UnknownBlockStart&, const UnknownBlockStart&) = default;
  };
  struct ContentBlockDelta {
    std::uint64_t index;
    ContentDelta delta;
    friend bool operator==(const ContentBlockDelta&, const ContentBlockDelta&) = default;
  };
  struct ContentBlockStop {
    std::uint64_t index;
    friend bool operator==(const ContentBlockStop&, const ContentBlockStop&) = default;
  };
  struct MessageDeltaEvent {
    MessageDelta delta;
    PartialUsage usage;
    friend bool operator==(const MessageDeltaEvent&, const MessageDeltaEvent&) = default;
  };
  struct MessageStop {
    friend bool operator==(const MessageStop&, const MessageStop&) = default;
  };
  struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Unknown {
    std::string type;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<MessageStartEvent, ContentBlockStart, UnknownBlockStart, ContentBlockDelta,
               ContentBlockStop, MessageDeltaEvent, MessageStop, Ping, Unknown>
      value;
  friend bool operator==(const StreamingEvent&, const StreamingEvent&) = default;
};

json::Result<StreamingEvent> read_event(std::string_view data);
// The same from a parsed document, always in full.
json::Result<StreamingEvent> read_event(const json::Node& node);

// The events nearly every stream is made of (content_block_delta of any delta type,
// content_block_stop, ping, message_stop), read without building a document. None for any other
// text, which read_event then reads in full; where it gives an event, the full reading gives the
// same one.
std::optional<StreamingEvent> read_delta_event(std::string_view data);

}  // namespace quorl::providers::anthropic::streaming

namespace quorl::json {
template <>
struct Reader<providers::anthropic::streaming::ContentDelta> {
  static Result<providers::anthropic::streaming::ContentDelta> read(const Node& node);
};
}  // namespace quorl::json
