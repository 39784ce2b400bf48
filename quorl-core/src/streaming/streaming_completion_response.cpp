/*
 * Pulls raw items from a provider's stream, hands them on to the caller and builds the complete
 * answer alongside. next() adds the content items to assistant_items_, while two indexes remember
 * which part is still open for more text or reasoning. finish() runs once, at the end of the
 * stream or on a stop, and turns the collected parts into choice_. Until then choice_ holds one
 * empty text part, so reading it early gives an empty answer, not a partial one.
 */
#include "streaming/streaming_completion_response.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quorl::streaming {

using completion::AssistantContent;
using completion::OneOrMany;

StreamingCompletionResponse StreamingCompletionResponse::stream(std::unique_ptr<RawStream> inner) {
  return StreamingCompletionResponse(std::move(inner));
}

StreamingCompletionResponse::StreamingCompletionResponse(std::unique_ptr<RawStream> inner)
    : inner_(std::move(inner)),
      choice_(OneOrMany<AssistantContent>::one(AssistantContent::text(""))) {}

std::optional<StreamItem> StreamingCompletionResponse::next(std::stop_token stop) {
  // Message ids and repeated final responses yield nothing; the loop takes the next item.
  while (!ended_) {
    // The wait also ends on a stop request, so the token is tested before anything is pulled.
    pause_control_.wait_while_paused(stop);
    if (stop.stop_requested()) {
      finish();
      return std::nullopt;
    }
    std::optional<RawItem> raw = inner_->next(stop);
    if (stop.stop_requested()) {
      // Our own cancellation: whatever the stream gave on the way out is not the answer.
      finish();
      return std::nullopt;
    }
    if (!raw) {
      finish();
      return std::nullopt;
    }
    // An error leaves ended_ and the collected parts alone: the next call pulls again, and later
    // text can still join the open part.
    if (!*raw) return StreamItem(tl::unexpected(std::move(raw->error())));

    auto& value = (*raw)->value;
    if (auto* text = std::get_if<RawStreamingChoice::Text>(&value)) {
      // Text closes the open reasoning part, so reasoning, text, reasoning gives three parts in
      // that order, not two.
      reasoning_item_index_.reset();
      append_text_chunk(text->text);
      return StreamedAssistantContent{StreamedAssistantContent::Text{std::move(text->text)}};
    }
    if (auto* call = std::get_if<RawStreamingChoice::ToolCall>(&value)) {
      // Copied out first, because into_tool_call() consumes the call.
      std::string internal_id = call->call.internal_call_id;
      completion::ToolCall tool_call = std::move(call->call).into_tool_call();
      text_item_index_.reset();
      reasoning_item_index_.reset();
      assistant_items_.push_back({tool_call});
      return StreamedAssistantContent{
          StreamedAssistantContent::ToolCall{std::move(tool_call), std::move(internal_id)}};
    }
    // Fragments are only passed on; the answer takes the complete ToolCall instead. The open part
    // stays open across them.
    if (auto* delta = std::get_if<RawStreamingChoice::ToolCallDelta>(&value)) {
      return StreamedAssistantContent{std::move(*delta)};
    }
    if (auto* reasoning = std::get_if<RawStreamingChoice::Reasoning>(&value)) {
      completion::Reasoning part{std::move(reasoning->id), {std::move(reasoning->content)}};
      text_item_index_.reset();
      // A whole block is never extended: with the index cleared, a delta that follows starts a
      // part of its own.
      reasoning_item_index_.reset();
      assistant_items_.push_back({part});
      return StreamedAssistantContent{StreamedAssistantContent::Reasoning{std::move(part)}};
    }
    if (auto* delta = std::get_if<RawStreamingChoice::ReasoningDelta>(&value)) {
      text_item_index_.reset();
      append_reasoning_chunk(delta->id, delta->reasoning);
      return StreamedAssistantContent{std::move(*delta)};
    }
    if (auto* final = std::get_if<RawStreamingChoice::FinalResponse>(&value)) {
      if (response_) continue;
      // Copied before the move below, so that response() and the caller each have one.
      response_ = final->response;
      return StreamedAssistantContent{StreamedAssistantContent::Final{std::move(final->response)}};
    }
    if (auto* message_id = std::get_if<RawStreamingChoice::MessageId>(&value)) {
      id_ = std::move(message_id->id);
      continue;
    }
  }
  return std::nullopt;
}

OneOrMany<AssistantContent> StreamingCompletionResponse::take_choice() {
  return std::exchange(choice_, OneOrMany<AssistantContent>::one(AssistantContent::text("")));
}

// Extends the open text part, or starts one and remembers its index: "Hel" then "lo" leaves a
// single part "Hello".
void StreamingCompletionResponse::append_text_chunk(const std::string& text) {
  if (text_item_index_ && *text_item_index_ < assistant_items_.size()) {
    if (auto* part = std::get_if<completion::Text>(&assistant_items_[*text_item_index_].value)) {
      part->text += text;
      return;
    }
  }
  assistant_items_.push_back(AssistantContent::text(text));
  text_item_index_ = assistant_items_.size() - 1;
}

// Extends the last text block of the open reasoning part. The id is used only when a new part
// starts, so a joined part keeps the id of its first delta.
void StreamingCompletionResponse::append_reasoning_chunk(const std::optional<std::string>& id,
                                                         const std::string& text) {
  if (reasoning_item_index_ && *reasoning_item_index_ < assistant_items_.size()) {
    auto* part =
        std::get_if<completion::Reasoning>(&assistant_items_[*reasoning_item_index_].value);
    if (part && !part->content.empty()) {
      if (auto* block =
              std::get_if<completion::ReasoningContent::Text>(&part->content.back().value)) {
        block->text += text;
        return;
      }
    }
  }
  completion::Reasoning part = completion::Reasoning::new_(text);
  part.id = id;
  assistant_items_.push_back({std::move(part)});
  reasoning_item_index_ = assistant_items_.size() - 1;
}

void StreamingCompletionResponse::finish() {
  ended_ = true;
  // many() gets at least one part thanks to this line; the abort below guards that invariant.
  if (assistant_items_.empty()) assistant_items_.push_back(AssistantContent::text(""));
  auto choice = OneOrMany<AssistantContent>::many(std::move(assistant_items_));
  // A moved-from vector has unspecified contents, so it is emptied explicitly.
  assistant_items_.clear();
  if (!choice) {
    std::fputs("There should be at least one assistant message\n", stderr);
    std::abort();
  }
  choice_ = std::move(*choice);
  text_item_index_.reset();
  reasoning_item_index_.reset();
}

}  // namespace quorl::streaming
