/*
 * Builds a run's transcript as a list of parts, merging streamed deltas into the part they extend.
 * When there is a snapshot record, changes to the shown parts are made under its mutex, which
 * `change` takes. Parts first created by argument deltas wait in a second list until the next
 * `change` moves them over. Open text, reasoning and tool calls are remembered by index, so parts
 * are only added or cut off at the end, never inserted or reordered. `finalize` closes the run by
 * moving the parts out and settling the tool arguments.
 */
#include "modules/agents/chat/turn_collector.hpp"

#include <utility>

namespace korvane::agents::chat {

// A null record is accepted and gives a collector that works without a lock. An existing record is
// emptied first, so that parts left in it do not shift the indices of this run.
TurnCollector TurnCollector::with_snapshot(std::shared_ptr<InflightRecord> snapshot) {
  TurnCollector collector;
  collector.snapshot_ = std::move(snapshot);
  if (collector.snapshot_) {
    std::lock_guard lock(collector.snapshot_->mutex);
    collector.snapshot_->snapshot.parts.clear();
  }
  return collector;
}

// Calling this again replaces the splitter and loses the text it holds back, so it belongs before
// the first delta.
void TurnCollector::enable_think_tag_reasoning() { think_normalizer_.emplace(); }

// The caller must keep the returned lock in a named variable for as long as it touches the shown
// parts; a discarded result unlocks at once. Without a snapshot the lock is empty. The mutex is
// not recursive, so a method holding this lock must not call another one that starts with
// `change`.
std::unique_lock<std::mutex> TurnCollector::change() {
  std::unique_lock<std::mutex> lock;
  if (snapshot_) lock = std::unique_lock(snapshot_->mutex);
  // Waiting parts go in before the caller appends, which makes their recorded indices come true:
  // with 3 shown parts, a waiting one was given index 3 and now lands there.
  if (!unpublished_.empty()) {
    auto& parts = shown();
    parts.insert(parts.end(), std::make_move_iterator(unpublished_.begin()),
                 std::make_move_iterator(unpublished_.end()));
    unpublished_.clear();
  }
  return lock;
}

// Treats the shown and the waiting parts as one sequence: with 3 shown and 2 waiting, index 4 is
// the second waiting part. Gives null past the end or when the part has another type. The pointer
// is good only until a part is appended.
template <typename T>
T* TurnCollector::part_as(std::size_t index) {
  auto& parts = shown();
  if (index < parts.size()) return std::get_if<T>(&parts[index]);
  index -= parts.size();
  return index < unpublished_.size() ? std::get_if<T>(&unpublished_[index]) : nullptr;
}

// Call only after `change`: with parts still waiting, the returned index would collide with
// theirs.
std::size_t TurnCollector::append(TurnPart part) {
  auto& parts = shown();
  parts.push_back(std::move(part));
  return parts.size() - 1;
}

// Copies without taking the lock, so it must not run while another thread changes the parts.
std::vector<TurnPart> TurnCollector::parts() const {
  std::vector<TurnPart> out = shown();
  out.insert(out.end(), unpublished_.begin(), unpublished_.end());
  return out;
}

std::vector<StreamTextPiece> TurnCollector::push_assistant_text_delta(std::string_view delta) {
  std::vector<StreamTextPiece> pieces;
  if (think_normalizer_) {
    think_normalizer_->append(delta);
    // Text that may be the start of a tag stays behind: "abc<th" yields "abc", and "<th" waits for
    // the next delta or the flush.
    pieces = think_normalizer_->drain(false);
  } else if (!delta.empty()) {
    pieces.push_back(StreamTextPiece::make_text(std::string(delta)));
  }
  push_stream_text_pieces(pieces);
  return pieces;
}

std::vector<StreamTextPiece> TurnCollector::flush_assistant_text_delta() {
  std::vector<StreamTextPiece> pieces;
  // Whatever was held back becomes a piece of the current kind. An unclosed "<think>" stays open
  // across the flush, so later text still counts as reasoning.
  if (think_normalizer_) pieces = think_normalizer_->drain(true);
  push_stream_text_pieces(pieces);
  return pieces;
}

void TurnCollector::push_stream_text_pieces(const std::vector<StreamTextPiece>& pieces) {
  for (const auto& piece : pieces) {
    if (piece.kind == StreamTextPiece::Kind::Reasoning) {
      push_reasoning_delta(piece.id, piece.text);
    } else {
      push_text_piece(piece);
    }
  }
}

void TurnCollector::push_text_piece(const StreamTextPiece& piece) {
  auto lock = change();
  TextPart* open = open_text_part_ ? part_as<TextPart>(*open_text_part_) : nullptr;
  if (open != nullptr) {
    open->text += piece.text;
  } else {
    open_text_part_ = append(TextPart{piece.text});
    // Reasoning that comes after this text must start a part of its own, or it would be added to
    // one standing before the text.
    clear_reasoning_index();
  }
}

void TurnCollector::push_reasoning_delta(const std::optional<std::string>& id,
                                         std::string_view delta) {
  // Deltas without an id share the key "", while different ids keep separate parts even when their
  // deltas alternate.
  const std::string key = id.value_or("");
  auto lock = change();
  if (auto it = reasoning_parts_.find(key); it != reasoning_parts_.end()) {
    ReasoningPart* part = part_as<ReasoningPart>(it->second);
    if (part != nullptr && part->text) {
      part->text->append(delta);
      return;
    }
  }
  reasoning_parts_[key] =
      append(ReasoningPart{id, std::string(delta), std::nullopt, ReasoningFormat::Text});
  close_open_text_part();
}

void TurnCollector::push_reasoning_block(const std::optional<std::string>& id,
                                         const std::optional<std::string>& text,
                                         const std::optional<std::string>& signature,
                                         ReasoningFormat format) {
  const std::string key = id.value_or("");
  auto lock = change();
  if (auto it = reasoning_parts_.find(key); it != reasoning_parts_.end()) {
    ReasoningPart* part = part_as<ReasoningPart>(it->second);
    if (part != nullptr && part->format == format) {
      // Replaces instead of appending, because the deltas already built this text up: "ab" and
      // "cd" followed by the block "abcd" must leave "abcd". A missing text or signature keeps
      // what is there.
      if (text) part->text = text;
      if (signature) part->signature = signature;
      close_open_text_part();
      return;
    }
  }
  append(ReasoningPart{id, text, signature, format});
  close_open_text_part();
  clear_reasoning_index();
}

// Takes no lock, as it touches only the waiting list and the call's own buffer. The raw text
// gathers in `args_buffer` and is not read as JSON before `finalize`.
void TurnCollector::append_tool_call_args_delta(const std::string& internal_call_id,
                                                std::string_view delta) {
  auto it = tool_calls_.find(internal_call_id);
  if (it == tool_calls_.end()) {
    const std::size_t index = shown().size() + unpublished_.size();
    unpublished_.push_back(ToolCallPart{internal_call_id, internal_call_id, "", nullptr});
    it = tool_calls_.emplace(internal_call_id, ToolCallEntry{index, {}}).first;
  }
  it->second.args_buffer.append(delta);
}

void TurnCollector::update_tool_call_name(const std::string& internal_call_id,
                                          const std::string& name) {
  if (auto it = tool_calls_.find(internal_call_id); it != tool_calls_.end()) {
    // The lock ends with this block, so the fallback below can call `push_tool_call`, which locks
    // again.
    auto lock = change();
    if (ToolCallPart* part = part_as<ToolCallPart>(it->second.part_index)) {
      part->name = name;
      return;
    }
  }
  push_tool_call(internal_call_id, internal_call_id, name, nullptr);
}

void TurnCollector::push_tool_call(const std::string& internal_call_id,
                                   std::optional<std::string> provider_call_id,
                                   const std::string& name, SharedJson arguments) {
  if (!provider_call_id) provider_call_id = internal_call_id;
  auto lock = change();
  ToolCallPart* existing = nullptr;
  auto it = tool_calls_.find(internal_call_id);
  if (it != tool_calls_.end()) existing = part_as<ToolCallPart>(it->second.part_index);
  if (existing != nullptr) {
    // Only a missing id or the internal one used in its place is replaced. A call "c1" begun by
    // deltas carries "c1" until "p9" arrives; after that the id stays "p9".
    if (!existing->provider_call_id || *existing->provider_call_id == internal_call_id) {
      existing->provider_call_id = std::move(provider_call_id);
    }
    existing->name = name;
    if (!arguments.empty()) existing->arguments = std::move(arguments);
  } else {
    std::size_t index = append(
        ToolCallPart{internal_call_id, std::move(provider_call_id), name, std::move(arguments)});
    tool_calls_.insert_or_assign(internal_call_id, ToolCallEntry{index, {}});
  }
  close_open_text_part();
  clear_reasoning_index();
}

void TurnCollector::push_tool_result(const std::string& internal_call_id, SharedJson output) {
  auto lock = change();
  append(ToolResultPart{internal_call_id, std::move(output)});
  close_open_text_part();
  clear_reasoning_index();
  // The result closes its call: nothing will change the call's part again, so its entry goes
  // unless argument deltas wait in it for `finalize`. A run keeps no entry per finished call.
  if (auto it = tool_calls_.find(internal_call_id);
      it != tool_calls_.end() && it->second.args_buffer.empty()) {
    tool_calls_.erase(it);
  }
}

// Leaves the open text part and the reasoning index as they are, so later deltas still extend
// parts standing before this one.
void TurnCollector::push_part(TurnPart part) {
  auto lock = change();
  append(std::move(part));
}

// Publishes the waiting parts and unlocks at once; the work is all in `change`.
void TurnCollector::sync_snapshot() { auto lock = change(); }

namespace {

// The text a part holds that deltas extend, if any.
std::string* extended_text(TurnPart& part) {
  if (auto* text = std::get_if<TextPart>(&part)) return &text->text;
  if (auto* reasoning = std::get_if<ReasoningPart>(&part); reasoning && reasoning->text) {
    return &*reasoning->text;
  }
  return nullptr;
}

}  // namespace

// The number of parts alone cannot undo an answer that extended an earlier part, so the lengths of
// the parts still open to deltas are kept too. If "Hello" grows to "Hello wor", `rollback` cuts it
// back to 5 bytes. The splitter is copied along with the text it holds back.
TurnCollector::Mark TurnCollector::mark() const {
  Mark mark{shown().size() + unpublished_.size(),
            open_text_part_,
            reasoning_parts_,
            {},
            think_normalizer_};
  auto size_of = [&](std::size_t index) {
    const auto& parts = shown();
    const TurnPart* part = nullptr;
    if (index < parts.size()) {
      part = &parts[index];
    } else if (index - parts.size() < unpublished_.size()) {
      part = &unpublished_[index - parts.size()];
    }
    if (part == nullptr) return;
    if (const auto* text = std::get_if<TextPart>(part)) {
      mark.text_sizes.emplace_back(index, text->text.size());
    } else if (const auto* reasoning = std::get_if<ReasoningPart>(part);
               reasoning && reasoning->text) {
      mark.text_sizes.emplace_back(index, reasoning->text->size());
    }
  };
  if (open_text_part_) size_of(*open_text_part_);
  for (const auto& [key, index] : reasoning_parts_) size_of(index);
  return mark;
}

void TurnCollector::rollback(const Mark& mark) {
  // Brings the waiting parts into the list first, so that the cut below removes them as well.
  auto lock = change();
  auto& parts = shown();
  if (parts.size() > mark.parts) {
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(mark.parts), parts.end());
  }
  for (const auto& [index, size] : mark.text_sizes) {
    if (index >= parts.size()) continue;
    // Only ever shortens: a finished block may have replaced the text with a shorter one, and
    // `resize` would pad that with null characters.
    if (std::string* text = extended_text(parts[index]); text && text->size() > size) {
      text->resize(size);
    }
  }
  open_text_part_ = mark.open_text_part;
  reasoning_parts_ = mark.reasoning_parts;
  think_normalizer_ = mark.think_normalizer;
  // These calls' parts are gone, and their indices would soon name unrelated parts of the next
  // answer.
  std::erase_if(tool_calls_,
                [&](const auto& entry) { return entry.second.part_index >= mark.parts; });
}

