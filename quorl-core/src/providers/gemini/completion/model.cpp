#include "providers/gemini/completion/model.hpp"

#include <fmt/format.h>

#include "http_client/sse/generic_event_source.hpp"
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

}  // namespace

std::string streaming_endpoint(std::string_view model) {
  return fmt::format("/v1beta/models/{}:streamGenerateContent", model);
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

  auto body = create_request_body(std::move(request));
  if (!body) return tl::unexpected(std::move(body.error()));
  if (telemetry::enabled(Level::Trace, kTraceTarget)) {
    auto indented = write_body(*body, json::TextWriter::Style::Indented);
    if (!indented) return tl::unexpected(CompletionError(indented.error()));
    telemetry::event(Level::Trace, kTraceTarget,
                     "Gemini streaming completion request: " + *indented);
  }
  auto compact = write_body(*body, json::TextWriter::Style::Compact);
  if (!compact) return tl::unexpected(CompletionError(compact.error()));

  // The URL carries the key: it goes to the transport and nowhere else.
  http_client::RequestBuilder builder(
      "POST", client_.ext().build_uri(client_.base_url(), streaming_endpoint(model),
                                      http_client::TransportKind::Streaming));
  for (const auto& [name, value] : client_.headers().entries()) {
    builder = std::move(builder).header(name, value);
  }
  builder = std::move(builder).header("Content-Type", "application/json");
  auto prepared = std::move(builder).body(std::move(*compact));
  if (!prepared) return tl::unexpected(CompletionError(std::move(prepared.error())));

  http_client::sse::GenericEventSource source(std::make_shared<Client>(client_),
                                              std::move(*prepared), timer_);
  return quorl::streaming::StreamingCompletionResponse::stream(
      std::make_unique<streaming::GenerateContentStream>(std::move(source), std::move(span)));
}

}  // namespace quorl::providers::gemini::completion
