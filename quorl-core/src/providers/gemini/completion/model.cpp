#include "providers/gemini/completion/model.hpp"

#include <fmt/format.h>

#include "http_client/sse/generic_event_source.hpp"
#include "providers/gemini/completion/gemini_api_types/message_conversion.hpp"
#include "providers/gemini/completion/request_body.hpp"
#include "providers/gemini/streaming/decoder.hpp"
#include "telemetry/trace.hpp"

namespace quorl::providers::gemini::completion {
namespace {

using quorl::completion::CompletionError;
using telemetry::Level;
using telemetry::Span;

constexpr std::string_view kCompletionsTarget = "quorl::completions";
constexpr std::string_view kTraceTarget = "quorl::streaming";

// A System message among the converted ones: its text goes to the system instruction.
constexpr unsigned kSystemText = 1;

namespace types = gemini_api_types;

// One message as the element of "contents" it becomes, a System message as nothing but its mark.
tl::expected<void, CompletionError> append_wire(const quorl::completion::Message& message,
                                                providers::WireElements& out) {
  if (std::holds_alternative<quorl::completion::Message::System>(message.value)) {
    out.marks |= kSystemText;
    return {};
  }
  auto content = types::content_try_from(message);
  if (!content) return tl::unexpected(CompletionError(content.error()));
  json::TextWriter writer(json::TextWriter::Style::Compact);
  if (auto written = types::write(writer, *content); !written) {
    return tl::unexpected(CompletionError(written.error()));
  }
  out.append(std::move(writer).take());
  return {};
}

void append_system_texts(const quorl::completion::Message& message, std::vector<std::string>& out) {
  if (const auto* system = std::get_if<quorl::completion::Message::System>(&message.value)) {
    out.push_back(system->content);
  }
}

}  // namespace

std::string streaming_endpoint(std::string_view model) {
  return fmt::format("/v1beta/models/{}:streamGenerateContent", model);
}

std::optional<tl::expected<std::string, CompletionError>> CompletionModel::body_from_sent(
    quorl::completion::CompletionRequest& request) const {
  using Result = tl::expected<std::string, CompletionError>;
  // The documents and the request's own messages ahead of the shared history: converted every
  // time. A message that fails leaves the error to the whole build, which reports the one it
  // meets first among conversions and writes.
  std::vector<std::string> system_texts;
  providers::WireElements head;
  if (auto documents = request.normalized_documents()) {
    if (!append_wire(*documents, head)) return std::nullopt;
  }
  if (!providers::append_all(request.chat_history.head(), &append_wire, head)) return std::nullopt;
  for (const auto& message : request.chat_history.head())
    append_system_texts(message, system_texts);

  std::optional<Result> out;
  const quorl::completion::MessageSpan shared = request.chat_history.shared();
  auto sent = body_->sent.with_elements(
      shared, &append_wire, [&](const providers::WireElements& sent_contents) {
        if (sent_contents.marks & kSystemText) {
          for (std::size_t k = 0; k < shared.size(); ++k) {
            append_system_texts(shared[k], system_texts);
          }
        }
        providers::WireElements tail;
        if (!providers::append_all(request.chat_history.tail(), &append_wire, tail)) return;
        for (const auto& message : request.chat_history.tail()) {
          append_system_texts(message, system_texts);
        }
        auto body = body_without_contents(request, std::move(system_texts));
        if (!body) {
          out = tl::unexpected(std::move(body.error()));
          return;
        }
        // Written with no contents, whose array the texts then fill.
        auto rest = write_body(*body, json::TextWriter::Style::Compact);
        if (!rest) {
          out = tl::unexpected(CompletionError(std::move(rest.error())));
          return;
        }
        constexpr std::string_view kEmptyContents = R"({"contents":[])";
        out = body_->join(R"({"contents":)", {&head, &sent_contents, &tail},
                          std::string_view(*rest).substr(kEmptyContents.size()));
      });
  if (!sent) return std::nullopt;
  return out;
}

tl::expected<quorl::streaming::StreamingCompletionResponse, CompletionError>
CompletionModel::stream(quorl::completion::CompletionRequest request) const {
  const std::string model = resolve_request_model(model_, request);

  // A caller that traces its own turn gets the usage on its span; otherwise the call has one.
  Span span = Span::current();
  if (span.is_disabled()) {
    std::vector<telemetry::Field> values = {
        {"gen_ai.operation.name", std::string("chat_streaming")},
        {"gen_ai.provider.name", std::string("gcp.gemini")},
        {"gen_ai.request.model", model}};
    if (request.preamble) values.push_back({"gen_ai.system_instructions", *request.preamble});
    values.push_back({"gen_ai.response.model", model});
    span = Span::open(
        "chat_streaming", kCompletionsTarget, Level::Info,
        {"gen_ai.operation.name", "gen_ai.provider.name", "gen_ai.request.model",
         "gen_ai.system_instructions", "gen_ai.response.id", "gen_ai.response.model",
         "gen_ai.usage.output_tokens", "gen_ai.usage.input_tokens", "gen_ai.usage.cached_tokens"},
        std::move(values));
  }

  std::string body_text;
  const bool traced = telemetry::enabled(Level::Trace, kTraceTarget);
  std::optional<tl::expected<std::string, CompletionError>> from_sent;
  if (!traced) from_sent = body_from_sent(request);
  if (from_sent) {
    if (!*from_sent) return tl::unexpected(std::move(from_sent->error()));
    body_text = std::move(**from_sent);
  } else {
    auto body = create_request_body(std::move(request));
    if (!body) return tl::unexpected(std::move(body.error()));
    if (traced) {
      auto indented = write_body(*body, json::TextWriter::Style::Indented);
      if (!indented) return tl::unexpected(CompletionError(indented.error()));
      telemetry::event(Level::Trace, kTraceTarget,
                       "Gemini streaming completion request: " + *indented);
    }
    auto compact = write_body(*body, json::TextWriter::Style::Compact);
    if (!compact) return tl::unexpected(CompletionError(compact.error()));
    body_text = std::move(*compact);
  }

  // The URL carries the key: it goes to the transport and nowhere else.
  http_client::RequestBuilder builder(
      "POST", client_.ext().build_uri(client_.base_url(), streaming_endpoint(model),
                                      http_client::TransportKind::Streaming));
  for (const auto& [name, value] : client_.headers().entries()) {
    builder = std::move(builder).header(name, value);
  }
  builder = std::move(builder).header("Content-Type", "application/json");
  auto prepared = std::move(builder).body(std::move(body_text));
  if (!prepared) return tl::unexpected(CompletionError(std::move(prepared.error())));

  http_client::sse::GenericEventSource source(std::make_shared<Client>(client_),
                                              std::move(*prepared), timer_);
  return quorl::streaming::StreamingCompletionResponse::stream(
      std::make_unique<streaming::GenerateContentStream>(std::move(source), std::move(span)));
}

}  // namespace quorl::providers::gemini::completion
