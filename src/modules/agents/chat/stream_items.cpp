/*
 * Records each stream item in the collector first and announces it to the app second, so the
 * transcript already holds what an event tells of. `handle` sorts the items by kind, and
 * `assistant` and `reasoning` take the parts of a model's answer. Apart from text chunks and
 * dropped answers, items flush the text split first, which keeps held-back text ahead of the part
 * that follows. A mark moves forward after each final item of an answer and each tool result, and
 * a dropped answer rolls the collector back to it.
 */
#include "modules/agents/chat/stream_items.hpp"

#include <utility>
#include <variant>

#include "modules/agents/chat/events.hpp"

namespace korvane::agents::chat {
namespace {

using quorl::agent::prompt_request::DroppedAnswer;
using quorl::agent::prompt_request::FinalResponse;
using quorl::agent::prompt_request::MultiTurnStreamItem;
using quorl::agent::prompt_request::ToolResultItem;
using quorl::completion::ReasoningContent;
using quorl::streaming::StreamedAssistantContent;
using Emitted = tl::expected<void, std::string>;

template <class Event>
Emitted emit(const app::AppHandle& app, const Event& event) {
  auto sent = emit_event(app, event);
  if (!sent) return tl::unexpected(sent.error().to_string());
  return {};
}

// What one reasoning block contributes: only text blocks carry their content; a summary is
// recorded as an encrypted block.
struct ReasoningBlock {
  std::optional<std::string> text;
  std::optional<std::string> signature;
  ReasoningFormat format;
};

// Alternatives other than text and redacted fall through to `Encrypted`, so one newly added to the
// variant lands there without a compile error.
ReasoningBlock reasoning_block(const ReasoningContent& content) {
  if (const auto* text = std::get_if<ReasoningContent::Text>(&content.value)) {
    return {text->text, text->signature, ReasoningFormat::Text};
  }
  if (std::holds_alternative<ReasoningContent::Redacted>(content.value)) {
    return {std::nullopt, std::nullopt, ReasoningFormat::Redacted};
  }
  return {std::nullopt, std::nullopt, ReasoningFormat::Encrypted};
}

// The result points into `text`, so the optional passed in must live until the event has been
// emitted; a temporary would leave it dangling.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

Emitted StreamItemHandler::emit_pieces(std::vector<StreamTextPiece> pieces) {
  for (auto& piece : pieces) {
    auto sent = emit_stream_text_piece(app_, session_id_, std::move(piece));
    if (!sent) return sent;
  }
  return {};
}

// Without the think-tag split the collector returns no pieces, and this succeeds without emitting.
Emitted StreamItemHandler::text_flush() {
  return emit_pieces(collector_.flush_assistant_text_delta());
}

Emitted StreamItemHandler::record_error(const std::string& text) {
  // Held-back text such as "<thi" has to land before the error part, since it was streamed before
  // the failure.
  if (auto flushed = text_flush(); !flushed) return flushed;
  collector_.push_part(ErrorPart{text});
  return emit(app_, ErrorEvent{session_id_, text});
}

Emitted StreamItemHandler::handle(MultiTurnStreamItem item) {
  if (auto* content = std::get_if<StreamedAssistantContent>(&item.value)) {
    // Read before the move below, after which `content` must not be inspected.
    const bool ends_answer =
        std::holds_alternative<StreamedAssistantContent::Final>(content->value);
    auto handled = assistant(std::move(*content));
    // `assistant` has flushed by now, so the mark holds no undecided text, and dropping the next
    // answer leaves this one whole.
    if (ends_answer) answer_start_ = collector_.mark();
    return handled;
  }
  if (std::holds_alternative<DroppedAnswer>(item.value)) {
    // What the text split held back belongs to the dropped answer too.
    collector_.rollback(answer_start_);
    diagnostics_.dropped_answer();
    return {};
  }
  if (auto flushed = text_flush(); !flushed) return flushed;
  if (auto* result = std::get_if<ToolResultItem>(&item.value)) {
    diagnostics_.tool_result(result->internal_call_id);
    collector_.push_tool_result(result->internal_call_id,
                                shared_streamed_tool_result(result->tool_result.content));
    // Moves the mark past the result, so that an answer dropped later does not take the finished
    // call's result with it.
    answer_start_ = collector_.mark();
    return {};
  }
  // `FinalResponse` is the alternative left here; `std::get` would throw for another one. The
  // usage is overwritten, not added up.
  usage_ = std::get<FinalResponse>(item.value).usage;
  return {};
}

Emitted StreamItemHandler::assistant(StreamedAssistantContent content) {
  using Content = StreamedAssistantContent;
  if (auto* text = std::get_if<Content::Text>(&content.value)) {
    diagnostics_.text_chunk(text->text);
    // No flush here: a tag may be split between chunks, and flushing after "<thi" would turn it
    // into text before "nk>" arrives.
    return emit_pieces(collector_.push_assistant_text_delta(text->text));
  }
  if (auto flushed = text_flush(); !flushed) return flushed;

  if (auto* call = std::get_if<Content::ToolCall>(&content.value)) {
    const auto& function = call->tool_call.function;
    diagnostics_.tool_call(function.name, function.arguments);
    std::optional<std::string> provider_call_id;
    // An empty id stays unset, so the event carries no provider id, while the collector falls back
    // to the internal one.
    if (!call->tool_call.id.empty()) provider_call_id = call->tool_call.id;
    collector_.push_tool_call(call->internal_call_id, provider_call_id, function.name,
                              function.arguments);
    return emit(app_, ToolCallEvent{session_id_, call->internal_call_id, view(provider_call_id),
                                    function.name, function.arguments});
  }
  if (auto* reasoning_item = std::get_if<Content::Reasoning>(&content.value)) {
    return reasoning(reasoning_item->reasoning);
  }
  if (auto* delta = std::get_if<Content::ReasoningDelta>(&content.value)) {
    collector_.push_reasoning_delta(delta->id, delta->reasoning);
    return emit(app_, ReasoningDeltaEvent{session_id_, view(delta->id), delta->reasoning});
  }
  // A turn's provider final response only triggers the flush above; tool-call deltas are never
  // passed on by the loop.
  return {};
}

Emitted StreamItemHandler::reasoning(const quorl::completion::Reasoning& reasoning) {
  for (const auto& content : reasoning.content) {
    ReasoningBlock block = reasoning_block(content);
    collector_.push_reasoning_block(reasoning.id, block.text, block.signature, block.format);
    auto sent = emit(app_, ReasoningEvent{session_id_, view(reasoning.id), view(block.text),
                                          view(block.signature), block.format});
    if (!sent) return sent;
  }
  return {};
}

}  // namespace korvane::agents::chat
