#include "providers/gemini/streaming/decoder.hpp"

#include <memory>
#include <nlohmann/json.hpp>

#include "json/debug_text.hpp"
#include "json/dump.hpp"
#include "json/json_utils.hpp"
#include "json/parse.hpp"
#include "telemetry/span_combinator.hpp"

namespace quorl::providers::gemini::streaming {
namespace {

namespace types = completion::gemini_api_types;
using quorl::streaming::RawStreamingChoice;
using quorl::streaming::RawStreamingToolCall;
using telemetry::Level;

// A reading error in its debug form: Error("message", line: L, column: C).
std::string error_debug(const json::Error& error) {
  const json::Position at = error.position().value_or(json::Position{0, 0});
  return "Error(" + json::debug_quote(error.message()) + ", line: " + std::to_string(at.line) +
         ", column: " + std::to_string(at.column) + ")";
}

std::optional<RawStreamingChoice> item_of(types::Part part) {
  if (auto* text = std::get_if<types::PartKind::Text>(&part.part.value)) {
    if (text->text.empty()) return std::nullopt;
    if (part.thought.value_or(false)) {
      if (part.thought_signature) {
        return RawStreamingChoice{RawStreamingChoice::Reasoning::text(
            std::nullopt, std::move(text->text), std::move(part.thought_signature))};
      }
      return RawStreamingChoice{
          RawStreamingChoice::ReasoningDelta{std::nullopt, std::move(text->text)}};
    }
    return RawStreamingChoice{RawStreamingChoice::Text{std::move(text->text)}};
  }
  if (auto* call = std::get_if<types::FunctionCall>(&part.part.value)) {
    std::string id = call->name;
    // The service leaves "args" out of a call without arguments.
    if (call->args.is_null()) call->args = json::Value::object();
    auto raw =
        RawStreamingToolCall::new_(std::move(id), std::move(call->name), std::move(call->args))
            .with_signature(std::move(part.thought_signature));
    raw.call_id = std::move(call->id);
    return RawStreamingChoice{RawStreamingChoice::ToolCall{std::move(raw)}};
  }
  telemetry::event(Level::Warn, kStreamingTarget, "Unsupported response type with streaming",
                   {{"part", types::debug(part)}});
  return std::nullopt;
}

constexpr std::string_view kCutShort = "stream ended before the answer finished";

std::string text_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What an event that is no chunk says when the service failed the request in the stream: its
// error object ({"error":{"code","message","status"}}) or the blocked prompt's feedback
// ({"promptFeedback":{"blockReason","blockReasonMessage"}}); none for any other text.
std::optional<quorl::completion::CompletionError> stream_failure(std::string_view data) {
  using quorl::completion::CompletionError;
  auto value = json::parse(data);
  if (!value || !value->is_object()) return std::nullopt;
  if (auto error = value->find("error"); error != value->end() && !error->is_null()) {
    quorl::completion::ProviderFailure failure = quorl::completion::service_failure(*error);
    if (!error->is_object()) return CompletionError::failed(json::dump(*error), failure);
    std::string head;
    if (auto code = error->find("code"); code != error->end() && code->is_number_integer()) {
      head = std::to_string(code->get<std::int64_t>());
    }
    if (std::string status = text_member(*error, "status"); !status.empty()) {
      head += head.empty() ? status : " " + status;
    }
    std::string message = text_member(*error, "message");
    if (head.empty()) {
      return CompletionError::failed(message.empty() ? json::dump(*error) : message, failure);
    }
    return CompletionError::failed(message.empty() ? head : head + ": " + message, failure);
  }
  auto feedback = value->find("promptFeedback");
  if (feedback == value->end() || !feedback->is_object()) return std::nullopt;
  std::string reason = text_member(*feedback, "blockReason");
  if (reason.empty()) return std::nullopt;
  std::string message = text_member(*feedback, "blockReasonMessage");
  return CompletionError::failed(
      "prompt blocked: " + reason + (message.empty() ? "" : ": " + message),
      quorl::completion::ProviderFailure::of(quorl::completion::ProviderFailure::Kind::Stopped,
                                             std::nullopt, reason));
}

// A reason that tells of a failed answer, whatever content came with it; the others end it
// normally. A reason outside the list ends an answer in text as usual, but its calls were not
// asked for by a reason known to allow them (UNEXPECTED_TOOL_CALL, TOO_MANY_TOOL_CALLS, ...).
bool stops_in_failure(types::FinishReason reason, bool with_calls) {
  using R = types::FinishReason;
  if (reason == R::Unlisted) return with_calls;
  return reason != R::Stop && reason != R::MaxTokens;
}

// The name the service gave a reason outside the list, read again from the chunk's text (the
// record keeps none); "unlisted" when it cannot be found there.
std::string unlisted_name(std::string_view data) {
  auto value = json::parse(data);
  if (value && value->is_object()) {
    auto candidates = value->find("candidates");
    if (candidates != value->end() && candidates->is_array() && !candidates->empty() &&
        candidates->front().is_object()) {
      if (std::string name = text_member(candidates->front(), "finishReason"); !name.empty()) {
        return name;
      }
    }
  }
  return std::string(types::wire_name(types::FinishReason::Unlisted));
}

}  // namespace

std::optional<quorl::completion::TokenUsage> StreamingCompletionResponse::token_usage() const {
  auto widen = [](std::int32_t v) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  };
  quorl::completion::TokenUsage usage;
  usage.input_tokens = widen(usage_metadata.prompt_token_count);
  usage.output_tokens = widen(usage_metadata.candidates_token_count.value_or(0));
  usage.total_tokens = widen(usage_metadata.total_token_count);
  return usage;
}

