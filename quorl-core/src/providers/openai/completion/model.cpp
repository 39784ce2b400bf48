#include "providers/openai/completion/model.hpp"

#include <nlohmann/json.hpp>

#include "http_client/sse/generic_event_source.hpp"
#include "json/dump.hpp"
#include "json/json_utils.hpp"
#include "providers/openai/completion/request.hpp"
#include "providers/sent_body.hpp"
#include "providers/sse_raw_stream.hpp"
#include "telemetry/trace.hpp"

namespace quorl::providers::openai::completion {
namespace {

using streaming::ChunkDecoder;
using streaming::RawChoice;
using telemetry::Level;
using telemetry::Span;

constexpr std::string_view kCompletionsTarget = "quorl::completions";
constexpr std::string_view kCutShort = "stream ended before the answer finished";

// Hands the data of each event to the decoder; at most one error item, then the end items.
class DecodingStream final : public SseRawStream {
 public:
  using SseRawStream::SseRawStream;

 private:
  void on_open() override {
    telemetry::event(Level::Trace, streaming::kStreamingTarget, "SSE connection opened");
  }

  void on_message(const http_client::sse::MessageEvent& message) override {
    std::vector<RawChoice> out;
    auto provider_error = decoder_.on_data(message.data, out, now());
    for (auto& item : out) push(std::move(item));
    after(std::move(provider_error));
  }

  void on_undecodable(const http_client::sse::DecodeError& error) override {
    after(decoder_.on_undecodable(error.message));
  }

  // What follows an event: the stream fails with its error, or ends at "[DONE]", or, once the
  // answer finished, when the quiet window after it closes.
  void after(std::optional<quorl::completion::CompletionError> provider_error) {
    if (provider_error) {
      telemetry::event(
          Level::Error, streaming::kStreamingTarget, "SSE error",
          {{"error",
            provider_error->get<quorl::completion::CompletionError::ProviderError>()->message}});
      push(tl::unexpected(std::move(*provider_error)));
      failed_ = true;
      finish();
    } else if (decoder_.done()) {
      finish();
    } else if (auto whole_at = decoder_.whole_at()) {
      end_at(*whole_at);
    }
  }

  void on_error(const http_client::Error& error) override {
    // A whole answer stands whatever becomes of the connection after it (services send the
    // usage and "[DONE]" behind the finish); one that went on after a finish was cut.
    if (decoder_.stands()) return;
    telemetry::event(Level::Error, streaming::kStreamingTarget, "SSE error",
                     {{"error", error.debug()}});
    push(tl::unexpected(quorl::completion::CompletionError::failed(
        error.to_string(), quorl::completion::failure_of(error))));
    failed_ = true;
    decoder_.lose();
  }

  void on_end() override {
    // A body that ended quietly before the answer did is a failure, not a short answer.
    if (!failed_ && !decoder_.answered()) {
      telemetry::event(Level::Error, streaming::kStreamingTarget, "SSE error",
                       {{"error", std::string(kCutShort)}});
      push(tl::unexpected(quorl::completion::CompletionError::failed(
          std::string(kCutShort), quorl::completion::ProviderFailure::of(
                                      quorl::completion::ProviderFailure::Kind::CutShort))));
    }
    std::vector<RawChoice> out;
    auto error = decoder_.on_end(out);
    if (error && !failed_) {
      telemetry::event(
          Level::Error, streaming::kStreamingTarget, "SSE error",
          {{"error", error->get<quorl::completion::CompletionError::ProviderError>()->message}});
      push(tl::unexpected(std::move(*error)));
    }
    for (auto& item : out) push(std::move(item));

    const Usage usage = decoder_.usage().value_or(Usage{});
    poll_span().record("gen_ai.usage.input_tokens", usage.prompt_tokens);
    // Unsigned like the provider's counts: a total below the prompt count wraps around.
    poll_span().record("gen_ai.usage.output_tokens", usage.total_tokens - usage.prompt_tokens);
    poll_span().record(
        "gen_ai.usage.cached_tokens",
        usage.prompt_tokens_details ? usage.prompt_tokens_details->cached_tokens : 0);
  }

