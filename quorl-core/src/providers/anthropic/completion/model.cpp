#include "providers/anthropic/completion/model.hpp"

#include <nlohmann/json.hpp>

#include "json/dump.hpp"
#include "providers/anthropic/streaming/stream.hpp"
#include "telemetry/trace.hpp"

namespace quorl::providers::anthropic::completion {
namespace {

using telemetry::Level;
using telemetry::Span;

constexpr std::string_view kCompletionsTarget = "quorl::completions";

}  // namespace

tl::expected<quorl::streaming::StreamingCompletionResponse, neutral::CompletionError>
GenericCompletionModel::stream(neutral::CompletionRequest request) const {
  const std::string model = request.model_override.value_or(settings_.model);
  std::optional<std::string> preamble = request.preamble;

  // A caller that traces its own turn gets the response fields on its span; otherwise the call
  // has one.
  Span span = Span::current();
  if (span.is_disabled()) {
    std::vector<telemetry::Field> values{{"gen_ai.operation.name", std::string("chat_streaming")},
                                         {"gen_ai.provider.name", std::string("anthropic")},
                                         {"gen_ai.request.model", model}};
    if (preamble) values.push_back({"gen_ai.system_instructions", *preamble});
    values.push_back({"gen_ai.response.model", model});
    span = Span::open(
        "chat_streaming", kCompletionsTarget, Level::Info,
        {"gen_ai.operation.name", "gen_ai.provider.name", "gen_ai.request.model",
         "gen_ai.system_instructions", "gen_ai.response.id", "gen_ai.response.model",
         "gen_ai.usage.output_tokens", "gen_ai.usage.input_tokens",
         "gen_ai.usage.cache_read.input_tokens", "gen_ai.usage.cache_creation.input_tokens",
         "gen_ai.input.messages", "gen_ai.output.messages"},
        std::move(values));
  }

  auto body = build_request_body(settings_, std::move(request));
  if (!body) return tl::unexpected(std::move(body.error()));

  if (telemetry::enabled(Level::Trace, streaming::kStreamingTarget) &&
      telemetry::enabled(Level::Trace, kCompletionsTarget)) {
    telemetry::event(
        Level::Trace, kCompletionsTarget,
        "Anthropic completion request: " +
            body->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }

  auto builder = client_.post("/v1/messages");
  if (!builder) return tl::unexpected(neutral::CompletionError(std::move(builder.error())));
  auto prepared = std::move(*builder).body(body_writer_->dump(*body));
  if (!prepared) return tl::unexpected(neutral::CompletionError(std::move(prepared.error())));
  return streaming::send_messages_request(std::make_shared<AnthropicClient>(client_),
                                          std::move(*prepared), std::move(span));
}

}  // namespace quorl::providers::anthropic::completion
