#include "providers/openai/responses_api/model.hpp"

#include <nlohmann/json.hpp>

#include "http_client/sse/generic_event_source.hpp"
#include "json/read.hpp"
#include "providers/openai/responses_api/convert.hpp"
#include "providers/openai/responses_api/streaming/assembly.hpp"
#include "providers/openai/sanitize_schema.hpp"
#include "telemetry/trace.hpp"

namespace quorl::providers::openai::responses_api {
namespace {

namespace neutral = quorl::completion;
using neutral::CompletionError;
using telemetry::Level;
using telemetry::Span;

constexpr std::string_view kCompletionsTarget = "quorl::completions";

// The settings the request construction fills in itself: the encrypted reasoning comes back
// whenever reasoning is asked for; an output schema becomes the strict JSON-schema format unless
// the additional parameters chose a format.
void fill_settings(AdditionalParameters& params, std::optional<json::Value> output_schema) {
  if (params.reasoning) {
    if (!params.include) params.include.emplace();
    bool present = false;
    for (Include i : *params.include) present = present || i == Include::ReasoningEncryptedContent;
    if (!present) params.include->push_back(Include::ReasoningEncryptedContent);
  }
  if (!params.text && output_schema) {
    std::string name = "response_schema";
    if (output_schema->is_object()) {
      auto title = output_schema->find("title");
      if (title != output_schema->end() && title->is_string()) name = title->get<std::string>();
    }
    sanitize_schema(*output_schema);
    params.text = TextConfig{
        TextFormat{StructuredOutputsInput{std::move(name), std::move(*output_schema), true}}};
  }
}

}  // namespace

ResponsesToolDefinition tool_definition_from(neutral::ToolDefinition tool) {
  sanitize_schema(tool.parameters);
  return ResponsesToolDefinition{
      "function", std::move(tool.name),        std::move(tool.parameters),
      true,       std::move(tool.description), json::Value::object()};
}

tl::expected<CompletionRequest, CompletionError> completion_request_from(
    std::string model, neutral::CompletionRequest request) {
  if (request.model_override) model = std::move(*request.model_override);

  std::vector<InputItem> input;
  if (request.preamble) {
    input.push_back(InputItem{
        Role::System,
        {Message{Message::System{neutral::OneOrMany<SystemContent>::one({*request.preamble}),
                                 std::nullopt}}}});
  }
  std::vector<neutral::Message> messages;
  if (auto documents = request.normalized_documents()) messages.push_back(std::move(*documents));
  for (auto& m : std::move(request.chat_history).into_vec()) messages.push_back(std::move(m));
  for (auto& m : messages) {
    auto items = input_items_from(std::move(m));
    if (!items) return tl::unexpected(std::move(items.error()));
    for (auto& item : *items) input.push_back(std::move(item));
  }
  auto list = neutral::OneOrMany<InputItem>::many(std::move(input));
  if (!list) {
    return tl::unexpected(
        CompletionError::request("OpenAI Responses request input must contain at least one item"));
  }

  json::Value extra = request.additional_params.value_or(json::Value());
  std::optional<bool> stream;
  if (extra.is_boolean()) {
    stream = extra.get<bool>();
    extra = json::Value();
  }
  std::vector<ResponsesToolDefinition> extra_tools;
  if (extra.is_object()) {
    auto flag = extra.find("stream");
    if (flag != extra.end() && flag->is_boolean()) stream = flag->get<bool>();
    auto tools = extra.find("tools");
    if (tools != extra.end()) {
      auto read = json::from_value<std::vector<ResponsesToolDefinition>>(*tools);
      if (!read) {
        return tl::unexpected(CompletionError::request(
            "Invalid OpenAI Responses tools payload in additional_params: " +
            read.error().to_string()));
      }
      extra_tools = std::move(*read);
      extra.erase("tools");
    }
    extra.erase("stream");
  }
  for (auto& tool : extra_tools) {
    if (tool.kind != "function") continue;
    sanitize_schema(tool.parameters);
    tool.strict = true;
  }

  AdditionalParameters params;
  if (!extra.is_null()) {
    auto read = json::from_value<AdditionalParameters>(extra);
    if (!read) {
      return tl::unexpected(CompletionError::request(
          "Invalid OpenAI Responses additional_params payload: " + read.error().to_string()));
    }
    params = std::move(*read);
  }
  fill_settings(params, std::move(request.output_schema));

  CompletionRequest out{std::move(*list), std::move(model)};
  if (request.tool_choice) {
    auto choice = openai::completion::tool_choice_from(*request.tool_choice);
    if (!choice) return tl::unexpected(std::move(choice.error()));
    out.tool_choice = *choice;
  }
  out.max_output_tokens = request.max_tokens;
  out.stream = stream;
  out.temperature = request.temperature;
  for (auto& tool : request.tools) out.tools.push_back(tool_definition_from(std::move(tool)));
  for (auto& tool : extra_tools) out.tools.push_back(std::move(tool));
  out.additional_parameters = std::move(params);
  return out;
}

tl::expected<CompletionRequest, CompletionError>
GenericResponsesCompletionModel::create_completion_request(
    neutral::CompletionRequest request) const {
  auto out = completion_request_from(model_, std::move(request));
  if (out) out->tools.insert(out->tools.end(), tools_.begin(), tools_.end());
  return out;
}

tl::expected<quorl::streaming::StreamingCompletionResponse, CompletionError>
GenericResponsesCompletionModel::stream(neutral::CompletionRequest request) const {
  auto body = create_completion_request(std::move(request));
  if (!body) return tl::unexpected(std::move(body.error()));
  body->stream = true;

  if (telemetry::enabled(Level::Trace, streaming::kStreamingTarget) &&
      telemetry::enabled(Level::Trace, kCompletionsTarget)) {
    telemetry::event(Level::Trace, kCompletionsTarget,
                     "OpenAI Responses streaming completion request: " + write_indented(*body));
  }

  auto builder = client_.post("/responses");
  auto prepared = std::move(*builder).body(write_compact(*body));
  if (!prepared) return tl::unexpected(CompletionError(std::move(prepared.error())));

  // A caller that traces its own turn gets the fields on its span; otherwise the call has one.
  Span span = Span::current();
  if (span.is_disabled()) {
    span = Span::open("chat_streaming", kCompletionsTarget, Level::Info,
                      {"gen_ai.operation.name", "gen_ai.provider.name", "gen_ai.request.model",
                       "gen_ai.response.id", "gen_ai.response.model", "gen_ai.usage.output_tokens",
                       "gen_ai.usage.input_tokens", "gen_ai.usage.cached_tokens"},
                      {{"gen_ai.operation.name", std::string("chat_streaming")}});
  }
  span.record("gen_ai.provider.name", std::string("openai"));
  span.record("gen_ai.request.model", model_);

  http_client::sse::GenericEventSource source(std::make_shared<ResponsesClient>(client_),
                                              std::move(*prepared));
  return quorl::streaming::StreamingCompletionResponse::stream(
      streaming::stream_from_event_source(std::move(source), "OpenAI", span));
}

}  // namespace quorl::providers::openai::responses_api
