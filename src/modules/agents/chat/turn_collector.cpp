#include "modules/agents/chat/turn_collector.hpp"

#include <utility>

#include "json/parse.hpp"

namespace korvane::agents::chat {

namespace {
template <typename T>
T* part_as(std::vector<TurnPart>& parts, std::size_t index) {
  return index < parts.size() ? std::get_if<T>(&parts[index]) : nullptr;
}

std::string* appendable_text(TurnPart& part) {
  if (auto* text = std::get_if<TextPart>(&part)) return &text->text;
  if (auto* reasoning = std::get_if<ReasoningPart>(&part)) {
    return reasoning->text ? &*reasoning->text : nullptr;
  }
  return nullptr;
}

// Brings `shown` up to `current` by appending the text it lacks; false when `current` is not
// `shown` with text appended, so the caller copies the part whole.
bool append_missing_text(TurnPart& shown, TurnPart& current) {
  if (shown.index() != current.index()) return false;
  std::string* from = appendable_text(current);
  std::string* to = appendable_text(shown);
  if (from == nullptr || to == nullptr || to->size() > from->size()) return false;
  to->append(*from, to->size());
  return true;
}
}  // namespace

TurnCollector TurnCollector::with_snapshot(std::shared_ptr<InflightRecord> snapshot) {
  TurnCollector collector;
  collector.snapshot_ = std::move(snapshot);
  return collector;
}

void TurnCollector::enable_think_tag_reasoning() { think_normalizer_.emplace(); }

std::size_t TurnCollector::append(TurnPart part) {
  parts_.push_back(std::move(part));
  return parts_.size() - 1;
}

void TurnCollector::mark(std::size_t index, bool append_only) {
  if (index < published_count_) changes_.push_back(Change{index, append_only});
}

std::vector<StreamTextPiece> TurnCollector::push_assistant_text_delta(std::string_view delta) {
  std::vector<StreamTextPiece> pieces;
  if (think_normalizer_) {
    think_normalizer_->append(delta);
    pieces = think_normalizer_->drain(false);
  } else if (!delta.empty()) {
    pieces.push_back(StreamTextPiece::make_text(std::string(delta)));
  }
  push_stream_text_pieces(pieces);
  return pieces;
}

std::vector<StreamTextPiece> TurnCollector::flush_assistant_text_delta() {
  std::vector<StreamTextPiece> pieces;
  if (think_normalizer_) pieces = think_normalizer_->drain(true);
  push_stream_text_pieces(pieces);
  return pieces;
}

void TurnCollector::push_stream_text_pieces(const std::vector<StreamTextPiece>& pieces) {
  for (const auto& piece : pieces) {
    if (piece.kind == StreamTextPiece::Kind::Reasoning) {
      push_reasoning_delta(piece.id, piece.text);
      continue;
    }
    TextPart* open = open_text_part_ ? part_as<TextPart>(parts_, *open_text_part_) : nullptr;
    if (open != nullptr) {
      open->text += piece.text;
      mark(*open_text_part_, true);
    } else {
      open_text_part_ = append(TextPart{piece.text});
      clear_reasoning_index();
    }
    sync_snapshot();
  }
}

void TurnCollector::push_reasoning_delta(const std::optional<std::string>& id,
                                         std::string_view delta) {
  const std::string key = id.value_or("");
  if (auto it = reasoning_parts_.find(key); it != reasoning_parts_.end()) {
    ReasoningPart* part = part_as<ReasoningPart>(parts_, it->second);
    if (part != nullptr && part->text) {
      part->text->append(delta);
      mark(it->second, true);
      sync_snapshot();
      return;
    }
  }
  reasoning_parts_[key] =
      append(ReasoningPart{id, std::string(delta), std::nullopt, ReasoningFormat::Text});
  close_open_text_part();
  sync_snapshot();
}

void TurnCollector::push_reasoning_block(const std::optional<std::string>& id,
                                         const std::optional<std::string>& text,
                                         const std::optional<std::string>& signature,
                                         ReasoningFormat format) {
  const std::string key = id.value_or("");
  if (auto it = reasoning_parts_.find(key); it != reasoning_parts_.end()) {
    ReasoningPart* part = part_as<ReasoningPart>(parts_, it->second);
    if (part != nullptr && part->format == format) {
      if (text) part->text = text;
      if (signature) part->signature = signature;
      mark(it->second, false);
      close_open_text_part();
      sync_snapshot();
      return;
    }
  }
  append(ReasoningPart{id, text, signature, format});
  close_open_text_part();
  clear_reasoning_index();
  sync_snapshot();
}

void TurnCollector::append_tool_call_args_delta(const std::string& internal_call_id,
                                                std::string_view delta) {
  auto it = tool_calls_.find(internal_call_id);
  if (it == tool_calls_.end()) {
    std::size_t index = append(ToolCallPart{internal_call_id, internal_call_id, "", nullptr});
    it = tool_calls_.emplace(internal_call_id, ToolCallEntry{index, {}}).first;
  }
  it->second.args_buffer.append(delta);
}

void TurnCollector::update_tool_call_name(const std::string& internal_call_id,
                                          const std::string& name) {
  if (auto it = tool_calls_.find(internal_call_id); it != tool_calls_.end()) {
    if (ToolCallPart* part = part_as<ToolCallPart>(parts_, it->second.part_index)) {
      part->name = name;
      mark(it->second.part_index, false);
      sync_snapshot();
      return;
    }
  }
  push_tool_call(internal_call_id, internal_call_id, name, nullptr);
}

void TurnCollector::push_tool_call(const std::string& internal_call_id,
                                   std::optional<std::string> provider_call_id,
                                   const std::string& name, nlohmann::ordered_json arguments) {
  if (!provider_call_id) provider_call_id = internal_call_id;
  ToolCallPart* existing = nullptr;
  auto it = tool_calls_.find(internal_call_id);
  if (it != tool_calls_.end()) existing = part_as<ToolCallPart>(parts_, it->second.part_index);
  if (existing != nullptr) {
    if (!existing->provider_call_id || *existing->provider_call_id == internal_call_id) {
      existing->provider_call_id = std::move(provider_call_id);
    }
    existing->name = name;
    if (!arguments.is_null()) existing->arguments = std::move(arguments);
    mark(it->second.part_index, false);
  } else {
    std::size_t index = append(ToolCallPart{internal_call_id, std::move(provider_call_id), name,
                                            std::move(arguments)});
    tool_calls_.insert_or_assign(internal_call_id, ToolCallEntry{index, {}});
  }
  close_open_text_part();
  clear_reasoning_index();
  sync_snapshot();
}

void TurnCollector::push_tool_result(const std::string& internal_call_id,
                                     nlohmann::ordered_json output) {
  append(ToolResultPart{internal_call_id, std::move(output)});
  close_open_text_part();
  clear_reasoning_index();
  sync_snapshot();
}

void TurnCollector::push_part(TurnPart part) {
  append(std::move(part));
  sync_snapshot();
}

void TurnCollector::sync_snapshot() {
  if (!snapshot_) return;
  std::lock_guard lock(snapshot_->mutex);
  auto& shown = snapshot_->snapshot.parts;
  if (shown.size() != published_count_) {
    // The record does not hold what was last published (it was handed in non-empty): copy all.
    shown = parts_;
  } else {
    for (const Change& change : changes_) {
      if (change.append_only && append_missing_text(shown[change.index], parts_[change.index])) {
        continue;
      }
      shown[change.index] = parts_[change.index];
    }
    shown.insert(shown.end(), parts_.begin() + static_cast<std::ptrdiff_t>(published_count_),
                 parts_.end());
  }
  published_count_ = parts_.size();
  changes_.clear();
}

FinalTranscript TurnCollector::finalize() && {
  if (think_normalizer_) push_stream_text_pieces(think_normalizer_->drain(true));
  for (auto& [id, entry] : tool_calls_) {
    if (entry.args_buffer.empty()) continue;
    ToolCallPart* part = part_as<ToolCallPart>(parts_, entry.part_index);
    if (part == nullptr || !(part->arguments->is_null() || part->arguments->is_string())) continue;
    auto parsed = quorl::json::parse(entry.args_buffer);
    part->arguments = parsed ? std::move(*parsed) : nlohmann::ordered_json(entry.args_buffer);
  }
  FinalTranscript out;
  for (const auto& part : parts_) {
    if (const auto* text = std::get_if<TextPart>(&part)) out.final_text += text->text;
  }
  out.parts = std::move(parts_);
  snapshot_.reset();
  return out;
}

nlohmann::ordered_json normalize_tool_result_output(std::string_view text) {
  auto parsed = quorl::json::parse(text);
  if (!parsed) return nlohmann::ordered_json(std::string(text));
  return std::move(*parsed);
}

nlohmann::ordered_json normalize_streamed_tool_result(
    const quorl::completion::OneOrMany<quorl::completion::ToolResultContent>& content) {
  if (content.len() == 1) {
    if (const auto* text = std::get_if<quorl::completion::Text>(&content.first().value)) {
      return normalize_tool_result_output(text->text);
    }
  }
  auto written = quorl::completion::to_json(content);
  if (!written) return nlohmann::ordered_json("[unserializable tool result]");
  return std::move(*written);
}

}  // namespace korvane::agents::chat
