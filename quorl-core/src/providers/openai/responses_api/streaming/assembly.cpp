/*
 * Turns the server-sent events of one Responses exchange into neutral stream items, pulled one at
 * a time. `next` serves a queue and, when it is empty, polls the source for one event, which may
 * add several items, none, or the end. Item events go through the accumulator, which emits text
 * and deltas at once but holds whole tool calls back; response events carry the usage and decide
 * how the stream finishes. Everything finishes through `end`, which releases the held calls and
 * the final response on success, while `fail` queues an error in their place.
 */
#include "providers/openai/responses_api/streaming/assembly.hpp"

#include <deque>
#include <nlohmann/json.hpp>

#include "json/json_utils.hpp"
#include "json/parse.hpp"

namespace quorl::providers::openai::responses_api::streaming {
namespace {

using quorl::completion::CompletionError;
using quorl::streaming::RawItem;
using quorl::streaming::ToolCallDeltaPart;
using telemetry::Level;

constexpr std::string_view kCutShort = "stream ended before the answer finished";

// The service's "error" event, {"type":"error","code":C,"message":M} or the same members under
// "error", as the failure it names, with the text "C: M", or M alone without a code; none for
// any other data.
std::optional<CompletionError> error_event(std::string_view data) {
  // Data that is not JSON, or not an object, is no error event, so the caller can go on to treat
  // it as an unreadable chunk.
  auto value = json::parse(data);
  if (!value || !value->is_object()) return std::nullopt;
  auto type = value->find("type");
  if (type == value->end() || !type->is_string() || *type != "error") return std::nullopt;
  json::Value error = *value;
  // The event's own type names the event, not the failure.
  error.erase("type");
  // The nested object replaces the outer one entirely, so its own "type" is kept for
  // `service_failure`, and a code or message beside it is ignored.
  if (auto nested = value->find("error"); nested != value->end() && nested->is_object()) {
    error = *nested;
  }
  // A member that is missing or not a string reads as empty, so "code": null leaves the message
  // alone as the text.
  auto text_of = [&](const char* key) {
    auto it = error.find(key);
    return it != error.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string code = text_of("code");
  std::string message = text_of("message");
  // The fallback still takes the code in front: code "c" without a message gives "c: the response
  // stream reported an error".
  if (message.empty()) message = "the response stream reported an error";
  return CompletionError::failed(code.empty() ? message : code + ": " + message,
                                 quorl::completion::service_failure(error));
}

// Once `ended_` is set the source is not polled again and just the queue is drained. `answered_`
// means a terminal event arrived, whatever its outcome; `failed_` means an error has been queued.
class ResponsesRawStream final : public quorl::streaming::RawStream {
 public:
  ResponsesRawStream(http_client::sse::GenericEventSource source, std::string provider,
                     telemetry::Span span)
      : source_(std::move(source)), provider_(std::move(provider)), span_(std::move(span)) {}

  std::optional<RawItem> next(std::stop_token stop) override {
    telemetry::Entered entered(span_);
    // Set up on the first pull, after the span is entered, so `current` is taken inside it. Later
    // pulls keep recording on that same span.
    if (!accumulator_) {
      accumulator_.emplace(starting_usage());
      first_poll_span_ = telemetry::Span::current();
    }
    // One poll can leave the queue empty, as when the connection opens or a blank event arrives,
    // so polling repeats until there is an item or the end.
    for (;;) {
      if (!ready_.empty()) {
        RawItem item = std::move(ready_.front());
        ready_.pop_front();
        return item;
      }
      // Tested after the queue, because `end` and `fail` queue their last items while setting this
      // flag. Usage is recorded when the reader pulls past the last item, once, and not after a
      // failure.
      if (ended_) {
        if (!usage_recorded_ && !failed_) record_usage();
        return std::nullopt;
      }
      poll(stop);
    }
  }

 private:
  void poll(const std::stop_token& stop) {
    auto event = source_.next(stop);
    if (!event) return end();
    if (!*event) {
      const http_client::Error& error = event->error();
      // Closes the source without declaring the end; the loop polls again, and `end` runs once the
      // source yields no event.
      if (error.get<http_client::Error::StreamEnded>()) {
        source_.close();
        return;
      }
      telemetry::event(Level::Error, kStreamingTarget, "SSE error", {{"error", error.debug()}});
      fail(CompletionError::failed(error.to_string(), quorl::completion::failure_of(error)));
      return;
    }
    if (const auto* lost = std::get_if<http_client::sse::DecodeError>(&**event)) {
      return fail(CompletionError::lost_part(lost->message));
    }
    const auto* message = std::get_if<http_client::sse::MessageEvent>(&**event);
    if (!message) {
      telemetry::event(Level::Trace, kStreamingTarget, "SSE connection opened");
      return;
    }
    // Skipped before parsing, since blank data would otherwise be handled as a chunk that could
    // not be read.
    if (json::is_blank(message->data)) return;
    auto chunk = read_chunk(message->data);
    if (!chunk) {
      // An error event is looked for just when the data does not read as a chunk, and before the
      // lost-chunk test, so the service's own code and message reach the reader.
      if (auto error = error_event(message->data)) {
        telemetry::event(Level::Error, kStreamingTarget, "SSE error",
                         {{"error", error->get<CompletionError::ProviderError>()->message}});
        fail(std::move(*error));
        return;
      }
      // Tested first so that the message text is not built when debug logging is off.
      if (telemetry::enabled(Level::Debug, kStreamingTarget)) {
        telemetry::event(
            Level::Debug, kStreamingTarget,
            "Couldn't deserialize SSE data as StreamingCompletionChunk: " + chunk.error().debug());
      }
      // A piece of the answer that could not be read leaves it no answer.
      if (may_carry_answer_part(message->data)) fail(CompletionError::lost_chunk(chunk.error()));
      // Data that cannot carry part of the answer has been logged at most, and the stream goes on.
      return;
    }
    if (auto* response = std::get_if<std::unique_ptr<ResponseChunk>>(&chunk->value)) {
      const ResponseChunk& r = **response;
      if (r.kind == ResponseChunkKind::ResponseCompleted ||
          r.kind == ResponseChunkKind::ResponseFailed ||
          r.kind == ResponseChunkKind::ResponseIncomplete) {
        // Set before the chunk is recorded, so that `end` does not take the close for a cut-off. A
        // failed or incomplete response then normally leaves through `fail`, with the error the
        // accumulator returns.
        answered_ = true;
      }
      if (r.kind == ResponseChunkKind::ResponseCompleted) {
        first_poll_span_.record("gen_ai.response.id", r.response.id);
        first_poll_span_.record("gen_ai.response.model", r.response.model);
      }
      // Recording comes before `end`, because `finish` moves the usage stored here into the final
      // response. An event that is neither terminal nor an error changes nothing and polling
      // continues.
      if (auto error = accumulator_->record_response_chunk(r.kind, r.response, provider_)) {
        fail(std::move(*error));
      } else if (answered_) {
        // The answer is whole at its terminal event: nothing after it is waited for.
        end();
      }
      return;
    }
    for (auto& item : accumulator_->decode_item_chunk(std::get<ItemChunk>(chunk->value))) {
      ready_.push_back(std::move(item));
    }
  }

  // The error is the last item; nothing the accumulator holds follows it.
  void fail(CompletionError error) {
    // Must be set before `end` is called: it makes `end` skip both the cut-short check and the
    // accumulator. Items queued earlier are still delivered ahead of the error.
    failed_ = true;
    ready_.push_back(tl::unexpected(std::move(error)));
    end();
  }

  // Calling it again does nothing. A cut-off goes through `fail`, which calls back here with
  // `failed_` set, so the nesting stops at the second call.
  void end() {
    if (ended_) return;
    // A body that ended before the response's terminal event was cut short.
    if (!failed_ && !answered_) {
      telemetry::event(Level::Error, kStreamingTarget, "SSE error",
                       {{"error", std::string(kCutShort)}});
      return fail(CompletionError::failed(std::string(kCutShort),
                                          quorl::completion::ProviderFailure::of(
                                              quorl::completion::ProviderFailure::Kind::CutShort)));
    }
    source_.close();
    ended_ = true;
    if (failed_) return;
    // The accumulator exists by now, because this is reached through `next`, which creates it
    // before polling. It is consumed here, and `ended_` keeps this from happening twice.
    for (auto& item : std::move(*accumulator_).finish()) ready_.push_back(std::move(item));
  }

  // Runs after `finish` has moved from the usage. The counts still read correctly because moving
  // integers, and an optional struct of integers, leaves the source as it was; a field such as a
  // string would not keep its value.
  void record_usage() {
    usage_recorded_ = true;
    const ResponsesUsage& usage = accumulator_->usage();
    first_poll_span_.record("gen_ai.usage.input_tokens", usage.input_tokens);
    first_poll_span_.record("gen_ai.usage.output_tokens", usage.output_tokens);
    first_poll_span_.record(
        "gen_ai.usage.cached_tokens",
        usage.input_tokens_details ? usage.input_tokens_details->cached_tokens : 0);
  }

  http_client::sse::GenericEventSource source_;
  std::string provider_;
  telemetry::Span span_;
  telemetry::Span first_poll_span_;
  std::optional<RawChoiceAccumulator> accumulator_;
  // Items decoded but not yet pulled, in the order they are delivered.
  std::deque<RawItem> ready_;
  bool ended_ = false;
  bool failed_ = false;
  bool answered_ = false;
  bool usage_recorded_ = false;
};

RawChoice delta(const std::string& id, const std::string& internal_id, ToolCallDeltaPart part) {
  return RawChoice{RawChoice::ToolCallDelta{id, internal_id, std::move(part)}};
}

}  // namespace

std::optional<quorl::completion::TokenUsage> StreamingCompletionResponse::token_usage() const {
  return usage.token_usage();
}

// Starts with the details present and 0 cached tokens, so an answer completed without a usage
// record reports zero counts instead of absent details.
ResponsesUsage starting_usage() {
  ResponsesUsage usage;
  usage.input_tokens_details = InputTokensDetails{0};
  return usage;
}

// Creates the id on first sight of the item and returns the same one afterwards. The name delta,
// the argument chunks and the whole call of one item thus share an id, whichever of them comes
// first.
const std::string& RawChoiceAccumulator::internal_call_id(const std::string& item_id) {
  auto it = call_ids_.find(item_id);
  if (it == call_ids_.end()) {
    it = call_ids_.emplace(item_id, quorl::streaming::new_internal_call_id()).first;
  }
  return it->second;
}

std::vector<RawChoice> RawChoiceAccumulator::decode_item_chunk(const ItemChunk& chunk) {
  using K = ItemChunkKind;
  std::vector<RawChoice> out;
  const auto& kind = chunk.data.value;
  if (const auto* added = std::get_if<K::OutputItemAdded>(&kind)) {
    // Other kinds of item produce nothing when they are added; what they hold arrives in later
    // events.
    if (const auto* call = std::get_if<OutputFunctionCall>(&added->record.item.value)) {
      out.push_back(
          delta(call->id, internal_call_id(call->id), {ToolCallDeltaPart::Name{call->name}}));
    }
  } else if (const auto* done = std::get_if<K::OutputItemDone>(&kind)) {
    push_output_item_done(done->record.item, out);
  } else if (const auto* text = std::get_if<K::OutputTextDelta>(&kind)) {
    out.push_back(RawChoice{RawChoice::Text{text->record.delta}});
  } else if (const auto* refusal = std::get_if<K::RefusalDelta>(&kind)) {
    // A refusal is passed on as ordinary text, so the reader sees it as part of the answer.
    out.push_back(RawChoice{RawChoice::Text{refusal->record.delta}});
  } else if (const auto* args = std::get_if<K::FunctionCallArgsDelta>(&kind)) {
    // Argument events carry the item's id and not the call id, which is why the item id is the key
    // that joins them to the call.
    out.push_back(delta(args->record.item_id, internal_call_id(args->record.item_id),
                        {ToolCallDeltaPart::ArgumentsChunk{args->record.delta}}));
  } else if (const auto* summary = std::get_if<K::ReasoningSummaryTextDelta>(&kind)) {
    out.push_back(RawChoice{RawChoice::ReasoningDelta{std::nullopt, summary->record.delta}});
  }
  // Empty for event kinds not handled above, which the caller treats as nothing to deliver.
  return out;
}

void RawChoiceAccumulator::push_output_item_done(const Output& item, std::vector<RawChoice>& out) {
  if (const auto* message = std::get_if<OutputMessage>(&item.value)) {
    // Passes on the id alone: the text has already gone out as deltas, and sending the content
    // here would repeat it.
    out.push_back(RawChoice{RawChoice::MessageId{message->id}});
  } else if (const auto* call = std::get_if<OutputFunctionCall>(&item.value)) {
    quorl::streaming::RawStreamingToolCall whole;
    whole.id = call->id;
    whole.internal_call_id = internal_call_id(call->id);
    whole.call_id = call->call_id;
    whole.name = call->name;
    whole.arguments = call->arguments;
    // Held until `finish`, so a stream that fails after this item delivers no whole call, though
    // its deltas may already have gone out.
    held_.push_back(RawChoice{RawChoice::ToolCall{std::move(whole)}});
  } else if (const auto* reasoning = std::get_if<OutputReasoning>(&item.value)) {
    for (auto& choice : reasoning_choices_from_done_item(reasoning->id, reasoning->summary,
                                                         reasoning->encrypted_content)) {
      out.push_back(std::move(choice));
    }
  }
}

std::optional<CompletionError> RawChoiceAccumulator::record_response_chunk(
    ResponseChunkKind kind, const CompletionResponse& response, std::string_view provider) {
  if (kind == ResponseChunkKind::ResponseCompleted) {
    // Without a usage record the starting counts stay in place.
    if (response.usage) usage_ = *response.usage;
    return std::nullopt;
  }
  auto message = response_chunk_error_message(kind, response, provider);
  // No message means the event is no failure, for example one that reports progress.
  if (!message) return std::nullopt;
  using quorl::completion::ProviderFailure;
  if (kind == ResponseChunkKind::ResponseIncomplete) {
    // The service ended the answer itself (its output limit, its content filter).
    return CompletionError::failed(
        std::move(*message),
        ProviderFailure::of(
            ProviderFailure::Kind::Stopped, std::nullopt,
            response.incomplete_details ? response.incomplete_details->reason : std::string()));
  }
  ProviderFailure failure = ProviderFailure::of(ProviderFailure::Kind::ServiceError);
  // Keeps the code apart from the message text, so a caller can test it without parsing. With no
  // error object the failure has its kind alone.
  if (response.error) failure.code = response.error->code;
  return CompletionError::failed(std::move(*message), std::move(failure));
}

// Gives the held calls in the order their items were done, then the final response as the last
// item. It consumes the accumulator, hence the rvalue qualifier.
std::vector<RawChoice> RawChoiceAccumulator::finish() && {
  std::vector<RawChoice> out = std::move(held_);
  out.push_back(RawChoice{RawChoice::FinalResponse{
      std::make_shared<const StreamingCompletionResponse>(std::move(usage_))}});
  return out;
}

// Code "c" with message "m" gives "c: m", and an empty code gives "m". An incomplete response
// without details from provider "P" gives "P response stream was incomplete: unknown reason".
std::optional<std::string> response_chunk_error_message(ResponseChunkKind kind,
                                                        const CompletionResponse& response,
                                                        std::string_view provider) {
  if (kind == ResponseChunkKind::ResponseFailed) {
    if (!response.error) {
      return std::string(provider) + " response stream returned a failed response";
    }
    if (response.error->code.empty()) return response.error->message;
    return response.error->code + ": " + response.error->message;
  }
  if (kind == ResponseChunkKind::ResponseIncomplete) {
    return std::string(provider) + " response stream was incomplete: " +
           (response.incomplete_details ? response.incomplete_details->reason
                                        : std::string("unknown reason"));
  }
  return std::nullopt;
}

// Each summary part becomes its own choice under the shared id, with the encrypted content last:
// two parts and encrypted content give three choices. An empty summary without encrypted content
// gives none.
std::vector<RawChoice> reasoning_choices_from_done_item(
    const std::string& id, const std::vector<ReasoningSummary>& summary,
    const std::optional<std::string>& encrypted_content) {
  std::vector<RawChoice> out;
  for (const auto& part : summary) {
    out.push_back(RawChoice{
        RawChoice::Reasoning{id, quorl::completion::ReasoningContent{
                                     quorl::completion::ReasoningContent::Summary{part.text}}}});
  }
  if (encrypted_content) {
    out.push_back(RawChoice{RawChoice::Reasoning{
        id, quorl::completion::ReasoningContent{
                quorl::completion::ReasoningContent::Encrypted{*encrypted_content}}}});
  }
  return out;
}

// Does not read from the source; the first `next` does.
std::unique_ptr<quorl::streaming::RawStream> stream_from_event_source(
    http_client::sse::GenericEventSource source, std::string provider, telemetry::Span span) {
  return std::make_unique<ResponsesRawStream>(std::move(source), std::move(provider),
                                              std::move(span));
}

}  // namespace quorl::providers::openai::responses_api::streaming
