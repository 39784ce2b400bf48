#include "providers/anthropic/streaming/stream.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "completion/provider_failure.hpp"
#include "http_client/sse/generic_event_source.hpp"
#include "json/json_utils.hpp"
#include "json/parse.hpp"
#include "providers/sse_raw_stream.hpp"
#include "telemetry/notes.hpp"
#include "telemetry/span_combinator.hpp"
#include "telemetry/trace.hpp"

namespace quorl::providers::anthropic::streaming {
namespace {

using quorl::completion::CompletionError;
using quorl::streaming::RawItem;
using quorl::streaming::RawStreamingChoice;
using quorl::streaming::RawStreamingToolCall;
using quorl::streaming::ToolCallDeltaPart;

// The stop reason of a message the service's classifiers cut off: no answer.
constexpr std::string_view kRefusal = "refusal";
// The stop reason of a message that reached its length limit: a call it cut never runs.
constexpr std::string_view kMaxTokens = "max_tokens";

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

RawItem item(RawStreamingChoice::Text text) { return RawStreamingChoice{std::move(text)}; }

// A block starts from what its start carries (text, a thinking text, a call's input); its
// deltas add to it.
std::optional<RawItem> on_block_start(const Content& block, std::optional<ToolCallState>& tool_call,
                                      std::optional<ThinkingState>& thinking) {
  if (const auto* use = std::get_if<Content::ToolUse>(&block.value)) {
    tool_call = ToolCallState{use->name, use->id, quorl::streaming::new_internal_call_id(), ""};
    if (use->input.is_object()) tool_call->start_input = use->input;
    return RawStreamingChoice{RawStreamingChoice::ToolCallDelta{
        tool_call->id, tool_call->internal_call_id,
        ToolCallDeltaPart{ToolCallDeltaPart::Name{tool_call->name}}}};
  }
  if (const auto* started = std::get_if<Content::Thinking>(&block.value)) {
    thinking = ThinkingState{started->thinking, started->signature.value_or("")};
    if (started->thinking.empty()) return std::nullopt;
    return RawStreamingChoice{RawStreamingChoice::ReasoningDelta{std::nullopt, started->thinking}};
  }
  if (const auto* text = std::get_if<Content::Text>(&block.value)) {
    if (text->text.empty()) return std::nullopt;
    return item(RawStreamingChoice::Text{text->text});
  }
  if (const auto* redacted = std::get_if<Content::RedactedThinking>(&block.value)) {
    return RawStreamingChoice{RawStreamingChoice::Reasoning{
        std::nullopt, quorl::completion::ReasoningContent{
                          quorl::completion::ReasoningContent::Redacted{redacted->data}}}};
  }
  return std::nullopt;
}

std::optional<RawItem> on_delta(const ContentDelta& delta, std::optional<ToolCallState>& tool_call,
                                std::optional<ThinkingState>& thinking) {
  struct Visitor {
    std::optional<ToolCallState>& tool_call;
    std::optional<ThinkingState>& thinking;

    std::optional<RawItem> operator()(const ContentDelta::TextDelta& d) const {
      if (tool_call) return std::nullopt;
      return item(RawStreamingChoice::Text{d.text});
    }
    std::optional<RawItem> operator()(const ContentDelta::InputJsonDelta& d) const {
      if (!tool_call) return std::nullopt;
      tool_call->input_json += d.partial_json;
      return RawStreamingChoice{RawStreamingChoice::ToolCallDelta{
          tool_call->id, tool_call->internal_call_id,
          ToolCallDeltaPart{ToolCallDeltaPart::ArgumentsChunk{d.partial_json}}}};
    }
    std::optional<RawItem> operator()(const ContentDelta::ThinkingDelta& d) const {
      if (!thinking) thinking = ThinkingState{};
      thinking->thinking += d.thinking;
      return RawStreamingChoice{RawStreamingChoice::ReasoningDelta{std::nullopt, d.thinking}};
    }
    std::optional<RawItem> operator()(const ContentDelta::SignatureDelta& d) const {
      if (!thinking) thinking = ThinkingState{};
      // The deltas carry the block's signature, which its start may carry already.
      if (!thinking->signed_by_delta) thinking->signature.clear();
      thinking->signed_by_delta = true;
      thinking->signature += d.signature;
      return std::nullopt;
    }
    std::optional<RawItem> operator()(const ContentDelta::Unknown&) const { return std::nullopt; }
  };
  return std::visit(Visitor{tool_call, thinking}, delta.value);
}

std::optional<RawItem> on_block_stop(std::optional<ToolCallState>& tool_call,
                                     std::optional<ThinkingState>& thinking,
                                     std::vector<ToolCallState>& finished_calls) {
  if (thinking) {
    ThinkingState done = std::move(*thinking);
    thinking.reset();
    if (!done.thinking.empty()) {
      std::optional<std::string> signature;
      if (!done.signature.empty()) signature = std::move(done.signature);
      return RawStreamingChoice{RawStreamingChoice::Reasoning::text(
          std::nullopt, std::move(done.thinking), std::move(signature))};
    }
    // A thinking block without text: its signature goes, and the stop may close a tool call.
  }
  if (!tool_call) return std::nullopt;
  // Its input is judged with the stop reason: a block that max_tokens cut still stops.
  finished_calls.push_back(std::move(*tool_call));
  tool_call.reset();
  return std::nullopt;
}

// A finished tool_use block as its call: the input its start carried, with what its deltas
// added; input that does not parse as the JsonError.
RawItem call_of(ToolCallState done) {
  auto arguments = json::parse(done.input_json.empty() ? "{}" : done.input_json);
  if (!arguments) return RawItem(tl::unexpected(CompletionError(arguments.error())));
  if (arguments->is_object()) {
    *arguments = json::merge(std::move(done.start_input), std::move(*arguments));
  }
  RawStreamingToolCall call;
  call.id = std::move(done.id);
  call.internal_call_id = std::move(done.internal_call_id);
  call.name = std::move(done.name);
  call.arguments = std::move(*arguments);
  return RawStreamingChoice{RawStreamingChoice::ToolCall{std::move(call)}};
}

// The service's error object ({"type":T,"message":M}) as "T: M", or T alone without a message.
std::string service_text(const json::Value& error) {
  std::string kind = "error";
  std::string text;
  if (error.is_object()) {
    auto t = error.find("type");
    if (t != error.end() && t->is_string()) kind = t->get<std::string>();
    auto m = error.find("message");
    if (m != error.end() && m->is_string()) text = m->get<std::string>();
  }
  return text.empty() ? kind : kind + ": " + text;
}

// The service's own "error" event ({"type":"error","error":{"type":T,"message":M}}) as the
// failure "T: M"; none for any other event.
std::optional<CompletionError> in_band_error(std::string_view data) {
  auto value = json::parse(data);
  if (!value || !value->is_object()) return std::nullopt;
  auto type = value->find("type");
  if (type == value->end() || !type->is_string() || *type != "error") return std::nullopt;
  auto failure = quorl::completion::ProviderFailure::of(
      quorl::completion::ProviderFailure::Kind::ServiceError);
  json::Value error = json::Value::object();
  if (auto found = value->find("error"); found != value->end() && found->is_object()) {
    error = *found;
    failure = quorl::completion::service_failure(error);
  }
  return CompletionError::failed("SSE Error: " + service_text(error), std::move(failure));
}

// Hands each event to the event handling; keeps the usage for the final response.
class MessagesStream final : public SseRawStream {
 public:
  using SseRawStream::SseRawStream;