FinalTranscript TurnCollector::finalize() && {
  // Has to come before `change`, since recording the pieces takes the lock itself.
  if (think_normalizer_) push_stream_text_pieces(think_normalizer_->drain(true));
  FinalTranscript out;
  {
    auto lock = change();
    out.parts = std::move(shown());
    shown().clear();
  }
  // Released only after the block above has unlocked; dropping the last reference while holding
  // the lock would destroy a locked mutex.
  snapshot_.reset();
  for (auto& [id, entry] : tool_calls_) {
    if (entry.args_buffer.empty() || entry.part_index >= out.parts.size()) continue;
    auto* part = std::get_if<ToolCallPart>(&out.parts[entry.part_index]);
    if (part == nullptr) continue;
    // Arguments that arrived whole win over the gathered deltas; the buffer is used only where the
    // part has null or a bare string.
    if (const auto arguments = part->arguments.get();
        !(arguments.is_null() || arguments.is_string())) {
      continue;
    }
    part->arguments = SharedJson::from_text(std::move(entry.args_buffer));
  }
  std::size_t text_size = 0;
  for (const auto& part : out.parts) {
    if (const auto* text = std::get_if<TextPart>(&part)) text_size += text->text.size();
  }
  out.final_text.reserve(text_size);
  for (const auto& part : out.parts) {
    // Text parts are joined without a separator, and reasoning and tool parts are left out: "Let
    // me look." and "Done." around a tool call give "Let me look.Done."
    if (const auto* text = std::get_if<TextPart>(&part)) out.final_text += text->text;
  }
  return out;
}

