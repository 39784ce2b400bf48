// The decoding of a chat-completions event stream into raw stream items: text pieces, reasoning
// deltas, tool-call deltas, complete tool calls assembled from their indexed fragments, and at
// the end the final response carrying the last usage seen.
//
// An answer is whole at the end of its body, at "[DONE]", or when the quiet window after its last
// finish reason closes (see streaming/answer_window.hpp): proxies put finish reasons on
// intermediate chunks, so what follows one (further calls, text, another finish) continues the
// answer, and its calls are handed on only once it is whole. Pending tool calls are kept by index
// in an ordered map, so they come out in the order of their indexes, after the calls completed
// earlier. The finish reason "content_filter" is a stopped answer: its calls never come out. An
// answer that lost a chunk, or that went on after a finish and was then cut, is no answer either,
// and neither is one with a call whose arguments are not one whole JSON value.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "completion/completion_error.hpp"
#include "completion/request.hpp"
#include "providers/openai/completion/streaming/chunk.hpp"
#include "providers/openai/completion/usage.hpp"
#include "streaming/answer_window.hpp"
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
  using Clock = quorl::streaming::AnswerWindow::Clock;

  // One event's data text, read at `now`. Blank text and "[DONE]" are skipped. Only the first
  // answer's choice (index 0) is read. A text that does not read as a chunk is the provider's
  // in-band error object ({"error": ...}), returned as the provider error it names (its message
  // as the text), or, when it may have carried part of the answer, a lost part: the error
  // "stream chunk could not be read: ..." of a cut answer. Only JSON without choices is dropped.
  // The error object of a chunk without choices or with a finish reason fails the stream too, as
  // does the finish reason "content_filter" ("answer stopped: content_filter") unless another
  // finish reason came before it. An empty finish reason is none.
  // While the answer stands (a finish came and nothing of the answer after it), chunks that
  // cannot be read and error objects are passed over; text, reasoning, calls and finish reasons
  // continue it. Once it went on after a finish, failures count as they do before any finish.
  // Every error returned drops the answer's calls. Appends what it yields to `out`.
  std::optional<quorl::completion::CompletionError> on_data(std::string_view data,
                                                            std::vector<RawChoice>& out,
                                                            Clock::time_point now = Clock::now());
  // An event was lost to a line that could not be decoded: the error of a cut answer, unless the
  // answer stands.
  std::optional<quorl::completion::CompletionError> on_undecodable(std::string_view message);
  // The stream failed (a reset, a close mid-body): the answer's calls never come out.
  void lose();
  // The stream is over. A finished answer hands on its calls (less those a "length" finish cut),
  // or fails as a cut answer when one of them lacks whole arguments, or when a "tool_calls"
  // finish came with none; then the final response. An unfinished or lost one hands on only the
  // final response.
  std::optional<quorl::completion::CompletionError> on_end(std::vector<RawChoice>& out);

  const std::optional<Usage>& usage() const { return usage_; }
  // A finish reason or "[DONE]" came: the answer is whole once the stream ends.
  bool answered() const { return done_ || window_.finished(); }
  // "[DONE]" came: nothing more will.
  bool done() const { return done_; }
  // A failure of the stream now leaves the answer whole.
  bool stands() const { return done_ || window_.stands(); }
  // When the answer is whole unless the stream ends first; none before a finish reason.
  std::optional<Clock::time_point> whole_at() const { return window_.whole_at(); }

 private:
  // Assembles one fragment; whether it brought a part of the call (a name or an argument piece).
  bool assemble(std::uint64_t index, const StreamingToolCall& fragment,
                std::vector<RawChoice>& out);
  // The answer lost a chunk it could not read: the error of a cut answer.
  quorl::completion::CompletionError unreadable(const json::Error& error);
  // The answer lost a part: its calls go, and `error` says so.
  quorl::completion::CompletionError lost(quorl::completion::CompletionError error);

  // The slot of the older single call ("function_call"), apart from the indexed ones.
  static constexpr std::uint64_t kOlderCallIndex = std::numeric_limits<std::uint64_t>::max();

  struct Pending {
    RawStreamingToolCall call;
    ArgumentsScan scan;
  };
  std::map<std::uint64_t, Pending> pending_;
  // Calls another call at their index completed, held with the pending ones: a call runs once
  // it is handed on, so it waits for the answer to be whole.
  std::vector<RawChoice> completed_;
  std::optional<Usage> usage_;
  quorl::streaming::AnswerWindow window_;
  bool done_ = false;
  bool lost_ = false;
  bool cut_by_length_ = false;
  // The "tool_calls" finish reason, as given, once one came.
  std::optional<std::string> called_;
};

}  // namespace quorl::providers::openai::completion::streaming