 private:
  void on_message(const http_client::sse::MessageEvent& message) override {
    const std::string& data = message.data;
    auto event = read_event(data);
    // The message is complete: what was read after its stop reason stays out of it.
    if (final_usage_) {
      if (event && carries_content(*event)) {
        note_once("Messages stream: content after the stop reason dropped");
      }
      return;
    }
    if (!event) {
      if (is_blank(data)) return;
      telemetry::event(telemetry::Level::Error, kStreamingTarget, "Failed to parse SSE message",
                       {{"error", event.error().debug()}, {"message", data}});
      // Text that is no event of any kind (a proxy's keep-alive word, JSON without a type)
      // carries nothing of the answer.
      if (!quorl::completion::may_carry_answer(data, "type")) return;
      return lose(CompletionError::lost_chunk(event.error()));
    }
    if (const auto* unknown = std::get_if<StreamingEvent::Unknown>(&event->value)) {
      // The service failed in the middle of the answer: what came so far is not the answer.
      if (auto error = in_band_error(data)) {
        push(tl::unexpected(std::move(*error)));
        failed_ = true;
        finish();
        return;
      }
      // The service documents that new event types may come: passed over.
      pass_over("event", unknown->type);
      return;
    }
    // A block of a type this reader does not know is passed over with its deltas, and is not
    // part of the message sent back.
    if (const auto* block = std::get_if<StreamingEvent::UnknownBlockStart>(&event->value)) {
      unknown_blocks_.insert(block->index);
      pass_over("content block", block->type);
      return;
    }
    if (const auto* delta = std::get_if<StreamingEvent::ContentBlockDelta>(&event->value)) {
      if (unknown_blocks_.contains(delta->index)) return;
      if (const auto* unknown = std::get_if<ContentDelta::Unknown>(&delta->delta.value)) {
        pass_over("delta", unknown->type);
        return;
      }
    }
    if (const auto* stop = std::get_if<StreamingEvent::ContentBlockStop>(&event->value)) {
      if (unknown_blocks_.erase(stop->index) > 0) return;
    }
    if (const auto* start = std::get_if<StreamingEvent::MessageStartEvent>(&event->value)) {
      input_tokens_ = start->message.usage.input_tokens;
      poll_span().record("gen_ai.response.id", start->message.id);
      poll_span().record("gen_ai.response.model", start->message.model);
    } else if (const auto* delta = std::get_if<StreamingEvent::MessageDeltaEvent>(&event->value);
               delta && delta->delta.stop_reason) {
      // The message is complete: nothing after it is waited for.
      final_usage_ = PartialUsage{delta->usage.output_tokens, input_tokens_,
                                  delta->usage.cache_creation_input_tokens,
                                  delta->usage.cache_read_input_tokens};
      telemetry::record_token_usage(
          poll_span(),
          telemetry::ProviderUsageCounts{final_usage_->input_tokens, final_usage_->output_tokens,
                                         final_usage_->cache_read_input_tokens,
                                         final_usage_->cache_creation_input_tokens});
      on_stop_reason(*delta->delta.stop_reason);
      if (failed_) {
        finish();
      } else {
        end_at(now());
      }
      return;
    }
    // A call runs once it is handed on, so it waits in `held_calls_` for the stop reason to say
    // the message may stand.
    if (auto out = handle_event(*event, tool_call_, thinking_, held_calls_)) push(std::move(*out));
  }