namespace {

// Null for several items or for a single one that is not text. The pointer refers into `content`
// and lives no longer than it does.
const std::string* only_text(
    const quorl::completion::OneOrMany<quorl::completion::ToolResultContent>& content) {
  if (content.len() != 1) return nullptr;
  const auto* text = std::get_if<quorl::completion::Text>(&content.first().value);
  return text != nullptr ? &text->text : nullptr;
}

nlohmann::ordered_json content_json(
    const quorl::completion::OneOrMany<quorl::completion::ToolResultContent>& content) {
  auto written = quorl::completion::to_json(content);
  // A result that cannot be written as JSON becomes this fixed string, so the call still gets an
  // output.
  if (!written) return nlohmann::ordered_json("[unserializable tool result]");
  return std::move(*written);
}

}  // namespace

nlohmann::ordered_json normalize_streamed_tool_result(
    const quorl::completion::OneOrMany<quorl::completion::ToolResultContent>& content) {
  if (const std::string* text = only_text(content)) return normalize_tool_result_output(*text);
  return content_json(content);
}

// Chooses between sole text and other content just as `normalize_streamed_tool_result` does, but
// returns the shared form that the tool result parts store.
SharedJson shared_streamed_tool_result(
    const quorl::completion::OneOrMany<quorl::completion::ToolResultContent>& content) {
  if (const std::string* text = only_text(content)) return SharedJson::from_text(*text);
  return content_json(content);
}

}  // namespace korvane::agents::chat
