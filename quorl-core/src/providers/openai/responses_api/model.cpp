/*
 * Builds the body of a Responses request from a neutral completion request and opens the streaming
 * call. completion_request_from makes the whole request object, while body_from_sent puts the body
 * together from item and tool texts and can reuse those kept in `body_`. Both take preamble,
 * documents and history in that order, share fill_request for the rest and put the model's own
 * tools last, so a change to one path usually has to be made in the other. stream picks the path,
 * posts the text and hands the event source to the streaming code.
 */
#include "providers/openai/responses_api/model.hpp"

#include <nlohmann/json.hpp>

#include "http_client/sse/generic_event_source.hpp"
#include "json/dump.hpp"
#include "json/read.hpp"
#include "providers/openai/responses_api/convert.hpp"
#include "providers/openai/responses_api/streaming/assembly.hpp"
#include "providers/openai/sanitize_schema.hpp"
#include "providers/sent_body.hpp"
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
    // The entry is added at most once: a list that already names it stays as it is, while
    // ["file_search_call.results"] becomes that entry followed by "reasoning.encrypted_content".
    for (Include i : *params.include) present = present || i == Include::ReasoningEncryptedContent;
    if (!present) params.include->push_back(Include::ReasoningEncryptedContent);
  }
  if (!params.text && output_schema) {
    std::string name = "response_schema";
    // The schema's title names the format when it is a string: {"title": "Person"} gives "Person",
    // and a schema without one gives "response_schema". The name is copied out before
    // sanitize_schema works on the schema in place.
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

// Makes a strict function tool, with its schema passed through sanitize_schema first. The tool is
// taken by value and emptied, so a caller that still needs it passes a copy, as body_from_sent
// does.
ResponsesToolDefinition tool_definition_from(neutral::ToolDefinition tool) {
  sanitize_schema(tool.parameters);
  return ResponsesToolDefinition{
      "function", std::move(tool.name),        std::move(tool.parameters),
      true,       std::move(tool.description), json::Value::object()};
}

namespace {

InputItem preamble_item(std::string text) {
  return InputItem{Role::System,
                   {Message{Message::System{
                       neutral::OneOrMany<SystemContent>::one({std::move(text)}), std::nullopt}}}};
}

// The message is converted completely before `out` is touched, so a failing one leaves the list as
// it was.
tl::expected<void, CompletionError> append_items(const neutral::Message& message,
                                                 std::vector<InputItem>& out) {
  auto items = input_items_from(message);
  if (!items) return tl::unexpected(std::move(items.error()));
  for (auto& item : *items) out.push_back(std::move(item));
  return {};
}

CompletionError no_input_error() {
  return CompletionError::request("OpenAI Responses request input must contain at least one item");
}

// Everything of the body but its input: the tools, the settings and the additional parameters.
tl::expected<void, CompletionError> fill_request(neutral::CompletionRequest& request,
                                                 CompletionRequest& out) {
  // This is a copy, so taking "tools" and "stream" out below leaves the request's own parameters
  // alone.
  json::Value extra = request.additional_params.value_or(json::Value());
  std::optional<bool> stream;
  // A bare boolean is accepted in place of an object and sets only the stream flag. `extra` then
  // turns null, which skips the reading below and leaves the additional parameters at their
  // defaults.
  if (extra.is_boolean()) {
    stream = extra.get<bool>();
    extra = json::Value();
  }
  std::vector<ResponsesToolDefinition> extra_tools;
  if (extra.is_object()) {
    auto flag = extra.find("stream");
    // A "stream" value that is not a boolean leaves the flag unset; the key is erased below in
    // either case.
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
      // Erasing invalidates the iterator `tools`, so the definitions have to be read before this.
      extra.erase("tools");
    }
    extra.erase("stream");
  }
  // Function tools from the additional parameters are brought to the same strict form as the
  // request's own. Tools of another kind pass through unchanged.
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

  if (request.tool_choice) {
    auto choice = openai::completion::tool_choice_from(*request.tool_choice);
    if (!choice) return tl::unexpected(std::move(choice.error()));
    out.tool_choice = *choice;
  }
  out.max_output_tokens = request.max_tokens;
  out.stream = stream;
  out.temperature = request.temperature;
  // The request's tools come first, then those from the additional parameters. body_from_sent
  // clears request.tools beforehand and writes their texts ahead of this list, which gives the
  // same order.
  for (auto& tool : request.tools) out.tools.push_back(tool_definition_from(std::move(tool)));
  for (auto& tool : extra_tools) out.tools.push_back(std::move(tool));
  out.additional_parameters = std::move(params);
  return {};
}

}  // namespace

tl::expected<CompletionRequest, CompletionError> completion_request_from(
    std::string model, neutral::CompletionRequest request) {
  // An override in the request beats the model passed in; body_from_sent makes the same choice for
  // itself.
  if (request.model_override) model = std::move(*request.model_override);

  std::vector<InputItem> input;
  if (request.preamble) input.push_back(preamble_item(*request.preamble));
  if (auto documents = request.normalized_documents()) {
    if (auto done = append_items(*documents, input); !done) return tl::unexpected(done.error());
  }
  for (const auto& message : request.chat_history) {
    if (auto done = append_items(message, input); !done) return tl::unexpected(done.error());
  }
  auto list = neutral::OneOrMany<InputItem>::many(std::move(input));
  // The list is empty when there is no preamble, document or history item. The check comes before
  // fill_request, so missing input is reported even if the additional parameters are invalid as
  // well.
  if (!list) return tl::unexpected(no_input_error());

  CompletionRequest out{std::move(*list), std::move(model)};
  if (auto filled = fill_request(request, out); !filled) return tl::unexpected(filled.error());
  return out;
}

