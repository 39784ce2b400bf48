/*
 * Turns a neutral completion request into a chat-completions JSON body in two steps: `try_from`
 * builds a typed request, and `to_json` writes that as an object. Messages are converted first,
 * because the presence of a tool message helps decide whether the output schema is sent;
 * `without_messages` then fills in the rest. Tool schemas, additional parameters and the output
 * schema are moved out of the parameters on the way, so one `OpenAIRequestParams` serves one
 * conversion. A caller that writes messages or tools itself can use the smaller functions
 * separately.
 */
#include "providers/openai/completion/request.hpp"

#include <nlohmann/json.hpp>

#include "json/flatten.hpp"
#include "json/json_utils.hpp"
#include "providers/openai/sanitize_schema.hpp"

namespace quorl::providers::openai::completion {
namespace {

// The name is copied out before the schema is sanitised and moved away. A schema titled "Weather"
// gives {"response_format": {"type": "json_schema", "json_schema": {"name": "Weather", "strict":
// true, "schema": ...}}}; one with no string title is named "response_schema".
json::Value response_format(json::Value schema) {
  std::string name = "response_schema";
  if (schema.is_object()) {
    auto title = schema.find("title");
    if (title != schema.end() && title->is_string()) name = title->get<std::string>();
  }
  sanitize_schema(schema);
  json::Value json_schema = json::Value::object();
  json_schema["name"] = std::move(name);
  json_schema["strict"] = true;
  json_schema["schema"] = std::move(schema);
  json::Value format = json::Value::object();
  format["type"] = "json_schema";
  format["json_schema"] = std::move(json_schema);
  json::Value out = json::Value::object();
  out["response_format"] = std::move(format);
  return out;
}

}  // namespace

std::string_view json_name(ToolChoice choice) {
  switch (choice) {
    case ToolChoice::Auto:
      return "auto";
    case ToolChoice::None:
      return "none";
    case ToolChoice::Required:
      return "required";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

tl::expected<ToolChoice, neutral::CompletionError> tool_choice_from(
    const neutral::ToolChoice& choice) {
  if (std::holds_alternative<neutral::ToolChoice::Auto>(choice.value)) return ToolChoice::Auto;
  if (std::holds_alternative<neutral::ToolChoice::None>(choice.value)) return ToolChoice::None;
  if (std::holds_alternative<neutral::ToolChoice::Required>(choice.value)) {
    return ToolChoice::Required;
  }
  return tl::unexpected(
      neutral::CompletionError::provider("Provider doesn't support only using specific tools"));
}

tl::expected<CompletionRequest, neutral::CompletionError> CompletionRequest::try_from(
    OpenAIRequestParams params) {
  neutral::CompletionRequest& req = params.request;
  std::vector<Message> messages;
  if (req.preamble) messages.push_back(preamble_message(*req.preamble));
  // Converted where they are: the history is not copied first.
  auto convert =
      [&messages](const neutral::Message& m) -> tl::expected<void, neutral::CompletionError> {
    // One neutral message may become several wire messages, or none, so the results are appended
    // one by one.
    auto converted = messages_from(m);
    if (!converted) return tl::unexpected(neutral::CompletionError(converted.error()));
    for (auto& wire : *converted) messages.push_back(std::move(wire));
    return {};
  };
  if (auto documents = req.normalized_documents()) {
    if (auto done = convert(*documents); !done) return tl::unexpected(std::move(done.error()));
  }
  for (const auto& m : req.chat_history) {
    if (auto done = convert(m); !done) return tl::unexpected(std::move(done.error()));
  }
  // Tested after conversion, so history that converts to nothing counts as empty, while a preamble
  // alone is enough to pass.
  if (messages.empty()) return tl::unexpected(no_messages_error());
  bool has_tool_message = false;
  // `|=` does not short-circuit: `prepare_for_wire` must run on each message, and `||` would leave
  // tool messages after the first in their old form.
  for (auto& m : messages) has_tool_message |= prepare_for_wire(m, params.tool_content_array);
  auto out = without_messages(params, has_tool_message);
  if (out) out->messages = std::move(messages);
  return out;
}

Message preamble_message(const std::string& preamble) {
  return Message{Message::System{neutral::OneOrMany<SystemContent>::one(SystemContent{preamble}),
                                 std::nullopt}};
}

neutral::CompletionError no_messages_error() {
  return neutral::CompletionError::request(
      "OpenAI Chat Completions request has no provider-compatible messages after conversion");
}

bool prepare_for_wire(Message& message, bool tool_content_array) {
  auto* tool = std::get_if<Message::ToolResult>(&message.value);
  if (tool == nullptr) return false;
  if (tool_content_array) tool->content = tool->content.to_array();
  return true;
}

std::vector<ToolDefinition> tool_definitions(std::vector<neutral::ToolDefinition>& tools,
                                             bool strict) {
  std::vector<ToolDefinition> out;
  out.reserve(tools.size());
  for (auto& tool : tools) {
    // The schema is moved while name and description are copied. The caller's vector keeps its
    // length, but its tools have given up their parameters, so a second call on it would not
    // produce the same definitions.
    FunctionDefinition function{tool.name, tool.description, std::move(tool.parameters),
                                std::nullopt};
    // Without `strict` the flag stays unset rather than false, and `tools_to_json` then leaves the
    // key out.
    if (strict) {
      function.strict = true;
      sanitize_schema(function.parameters);
    }
    out.push_back(ToolDefinition{"function", std::move(function)});
  }
  return out;
}

tl::expected<CompletionRequest, neutral::CompletionError> CompletionRequest::without_messages(
    OpenAIRequestParams& params, bool has_tool_message, bool with_tools) {
  neutral::CompletionRequest& req = params.request;
  CompletionRequest out;
  // Checked before anything is moved, so a refused tool choice leaves `params` untouched.
  if (req.tool_choice) {
    auto choice = tool_choice_from(*req.tool_choice);
    if (!choice) return tl::unexpected(std::move(choice.error()));
    out.tool_choice = *choice;
  }
  if (with_tools) out.tools = tool_definitions(req.tools, params.strict_tool_schemas);
  out.additional_params = std::move(req.additional_params);
  // Tests the request's own tools, not `out.tools`, so the outcome is the same when `with_tools`
  // is false; `tool_definitions` has not changed their number. With two tools and no tool message
  // the schema is held back; once a tool result is in the conversation, it is sent.
  if (req.output_schema && (req.tools.empty() || has_tool_message)) {
    json::Value format = response_format(std::move(*req.output_schema));
    out.additional_params = out.additional_params
                                ? json::merge(std::move(*out.additional_params), std::move(format))
                                : std::move(format);
  }
  out.model = req.model_override ? std::move(*req.model_override) : std::move(params.model);
  out.temperature = req.temperature;
  out.max_tokens = req.max_tokens;
  return out;
}

json::Value tools_to_json(const std::vector<ToolDefinition>& tools) {
  json::Value out = json::Value::array();
  for (const auto& tool : tools) {
    json::Value function = json::Value::object();
    function["name"] = tool.function.name;
    function["description"] = tool.function.description;
    function["parameters"] = tool.function.parameters;
    if (tool.function.strict) function["strict"] = *tool.function.strict;
    json::Value entry = json::Value::object();
    entry["type"] = tool.type;
    entry["function"] = std::move(function);
    out.push_back(std::move(entry));
  }
  return out;
}

tl::expected<json::Value, json::Error> to_json(const CompletionRequest& request,
                                               std::optional<json::Value> tools) {
  json::Value body = json::Value::object();
  // Room for every member written here and the stream options added later, so that adding
  // one never copies the messages.
  json::reserve_members(body, 16);
  body["model"] = request.model;
  body["messages"] = to_json(request.messages);
  // A given value wins even if it is an empty array, whereas an empty `request.tools` leaves the
  // member out.
  if (tools) {
    body["tools"] = std::move(*tools);
  } else if (!request.tools.empty()) {
    body["tools"] = tools_to_json(request.tools);
  }
  if (request.tool_choice) body["tool_choice"] = std::string(json_name(*request.tool_choice));
  if (request.temperature) body["temperature"] = *request.temperature;
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  // Runs last so that additional parameters override the members above: a temperature of 0.7 with
  // {"temperature": 0.2} here is sent as 0.2. Null counts as absent; an array or a string is an
  // error, having no keys to flatten.
  if (request.additional_params && !request.additional_params->is_null()) {
    if (!request.additional_params->is_object()) {
      return tl::unexpected(json::Error("can only flatten structs and maps (got " +
                                        json::flatten_kind_name(*request.additional_params) + ")"));
    }
    for (const auto& [key, value] : request.additional_params->items()) body[key] = value;
  }
  return body;
}

}  // namespace quorl::providers::openai::completion