GenerateContentStream::GenerateContentStream(http_client::sse::GenericEventSource source,
                                             telemetry::Span span)
    : source_(std::move(source)), span_(std::move(span)) {}

std::optional<quorl::streaming::RawItem> GenerateContentStream::next(std::stop_token stop) {
  telemetry::Entered entered(span_);
  for (;;) {
    if (!ready_.empty()) {
      quorl::streaming::RawItem item = std::move(ready_.front());
      ready_.pop_front();
      return item;
    }
    if (ended_) return std::nullopt;
    if (leaving_) {
      finish();
      continue;
    }
    // Once the answer finished, nothing after its quiet window is waited for.
    auto event = source_.next(stop, window_.whole_at());
    if (!event) {
      leaving_ = true;
      continue;
    }
    if (!*event) {
      const http_client::Error& error = event->error();
      // A whole answer stands whatever becomes of the connection after it; one that went on
      // after a finish and is then cut is no answer.
      if (!error.get<http_client::Error::StreamEnded>() && !window_.stands()) {
        telemetry::event(Level::Error, kStreamingTarget, "SSE error", {{"error", error.debug()}});
        calls_.clear();
        ready_.push_back(tl::unexpected(quorl::completion::CompletionError::failed(
            error.to_string(), quorl::completion::failure_of(error))));
        failed_ = true;
      }
      leaving_ = true;
      continue;
    }
    if (const auto* message = std::get_if<http_client::sse::MessageEvent>(&**event)) {
      on_data(message->data);
    } else if (const auto* lost = std::get_if<http_client::sse::DecodeError>(&**event)) {
      // The answer lost a part: none of its calls may run.
      if (!window_.stands()) fail(quorl::completion::CompletionError::lost_part(lost->message));
    } else {
      telemetry::event(Level::Debug, kStreamingTarget, "SSE connection opened");
    }
  }
}