tl::expected<CompletionRequest, CompletionError>
GenericResponsesCompletionModel::create_completion_request(
    neutral::CompletionRequest request) const {
  auto out = completion_request_from(model_, std::move(request));
  // The model's own tools go behind the request's tools and those from the additional parameters.
  if (out) out->tools.insert(out->tools.end(), tools_.begin(), tools_.end());
  return out;
}

// The text counterpart of append_items: each item is dumped separately, so its text can be placed
// in a body without building the item again.
tl::expected<void, CompletionError> GenericResponsesCompletionModel::append_wire(
    const neutral::Message& message, WireElements& out) {
  auto items = input_items_from(message);
  if (!items) return tl::unexpected(std::move(items.error()));
  for (const auto& item : *items) out.append(json::dump(to_json(item)));
  return {};
}

tl::expected<std::string, CompletionError> GenericResponsesCompletionModel::body_from_sent(
    neutral::CompletionRequest request) const {
  // The preamble and documents ahead of the history: converted every time.
  WireElements own;
  if (request.preamble) own.append(json::dump(to_json(preamble_item(*request.preamble))));
  if (auto documents = request.normalized_documents()) {
    if (auto done = append_wire(*documents, own); !done) return tl::unexpected(done.error());
  }
  // The request's tools as written last time, unless they changed; the rest of the tools are
  // written every time after them.
  static const WireElements kNone;
  // Shared ownership keeps these texts alive until the body has been written.
  std::shared_ptr<const WireElements> tools;
  if (!request.tools.empty()) {
    // The callback has no way to fail, which is why the result is dereferenced without a check. It
    // converts copies of the tools, since the same list is passed to `get` and must stay whole.
    tools = *body_->tools.get(request.tools, 0, [&](WireElements& out) {
      for (const auto& tool : request.tools)
        out.append(json::dump(to_json(tool_definition_from(tool))));
      return tl::expected<void, CompletionError>();
    });
    // Without this, fill_request would add the same tools to body.tools and they would be written
    // twice.
    request.tools.clear();
  }
  providers::TurnSteps steps;
  steps.convert = &append_wire;
  steps.no_messages = no_input_error;
  // The lambda refers to locals of this function, so it must run before the function returns.
  // fill_request moves the output schema out of `request`, so it is good for one run only.
  steps.rest = [&](const providers::TurnMessages& messages) -> std::optional<providers::BodyText> {
    // Its input is written from the texts below; the item here only holds the place.
    CompletionRequest body{neutral::OneOrMany<InputItem>::one(preamble_item("")),
                           request.model_override ? *request.model_override : model_};
    if (auto filled = fill_request(request, body); !filled) {
      return tl::unexpected(std::move(filled.error()));
    }
    body.tools.insert(body.tools.end(), tools_.begin(), tools_.end());
    // Set after fill_request, which copies the stream flag of the additional parameters here;
    // {"stream": false} therefore has no effect on this path.
    body.stream = true;
    WireElements other_tools;
    for (const auto& tool : body.tools) other_tools.append(json::dump(to_json(tool)));
    // The placeholder holds the spot for the tool texts, and none is passed when there are no
    // tools at all. With two request tools and one in tools_, `tools` supplies the first two texts
    // and `other_tools` the third.
    json::Value value =
        to_json(body, tools || other_tools.count > 0 ? std::optional(providers::placeholder())
                                                     : std::nullopt);
    value["input"] = providers::placeholder();
    // The order inside each list is the order in the body: the preamble and documents in `own`
    // stand before the pieces of the history, and the request's tools before the rest.
    return body_->write(value,
                        {{"input", {&messages.own, &messages.head, &messages.sent, &messages.tail}},
                         {"tools", {tools ? tools.get() : &kNone, &other_tools}}});
  };
  // Never left to the whole build: every step here writes the body or fails.
  return *providers::body_from_sent(*body_, request.chat_history, own, steps);
}

tl::expected<quorl::streaming::StreamingCompletionResponse, CompletionError>
GenericResponsesCompletionModel::stream(neutral::CompletionRequest request) const {
  std::string body_text;
  // The trace prints the indented body, which needs the whole request object, so this branch does
  // without the kept texts. Both targets must be enabled at trace level; one alone leads to the
  // other branch.
  if (telemetry::enabled(Level::Trace, streaming::kStreamingTarget) &&
      telemetry::enabled(Level::Trace, kCompletionsTarget)) {
    auto body = create_completion_request(std::move(request));
    if (!body) return tl::unexpected(std::move(body.error()));
    body->stream = true;
    telemetry::event(Level::Trace, kCompletionsTarget,
                     "OpenAI Responses streaming completion request: " + write_indented(*body));
    // Written from the same object as the trace, so the logged and the sent body carry the same
    // content.
    body_text = write_compact(*body);
  } else {
    auto text = body_from_sent(std::move(request));
    if (!text) return tl::unexpected(std::move(text.error()));
    body_text = std::move(*text);
  }

  auto builder = client_.post(kResponsesPath);
  auto prepared = std::move(*builder).body(std::move(body_text));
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

  // The source gets its own copy of the client, so reading the stream does not depend on this
  // model's member. The span travels along with the stream.
  http_client::sse::GenericEventSource source(std::make_shared<ResponsesClient>(client_),
                                              std::move(*prepared));
  return quorl::streaming::StreamingCompletionResponse::stream(
      streaming::stream_from_event_source(std::move(source), "OpenAI", span));
}

}  // namespace quorl::providers::openai::responses_api
