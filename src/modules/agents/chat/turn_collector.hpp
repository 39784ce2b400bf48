#pragma once

// Turns the stream items of one agent run into its transcript: an ordered list of `TurnPart`s in
// which deltas are merged into the part they continue. After each change the transcript is
// published to the run's in-flight record, so an observer sees it grow.
//
// A collector belongs to the thread that runs the agent and is never shared; only the in-flight
// record is. With a record, the transcript lives in the record's `parts` (one copy of every long
// text, not two): the collector is their only writer and changes them only under the record's
// mutex, so it reads them without the lock. Parts made by argument deltas wait in the collector
// until the next publication. The record equals the transcript after every published change.

#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "completion/message.hpp"
#include "modules/agents/chat/inflight_streams.hpp"
#include "modules/agents/chat/think_tag_normalizer.hpp"
#include "modules/agents/chat/turn_part.hpp"

namespace korvane::agents::chat {

struct FinalTranscript {
  std::string final_text;  // the text of every `TextPart`, concatenated
  std::vector<TurnPart> parts;
};

class TurnCollector {
 public:
  TurnCollector() = default;
  // The record's parts become the transcript: any parts it held are dropped.
  static TurnCollector with_snapshot(std::shared_ptr<InflightRecord> snapshot);

  // From now on assistant text is split at "<think>" tags; discards any earlier buffer.
  void enable_think_tag_reasoning();

  // Records a text delta and returns the pieces it produced, for the caller to emit.
  std::vector<StreamTextPiece> push_assistant_text_delta(std::string_view delta);
  // Classifies text held back by the think-tag splitting; called before any non-text item.
  std::vector<StreamTextPiece> flush_assistant_text_delta();
  void push_stream_text_pieces(const std::vector<StreamTextPiece>& pieces);

  void push_reasoning_delta(const std::optional<std::string>& id, std::string_view delta);
  void push_reasoning_block(const std::optional<std::string>& id,
                            const std::optional<std::string>& text,
                            const std::optional<std::string>& signature, ReasoningFormat format);

  // Gathers argument text for `finalize`; neither closes parts nor publishes.
  void append_tool_call_args_delta(const std::string& internal_call_id, std::string_view delta);
  void update_tool_call_name(const std::string& internal_call_id, const std::string& name);
  void push_tool_call(const std::string& internal_call_id,
                      std::optional<std::string> provider_call_id, const std::string& name,
                      SharedJson arguments);
  // A result completes its call: a call item under the same id after it starts a new part,
  // unless argument deltas for the call still wait for `finalize`.
  void push_tool_result(const std::string& internal_call_id, SharedJson output);

  // Appends a part the run makes itself (an error or a cancellation) and publishes it. The open
  // text part and the reasoning index are left as they are.
  void push_part(TurnPart part);

  // Where the transcript stands, for `rollback`: the parts so far, and how much text the parts
  // that deltas may still extend hold.
  struct Mark {
    std::size_t parts = 0;
    std::optional<std::size_t> open_text_part;
    std::unordered_map<std::string, std::size_t> reasoning_parts;
    // Of the open text part and the indexed reasoning parts: their text's length.
    std::vector<std::pair<std::size_t, std::size_t>> text_sizes;
    std::optional<ThinkTagNormalizer> think_normalizer;
  };
  Mark mark() const;
  // Forgets what text and reasoning came after `mark` (an answer that was asked again), and
  // publishes.
  void rollback(const Mark& mark);

  // Publishes the parts that argument deltas added.
  void sync_snapshot();

  // Completes the tool-call arguments gathered from deltas and hands over the transcript, taking
  // it out of the in-flight record (which is left without parts and not published again): the
  // run unregisters the record first.
  FinalTranscript finalize() &&;

  // A copy of the transcript so far; for tests and diagnostics.
  std::vector<TurnPart> parts() const;
  bool empty() const { return shown().empty() && unpublished_.empty(); }

 private:
  struct ToolCallEntry {
    std::size_t part_index;
    std::string args_buffer;
  };

  // Holds the record's mutex (when there is a record) while the published parts change, and
  // publishes the waiting parts first, so that indices count from the start of `shown()`.
  [[nodiscard]] std::unique_lock<std::mutex> change();
  std::vector<TurnPart>& shown() { return snapshot_ ? snapshot_->snapshot.parts : own_parts_; }
  const std::vector<TurnPart>& shown() const {
    return snapshot_ ? snapshot_->snapshot.parts : own_parts_;
  }
  template <typename T>
  T* part_as(std::size_t index);
  // Appends a published part; call while holding `change()`.
  std::size_t append(TurnPart part);
  void push_text_piece(const StreamTextPiece& piece);
  void close_open_text_part() { open_text_part_.reset(); }
  void clear_reasoning_index() { reasoning_parts_.clear(); }

  std::vector<TurnPart> own_parts_;    // the transcript when there is no record
  std::vector<TurnPart> unpublished_;  // after `shown()`, until the next publication
  std::optional<std::size_t> open_text_part_;
  std::optional<ThinkTagNormalizer> think_normalizer_;
  std::unordered_map<std::string, std::size_t> reasoning_parts_;
  std::unordered_map<std::string, ToolCallEntry> tool_calls_;
  std::shared_ptr<InflightRecord> snapshot_;
};

// A tool result's content as a JSON value: one text item goes through
// `normalize_tool_result_output`; anything else is the content list's JSON form, or the string
// "[unserializable tool result]" when that cannot be written.
nlohmann::ordered_json normalize_streamed_tool_result(
    const quorl::completion::OneOrMany<quorl::completion::ToolResultContent>& content);
// The same value as `normalize_streamed_tool_result`, held for the transcript: one text item is
// kept as its text.
SharedJson shared_streamed_tool_result(
    const quorl::completion::OneOrMany<quorl::completion::ToolResultContent>& content);

}  // namespace korvane::agents::chat