void GenerateContentStream::on_data(const std::string& data) {
  if (json::is_blank(data)) return;
  auto chunk = read_chunk(data);
  if (!chunk) {
    // A whole answer stands: what cannot be read after it is passed over.
    if (window_.stands()) return;
    if (auto failure = stream_failure(data)) return fail(std::move(*failure));
    telemetry::event(Level::Error, kStreamingTarget, "Failed to parse SSE message",
                     {{"error", error_debug(chunk.error())}, {"message", data}});
    if (!quorl::completion::may_carry_answer(data, "candidates")) return;
    // The answer lost a part: none of its calls may run.
    return fail(quorl::completion::CompletionError::lost_chunk(chunk.error()));
  }
  if (chunk->candidates.empty()) {
    if (window_.stands()) return;
    if (auto failure = stream_failure(data)) return fail(std::move(*failure));
    telemetry::event(Level::Debug, kStreamingTarget, "There is no content candidate");
    return;
  }
  types::ContentCandidate& candidate = chunk->candidates.front();
  bool added = false;
  if (!candidate.content) {
    telemetry::event(Level::Debug, kStreamingTarget, "Streaming candidate missing content",
                     {{"finish_reason", types::debug(candidate.finish_reason)}});
  } else {
    if (candidate.content->parts.empty()) {
      telemetry::event(Level::Trace, kStreamingTarget, "There is no part in the streaming content",
                       {{"reason", types::debug(candidate.finish_reason)}});
    }
    for (auto& part : candidate.content->parts) {
      auto item = item_of(std::move(part));
      if (!item) continue;
      added = true;
      // A call runs once it is handed on, so it waits for the answer to be whole.
      if (std::holds_alternative<RawStreamingChoice::ToolCall>(item->value)) {
        calls_.push_back(std::move(*item));
      } else {
        ready_.push_back(std::move(*item));
      }
    }
  }
  if (candidate.finish_reason && stops_in_failure(*candidate.finish_reason, !calls_.empty())) {
    // The calls of an answer the service declared failed never run.
    std::string reason = *candidate.finish_reason == types::FinishReason::Unlisted
                             ? unlisted_name(data)
                             : std::string(types::wire_name(*candidate.finish_reason));
    // What came before the reason is not the answer, even in the same chunk.
    return fail(quorl::completion::CompletionError::stopped(
        std::move(reason), candidate.finish_message.value_or(std::string())));
  }
  // A finish reason may stand on every chunk (proxies put one there): what follows it within
  // the quiet window continues the answer. The usage is the one a finish came with.
  if (candidate.finish_reason && chunk->usage_metadata) usage_ = chunk->usage_metadata;
  window_.on_chunk(source_.now(), added, candidate.finish_reason.has_value());
}

void GenerateContentStream::fail(quorl::completion::CompletionError error) {
  telemetry::event(
      Level::Error, kStreamingTarget, "SSE error",
      {{"error", error.get<quorl::completion::CompletionError::ProviderError>()->message}});
  calls_.clear();
  ready_.push_back(tl::unexpected(std::move(error)));
  failed_ = true;
  leaving_ = true;
}

void GenerateContentStream::finish() {
  source_.close();
  if (!failed_ && window_.finished()) {
    const telemetry::Span current = telemetry::Span::current();
    if (!current.is_disabled() && usage_) {
      const auto usage = usage_->token_usage();
      telemetry::record_token_usage(
          current, {usage.input_tokens, usage.output_tokens, usage.cached_input_tokens,
                    usage.cache_creation_input_tokens});
    }
    for (auto& call : calls_) ready_.push_back(std::move(call));
  } else if (!failed_) {
    // The source ended before any candidate finished: the answer was cut short.
    telemetry::event(Level::Error, kStreamingTarget, "SSE error",
                     {{"error", std::string(kCutShort)}});
    ready_.push_back(tl::unexpected(quorl::completion::CompletionError::failed(
        std::string(kCutShort), quorl::completion::ProviderFailure::of(
                                    quorl::completion::ProviderFailure::Kind::CutShort))));
  }
  calls_.clear();
  ready_.push_back(RawStreamingChoice{RawStreamingChoice::FinalResponse{
      std::make_shared<const StreamingCompletionResponse>(usage_.value_or(PartialUsage{}))}});
  ended_ = true;
}

}  // namespace quorl::providers::gemini::streaming
