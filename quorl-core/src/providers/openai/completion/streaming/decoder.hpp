// The decoding of a chat-completions event stream into raw stream items: text pieces, reasoning
// deltas, tool-call deltas, complete tool calls assembled from their indexed fragments, and at
// the end the final response carrying the last usage seen.
//
// Pending tool calls are kept by index in an ordered map, so calls flushed together (on the
// finish reason "tool_calls" or at the end) come out in the order of their indexes, after the
// calls completed earlier. The finish reason "content_filter" is a stopped answer: its calls
// never come out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "completion/completion_error.hpp"
#include "completion/request.hpp"
#include "providers/openai/completion/streaming/chunk.hpp"
#include "providers/openai/completion/usage.hpp"
#include "streaming/raw_streaming_choice.hpp"

namespace quorl::providers::openai::completion::streaming {

// The final response of a chat stream.
struct StreamingCompletionResponse final : quorl::completion::GetTokenUsage {
  explicit StreamingCompletionResponse(Usage u) : usage(u) {}
  Usage usage;
  // input = prompt, output = total - prompt (wrapping, never clamped), total, cached = the
  // details' cached count (0 without details), cache creation 0. Always present.
  std::optional<quorl::completion::TokenUsage> token_usage() const override;
};

using RawChoice = quorl::streaming::RawStreamingChoice;

// Where the stream's log events go.
inline constexpr std::string_view kStreamingTarget =
    "quorl::providers::openai::completion::streaming";
using quorl::streaming::RawStreamingToolCall;

// Null arguments become an empty object; everything else is left as it is.
RawStreamingToolCall finalize_completed_streaming_tool_call(RawStreamingToolCall call);

// Follows an arguments text piece by piece so that it is parsed only when it can be one whole
// object: a '{' first, its braces (outside strings) closed, nothing but whitespace after.
class ArgumentsScan {
 public:
  void feed(std::string_view piece);
  bool may_be_complete() const { return state_ == State::Closed; }
  // The text can no longer read as one object.
  void spoil() { state_ = State::Spoiled; }

 private:
  enum class State { Start, Open, Closed, Spoiled };
  State state_ = State::Start;
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

class ChunkDecoder {
 public:
  // One event's data text. Blank text and "[DONE]" are skipped; text that does not read as a
  // chunk is dropped whole, unless it is the provider's in-band error object ({"error": ...}),
  // which is returned as the provider error it names (its message as the text): the stream then
  // fails as on any provider error. So is the error object of a chunk without choices or with a
  // finish reason, and the finish reason "content_filter" ("answer stopped: content_filter").
  // Appends what it yields to `out`.
  std::optional<quorl::completion::CompletionError> on_data(std::string_view data,
                                                            std::vector<RawChoice>& out);
  // The stream is over: every pending call (not finalized), then the final response.
  void on_end(std::vector<RawChoice>& out);

  const std::optional<Usage>& usage() const { return usage_; }
  // A finish reason or "[DONE]" came: the answer is whole.
  bool answered() const { return answered_; }

 private:
  void assemble(const StreamingToolCall& fragment, std::vector<RawChoice>& out);

  struct Pending {
    RawStreamingToolCall call;
    ArgumentsScan scan;
  };
  std::map<std::uint64_t, Pending> pending_;
  // Calls another call at their index completed, held with the pending ones: a call runs once
  // it is handed on, so it waits for the finish reason to say the answer may stand.
  std::vector<RawChoice> completed_;
  std::optional<Usage> usage_;
  bool answered_ = false;
};

}  // namespace quorl::providers::openai::completion::streaming