  // The held calls by the stop reason: none after a refusal; after max_tokens, only those whose
  // input is whole (a block still open never runs, whatever the reason); otherwise all of them,
  // or the JsonError of the first whose input does not parse.
  void on_stop_reason(const std::string& reason) {
    std::vector<ToolCallState> held = std::move(held_calls_);
    held_calls_.clear();
    if (reason == kRefusal) {
      push(tl::unexpected(CompletionError::stopped(reason)));
      failed_ = true;
      return;
    }
    std::vector<RawItem> calls;
    for (auto& state : held) {
      RawItem call = call_of(std::move(state));
      if (call.has_value()) {
        calls.push_back(std::move(call));
      } else if (reason != kMaxTokens) {
        push(std::move(call));
        failed_ = true;
        return;
      }
    }
    for (auto& call : calls) push(std::move(call));
  }

  void on_undecodable(const http_client::sse::DecodeError& error) override {
    if (final_usage_) return;
    lose(CompletionError::lost_part(error.message));
  }

  // Notes, once per stream, an event, block or delta type this reader does not know.
  void pass_over(std::string_view kind, const std::string& type) {
    note_once("Messages stream: " + std::string(kind) + " type " + type + " passed over");
  }

  void note_once(std::string note) {
    if (!noted_.insert(note).second) return;
    telemetry::note_passed_over(note);
  }

  static bool carries_content(const StreamingEvent& event) {
    return std::holds_alternative<StreamingEvent::ContentBlockStart>(event.value) ||
           std::holds_alternative<StreamingEvent::UnknownBlockStart>(event.value) ||
           std::holds_alternative<StreamingEvent::ContentBlockDelta>(event.value);
  }