  ChunkDecoder decoder_;
  bool failed_ = false;
};

// The request body as indented JSON, for the trace event.
std::string pretty(const json::Value& body) {
  return body.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

ChatStreamingResponse send_compatible_streaming_request(
    std::shared_ptr<const http_client::HttpClientExt> client, http_client::Request request,
    std::shared_ptr<const http_client::Timer> timer) {
  return ChatStreamingResponse::stream(std::make_unique<DecodingStream>(
      http_client::sse::GenericEventSource(std::move(client), std::move(request), std::move(timer)),
      Span::current()));
}

namespace {

constexpr unsigned kToolMessage = 1;

// Asks for a streamed answer with usage, unless the additional parameters already set these.
void ask_for_stream(json::Value& body) {
  json::Value stream_options = json::Value::object();
  stream_options["stream"] = true;
  stream_options["stream_options"] = json::Value{{"include_usage", true}};
  json::merge_inplace(body, std::move(stream_options));
}

}  // namespace

tl::expected<void, quorl::completion::CompletionError> GenericCompletionModel::append_wire(
    const quorl::completion::Message& message, WireElements& out) const {
  auto converted = messages_from(message);
  if (!converted) return tl::unexpected(quorl::completion::CompletionError(converted.error()));
  for (auto& wire : *converted) {
    if (prepare_for_wire(wire, tool_content_array_)) out.marks |= kToolMessage;
    out.append(json::dump(to_json(wire)));
  }
  return {};
}

tl::expected<std::string, quorl::completion::CompletionError>
GenericCompletionModel::body_from_sent(quorl::completion::CompletionRequest request) const {
  providers::TurnSteps steps;
  steps.convert = [this](const neutral::Message& message, WireElements& out) {
    return append_wire(message, out);
  };
  // The preamble and documents ahead of the history: converted every time.
  WireElements own;
  if (request.preamble) own.append(json::dump(to_json(preamble_message(*request.preamble))));
  if (auto documents = request.normalized_documents()) {
    if (auto done = steps.convert(*documents, own); !done) return tl::unexpected(done.error());
  }
  // The tools as written last time, unless they changed.
  static const WireElements kNone;
  std::shared_ptr<const WireElements> tools;
  if (!request.tools.empty()) {
    tools = *body_->tools.get(request.tools, 0, [&](WireElements& out) {
      auto copy = request.tools;
      const json::Value array = tools_to_json(tool_definitions(copy, strict_tool_schemas_));
      for (const auto& tool : array) out.append(json::dump(tool));
      return tl::expected<void, quorl::completion::CompletionError>();
    });
  }
  steps.no_messages = no_messages_error;
  steps.rest = [&](const providers::TurnMessages& messages) -> std::optional<providers::BodyText> {
    const bool has_tool_message = messages.marks() & kToolMessage;
    OpenAIRequestParams params{model_, std::move(request), strict_tool_schemas_,
                               tool_content_array_};
    auto rest = CompletionRequest::without_messages(params, has_tool_message, false);
    if (!rest) return tl::unexpected(std::move(rest.error()));
    // The messages and tools are written from the texts below.
    auto body = to_json(*rest, tools ? std::optional(providers::placeholder()) : std::nullopt);
    if (!body) return tl::unexpected(quorl::completion::CompletionError(body.error()));
    (*body)["messages"] = providers::placeholder();
    ask_for_stream(*body);
    return body_->write(
        *body, {{"messages", {&messages.own, &messages.head, &messages.sent, &messages.tail}},
                {"tools", {tools ? tools.get() : &kNone}}});
  };
  // Never left to the whole build: every step here writes the body or fails.
  const auto& history = request.chat_history;
  return *providers::body_from_sent(*body_, history, own, steps);
}

tl::expected<ChatStreamingResponse, quorl::completion::CompletionError>
GenericCompletionModel::stream(quorl::completion::CompletionRequest request) const {
  // A caller that traces its own turn gets the usage on its span; otherwise the call has one,
  // and only a sink that takes it gets the input written out again.
  Span span = Span::current();
  std::string input_messages;
  const bool own_span = span.is_disabled() && telemetry::enabled(Level::Info, kCompletionsTarget);
  const bool traced = telemetry::enabled(Level::Trace, streaming::kStreamingTarget);
  // Extra parameters may replace the messages; the body is then built whole.
  const bool messages_replaced = request.additional_params &&
                                 request.additional_params->is_object() &&
                                 request.additional_params->contains("messages");

  std::string body_text;
  if (!own_span && !traced && !messages_replaced) {
    auto text = body_from_sent(std::move(request));
    if (!text) return tl::unexpected(std::move(text.error()));
    body_text = std::move(*text);
  } else {
    auto converted = CompletionRequest::try_from(
        OpenAIRequestParams{model_, std::move(request), strict_tool_schemas_, tool_content_array_});
    if (!converted) return tl::unexpected(std::move(converted.error()));
    auto body = to_json(*converted);
    if (!body) return tl::unexpected(quorl::completion::CompletionError(body.error()));
    if (own_span) input_messages = json::dump((*body)["messages"]);
    ask_for_stream(*body);
    if (traced) {
      telemetry::event(Level::Trace, kCompletionsTarget,
                       "OpenAI Chat Completions streaming completion request: " + pretty(*body));
    }
    body_text = json::dump(*body);
  }

  auto builder = client_.post(kChatCompletionsPath);
  auto prepared = std::move(*builder).body(std::move(body_text));
  if (!prepared) {
    return tl::unexpected(quorl::completion::CompletionError(std::move(prepared.error())));
  }

  if (own_span) {
    span = Span::open("chat", kCompletionsTarget, Level::Info,
                      {"gen_ai.operation.name", "gen_ai.provider.name", "gen_ai.request.model",
                       "gen_ai.response.id", "gen_ai.response.model", "gen_ai.usage.output_tokens",
                       "gen_ai.usage.input_tokens", "gen_ai.usage.cached_tokens",
                       "gen_ai.input.messages", "gen_ai.output.messages"},
                      {{"gen_ai.operation.name", std::string("chat")},
                       {"gen_ai.provider.name", std::string("openai")},
                       {"gen_ai.request.model", model_},
                       {"gen_ai.response.model", model_},
                       {"gen_ai.input.messages", std::move(input_messages)}});
  }
  telemetry::Entered entered(span);
  return send_compatible_streaming_request(std::make_shared<CompletionsClient>(client_),
                                           std::move(*prepared));
}

}  // namespace quorl::providers::openai::completion
