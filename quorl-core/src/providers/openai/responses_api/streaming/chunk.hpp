// The records of a streamed Responses call: one StreamingCompletionChunk per event's data.
//
// A record is either response-level ("response.created", ".in_progress", ".completed", ".failed",
// ".incomplete", carrying the whole response object) or item-level (an "output_index" envelope
// around one of fourteen kinds, or `Unknown` for any other "type"). The response-level shape is
// tried first; a record that reads as neither fails with "data did not match any variant of
// untagged enum StreamingCompletionChunk" (an error event, for instance, which carries no
// "output_index"). Reading never has side effects; the caller decides what a failure means.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/read.hpp"
#include "json/record.hpp"
#include "providers/openai/responses_api/response.hpp"

namespace quorl::providers::openai::responses_api::streaming {

enum class ResponseChunkKind {
  ResponseCreated,
  ResponseInProgress,
  ResponseCompleted,
  ResponseFailed,
  ResponseIncomplete,
};
constexpr auto json_variants(const ResponseChunkKind*) {
  return json::variants(std::pair{"response.created", ResponseChunkKind::ResponseCreated},
                        std::pair{"response.in_progress", ResponseChunkKind::ResponseInProgress},
                        std::pair{"response.completed", ResponseChunkKind::ResponseCompleted},
                        std::pair{"response.failed", ResponseChunkKind::ResponseFailed},
                        std::pair{"response.incomplete", ResponseChunkKind::ResponseIncomplete});
}

struct ResponseChunk {
  ResponseChunkKind kind = ResponseChunkKind::ResponseCreated;
  CompletionResponse response;
  std::uint64_t sequence_number = 0;
};
constexpr auto json_fields(const ResponseChunk*) {
  return json::record("ResponseChunk", json::field("type", &ResponseChunk::kind),
                      json::field("response", &ResponseChunk::response),
                      json::field("sequence_number", &ResponseChunk::sequence_number));
}

// {"output_text" | "summary_text", "text"}
struct ContentPartChunkPart {
  enum class Kind { OutputText, SummaryText };
  Kind kind = Kind::OutputText;
  std::string text;
};

struct StreamingItemDoneOutput {
  std::uint64_t sequence_number = 0;
  Output item;
};
constexpr auto json_fields(const StreamingItemDoneOutput*) {
  return json::record("StreamingItemDoneOutput",
                      json::field("sequence_number", &StreamingItemDoneOutput::sequence_number),
                      json::field("item", &StreamingItemDoneOutput::item));
}

struct ContentPartChunk {
  std::uint64_t content_index = 0;
  std::uint64_t sequence_number = 0;
  ContentPartChunkPart part;
};
constexpr auto json_fields(const ContentPartChunk*) {
  return json::record("ContentPartChunk",
                      json::field("content_index", &ContentPartChunk::content_index),
                      json::field("sequence_number", &ContentPartChunk::sequence_number),
                      json::field("part", &ContentPartChunk::part));
}

struct DeltaTextChunk {
  std::uint64_t content_index = 0;
  std::uint64_t sequence_number = 0;
  std::string delta;
  friend bool operator==(const DeltaTextChunk&, const DeltaTextChunk&) = default;
};
constexpr auto json_fields(const DeltaTextChunk*) {
  return json::record("DeltaTextChunk",
                      json::field("content_index", &DeltaTextChunk::content_index),
                      json::field("sequence_number", &DeltaTextChunk::sequence_number),
                      json::field("delta", &DeltaTextChunk::delta));
}

struct OutputTextChunk {
  std::uint64_t content_index = 0;
  std::uint64_t sequence_number = 0;
  std::string text;
};
constexpr auto json_fields(const OutputTextChunk*) {
  return json::record("OutputTextChunk",
                      json::field("content_index", &OutputTextChunk::content_index),
                      json::field("sequence_number", &OutputTextChunk::sequence_number),
                      json::field("text", &OutputTextChunk::text));
}

struct RefusalTextChunk {
  std::uint64_t content_index = 0;
  std::uint64_t sequence_number = 0;
  std::string refusal;
};
constexpr auto json_fields(const RefusalTextChunk*) {
  return json::record("RefusalTextChunk",
                      json::field("content_index", &RefusalTextChunk::content_index),
                      json::field("sequence_number", &RefusalTextChunk::sequence_number),
                      json::field("refusal", &RefusalTextChunk::refusal));
}

struct DeltaTextChunkWithItemId {
  std::string item_id;
  std::uint64_t content_index = 0;
  std::uint64_t sequence_number = 0;
  std::string delta;
  friend bool operator==(const DeltaTextChunkWithItemId&,
                         const DeltaTextChunkWithItemId&) = default;
};
constexpr auto json_fields(const DeltaTextChunkWithItemId*) {
  return json::record("DeltaTextChunkWithItemId",
                      json::field("item_id", &DeltaTextChunkWithItemId::item_id),
                      json::field("content_index", &DeltaTextChunkWithItemId::content_index),
                      json::field("sequence_number", &DeltaTextChunkWithItemId::sequence_number),
                      json::field("delta", &DeltaTextChunkWithItemId::delta));
}

struct ArgsTextChunk {
  std::uint64_t content_index = 0;
  std::uint64_t sequence_number = 0;
  json::Value arguments;
};
constexpr auto json_fields(const ArgsTextChunk*) {
  return json::record("ArgsTextChunk", json::field("content_index", &ArgsTextChunk::content_index),
                      json::field("sequence_number", &ArgsTextChunk::sequence_number),
                      json::field("arguments", &ArgsTextChunk::arguments));
}

// {"summary_text", "text"}
struct SummaryPartChunkPart {
  std::string text;
};

struct SummaryPartChunk {
  std::uint64_t summary_index = 0;
  std::uint64_t sequence_number = 0;
  SummaryPartChunkPart part;
};
constexpr auto json_fields(const SummaryPartChunk*) {
  return json::record("SummaryPartChunk",
                      json::field("summary_index", &SummaryPartChunk::summary_index),
                      json::field("sequence_number", &SummaryPartChunk::sequence_number),
                      json::field("part", &SummaryPartChunk::part));
}

struct SummaryTextChunk {
  std::uint64_t summary_index = 0;
  std::uint64_t sequence_number = 0;
  std::string delta;
};
constexpr auto json_fields(const SummaryTextChunk*) {
  return json::record("SummaryTextChunk",
                      json::field("summary_index", &SummaryTextChunk::summary_index),
                      json::field("sequence_number", &SummaryTextChunk::sequence_number),
                      json::field("delta", &SummaryTextChunk::delta));
}

// The kind of an item-level record, by its "type". Alternatives in the order of the table of
// "type" values; `Unknown` for every other value.
struct ItemChunkKind {
  struct OutputItemAdded {
    StreamingItemDoneOutput record;
  };
  struct OutputItemDone {
    StreamingItemDoneOutput record;
  };
  struct ContentPartAdded {
    ContentPartChunk record;
  };
  struct ContentPartDone {
    ContentPartChunk record;
  };
  struct OutputTextDelta {
    DeltaTextChunk record;
  };
  struct OutputTextDone {
    OutputTextChunk record;
  };
  struct RefusalDelta {
    DeltaTextChunk record;
  };
  struct RefusalDone {
    RefusalTextChunk record;
  };
  struct FunctionCallArgsDelta {
    DeltaTextChunkWithItemId record;
  };
  struct FunctionCallArgsDone {
    ArgsTextChunk record;
  };
  struct ReasoningSummaryPartAdded {
    SummaryPartChunk record;
  };
  struct ReasoningSummaryPartDone {
    SummaryPartChunk record;
  };
  struct ReasoningSummaryTextDelta {
    SummaryTextChunk record;
  };
  struct ReasoningSummaryTextDone {
    SummaryTextChunk record;
  };
  struct Unknown {};
  std::variant<OutputItemAdded, OutputItemDone, ContentPartAdded, ContentPartDone, OutputTextDelta,
               OutputTextDone, RefusalDelta, RefusalDone, FunctionCallArgsDelta,
               FunctionCallArgsDone, ReasoningSummaryPartAdded, ReasoningSummaryPartDone,
               ReasoningSummaryTextDelta, ReasoningSummaryTextDone, Unknown>
      value;
};

// The variant's name as the "type" table lists it ("OutputTextDelta", ..., "Unknown").
std::string_view kind_name(const ItemChunkKind& kind);
std::string_view kind_name(ResponseChunkKind kind);

struct ItemChunk {
  std::optional<std::string> item_id;
  std::uint64_t output_index = 0;
  ItemChunkKind data;
};

struct StreamingCompletionChunk {
  std::variant<std::unique_ptr<ResponseChunk>, ItemChunk> value;
};

// Reads one event's data text as one JSON value (depth-limited).
json::Result<StreamingCompletionChunk> read_chunk(std::string_view data);

// Whether a data text that read_chunk refused may have carried a piece of the answer: text that
// begins as an object but is no JSON, or an object whose "type" is one of the item-level kinds.
// Response-level records, events of other types (keep-alives) and other JSON carry none.
bool may_carry_answer_part(std::string_view data);

// The records nearly every stream is made of ("response.output_text.delta" and
// "response.function_call_arguments.delta"), read without building a document. None for any
// other text, which read_chunk then reads in full; where it gives a record, the full reading
// gives the same one.
std::optional<ItemChunk> read_delta_chunk(std::string_view data);

}  // namespace quorl::providers::openai::responses_api::streaming

namespace quorl::json {

template <>
struct Reader<providers::openai::responses_api::streaming::ContentPartChunkPart> {
  static Result<providers::openai::responses_api::streaming::ContentPartChunkPart> read(
      const Node& node);
};
template <>
struct Reader<providers::openai::responses_api::streaming::SummaryPartChunkPart> {
  static Result<providers::openai::responses_api::streaming::SummaryPartChunkPart> read(
      const Node& node);
};
template <>
struct Reader<providers::openai::responses_api::streaming::StreamingCompletionChunk> {
  static Result<providers::openai::responses_api::streaming::StreamingCompletionChunk> read(
      const Node& node);
};

}  // namespace quorl::json
