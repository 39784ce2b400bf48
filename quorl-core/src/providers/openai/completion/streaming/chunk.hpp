// The records in which a chat-completions provider streams its answer: one
// StreamingCompletionChunk per event's data text.
//
// Reading is strict where the answer is carried: a required key missing, a key given twice or a
// value of the wrong type fails the whole chunk with the JSON module's message ("duplicate field
// `content`", "invalid type: ..., expected struct StreamingDelta"). What the answer does not
// need is read leniently: a choice without a delta, or with a null one, has an empty delta; a
// call without an index takes its place in the chunk's list; a usage that does not read is
// logged and read as none (a missing total as the prompt and completion counts together). Unknown
// keys are skipped; optional fields read as absent when missing or null. Each record may also
// be given as an array of its field values in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.hpp"
#include "json/record.hpp"
#include "providers/openai/completion/usage.hpp"

namespace quorl::providers::openai::completion::streaming {

// Where the stream's log events go.
inline constexpr std::string_view kStreamingTarget =
    "quorl::providers::openai::completion::streaming";

// Any string: "tool_calls", "stop", "content_filter", "length" or another, kept as given.
// "tool_calls" (and the older "function_call") hands on the pending calls, "content_filter" stops
// the answer; the others end it as it is. A value that is not a string fails with "data did not
// match any variant of untagged enum FinishReason".
struct FinishReason {
  std::string text;
  bool is_tool_calls() const { return text == "tool_calls" || text == "function_call"; }
  bool is_content_filter() const { return text == "content_filter"; }
  bool is_length() const { return text == "length"; }
  friend bool operator==(const FinishReason&, const FinishReason&) = default;
};

struct StreamingFunction {
  std::optional<std::string> name;
  // A piece of the arguments' JSON text; arguments some servers send as a JSON object are read
  // as that object's text.
  std::optional<std::string> arguments;
  friend bool operator==(const StreamingFunction&, const StreamingFunction&) = default;
};

struct StreamingToolCall {
  // The slot of the call within the answer; none when the server left it out (a lone call).
  std::optional<std::uint64_t> index;
  std::optional<std::string> id;
  StreamingFunction function;
  friend bool operator==(const StreamingToolCall&, const StreamingToolCall&) = default;
};

struct StreamingDelta {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::vector<StreamingToolCall> tool_calls;  // missing and null both read as empty
  // The reasoning text under the name some servers give it; read only when it is a string.
  std::optional<std::string> reasoning = std::nullopt;
  friend bool operator==(const StreamingDelta&, const StreamingDelta&) = default;
};

struct StreamingChoice {
  StreamingDelta delta;  // missing and null both read as empty
  std::optional<FinishReason> finish_reason;
  // Which of the answers the choice belongs to: none (also one that is no count) reads as the
  // first, 0.
  std::optional<std::uint64_t> index = std::nullopt;
  friend bool operator==(const StreamingChoice&, const StreamingChoice&) = default;
};

struct StreamingCompletionChunk {
  std::vector<StreamingChoice> choices;  // required, may be empty
  std::optional<Usage> usage;            // read leniently: see read_usage
  friend bool operator==(const StreamingCompletionChunk&,
                         const StreamingCompletionChunk&) = default;
};

// Reads one data text (one JSON value, white space around it allowed).
json::Result<StreamingCompletionChunk> read_chunk(std::string_view data);

// The chunk that nearly every event of a streamed answer is, read without building a document:
// one object whose choices carry text, reasoning text, tool-call fragments and finish reasons,
// without usage, keys without escapes and none twice, plain numbers. None for any other text,
// which read_chunk then reads in full; where it gives a chunk, read_chunk's full reading gives
// the same one.
std::optional<StreamingCompletionChunk> read_delta_chunk(std::string_view data);

json::Result<std::vector<StreamingToolCall>> read_tool_calls(const json::Node& node);
json::Result<std::optional<std::string>> read_arguments(const json::Node& node);
json::Result<StreamingDelta> read_delta(const json::Node& node);
// A string, or none for anything else.
json::Result<std::optional<std::string>> read_string_or_none(const json::Node& node);
// A count, or none for anything else.
json::Result<std::optional<std::uint64_t>> read_count_or_none(const json::Node& node);
// Never fails: a usage that does not read as one is logged and is none, except that a missing or
// unreadable total is the prompt and completion counts together when both read, and a cached
// count that does not read is 0.
json::Result<std::optional<Usage>> read_usage(const json::Node& node);

// The older single call of a chunk's first choice ("delta":{"function_call":{...}}), which the
// chunk's records leave out: none when the chunk has none (or null).
json::Result<std::optional<StreamingFunction>> read_older_call(std::string_view data);

constexpr auto json_fields(const StreamingFunction*) {
  return json::record("StreamingFunction", json::field("name", &StreamingFunction::name),
                      json::field("arguments", &StreamingFunction::arguments)
                          .or_default()
                          .read_with(&read_arguments));
}

constexpr auto json_fields(const StreamingToolCall*) {
  return json::record("StreamingToolCall", json::field("index", &StreamingToolCall::index),
                      json::field("id", &StreamingToolCall::id),
                      json::field("function", &StreamingToolCall::function));
}

constexpr auto json_fields(const StreamingDelta*) {
  return json::record("StreamingDelta", json::field("content", &StreamingDelta::content),
                      json::field("reasoning_content", &StreamingDelta::reasoning_content),
                      json::field("tool_calls", &StreamingDelta::tool_calls)
                          .or_default()
                          .read_with(&read_tool_calls),
                      // Last, so that the array form keeps its order.
                      json::field("reasoning", &StreamingDelta::reasoning)
                          .or_default()
                          .read_with(&read_string_or_none));
}

constexpr auto json_fields(const StreamingChoice*) {
  return json::record(
      "StreamingChoice",
      json::field("delta", &StreamingChoice::delta).or_default().read_with(&read_delta),
      json::field("finish_reason", &StreamingChoice::finish_reason),
      // Last, so that the array form keeps its order.
      json::field("index", &StreamingChoice::index).or_default().read_with(&read_count_or_none));
}

constexpr auto json_fields(const StreamingCompletionChunk*) {
  return json::record(
      "StreamingCompletionChunk", json::field("choices", &StreamingCompletionChunk::choices),
      json::field("usage", &StreamingCompletionChunk::usage).or_default().read_with(&read_usage));
}

}  // namespace quorl::providers::openai::completion::streaming

namespace quorl::json {
template <>
struct Reader<providers::openai::completion::streaming::FinishReason> {
  static Result<providers::openai::completion::streaming::FinishReason> read(const Node& node);
};
}  // namespace quorl::json