  // The message lost a part: it is no answer, and none of its calls runs.
  void lose(CompletionError error) {
    held_calls_.clear();
    tool_call_.reset();
    push(tl::unexpected(std::move(error)));
    failed_ = true;
    finish();
  }

  void on_open() override { opened_ = true; }

  void on_error(const http_client::Error& error) override {
    // A complete message stands whatever becomes of the connection after it.
    if (final_usage_) return;
    push(tl::unexpected(
        CompletionError::failed(error_text(error), quorl::completion::failure_of(error))));
    failed_ = true;
  }

  // Once the stream is open, its failure; before, the request's, named by its status and the
  // service's own message.
  std::string error_text(const http_client::Error& error) const {
    if (opened_) return "SSE Error: " + error.to_string();
    if (const auto* status = error.get<http_client::Error::InvalidStatusCodeWithMessage>()) {
      if (auto object = quorl::completion::error_object_of(status->message);
          object && object->is_object()) {
        auto shown = *status;
        shown.message = service_text(*object);
        return http_client::Error(std::move(shown)).to_string();
      }
    }
    return error.to_string();
  }

  void on_end() override {
    // Only a stop reason finishes the message; a body that ends before it ended the stream early.
    if (!failed_ && !final_usage_) {
      const http_client::Error ended(http_client::Error::StreamEnded{});
      push(tl::unexpected(CompletionError::failed("SSE Error: " + ended.to_string(),
                                                  quorl::completion::failure_of(ended))));
    }
    push(RawStreamingChoice{
        RawStreamingChoice::FinalResponse{std::make_shared<const StreamingCompletionResponse>(
            final_usage_.value_or(PartialUsage{}))}});
  }

  std::optional<ToolCallState> tool_call_;
  std::optional<ThinkingState> thinking_;
  // The message's finished tool_use blocks, until its stop reason.
  std::vector<ToolCallState> held_calls_;
  std::uint64_t input_tokens_ = 0;
  std::optional<PartialUsage> final_usage_;
  bool opened_ = false;
  bool failed_ = false;
  // The blocks, by index, of types this reader does not know.
  std::set<std::uint64_t> unknown_blocks_;
  std::set<std::string> noted_;
};

}  // namespace

std::optional<quorl::completion::TokenUsage> StreamingCompletionResponse::token_usage() const {
  quorl::completion::TokenUsage out;
  out.input_tokens = usage.input_tokens.value_or(0);
  out.output_tokens = usage.output_tokens;
  out.cached_input_tokens = usage.cache_read_input_tokens.value_or(0);
  out.cache_creation_input_tokens = usage.cache_creation_input_tokens.value_or(0);
  out.total_tokens = out.input_tokens + out.output_tokens + out.cached_input_tokens +
                     out.cache_creation_input_tokens;
  return out;
}

std::optional<RawItem> handle_event(const StreamingEvent& event,
                                    std::optional<ToolCallState>& tool_call,
                                    std::optional<ThinkingState>& thinking,
                                    std::vector<ToolCallState>& finished_calls) {
  if (const auto* start = std::get_if<StreamingEvent::ContentBlockStart>(&event.value)) {
    return on_block_start(start->content_block, tool_call, thinking);
  }
  if (const auto* delta = std::get_if<StreamingEvent::ContentBlockDelta>(&event.value)) {
    return on_delta(delta->delta, tool_call, thinking);
  }
  if (std::holds_alternative<StreamingEvent::ContentBlockStop>(event.value)) {
    return on_block_stop(tool_call, thinking, finished_calls);
  }
  return std::nullopt;
}

quorl::streaming::StreamingCompletionResponse send_messages_request(
    std::shared_ptr<const http_client::HttpClientExt> client, http_client::Request request,
    telemetry::Span span) {
  return quorl::streaming::StreamingCompletionResponse::stream(std::make_unique<MessagesStream>(
      http_client::sse::GenericEventSource(std::move(client), std::move(request)),
      std::move(span)));
}

}  // namespace quorl::providers::anthropic::streaming
