/*
 * Builds the JSON body of a generate-content call in two stages: a typed GenerateContentRequest
 * first, then its text. create_request_body splits the history into system texts and conversation,
 * has body_without_contents fill in all but the messages, and then converts the messages into
 * contents. Each stage moves data out of the request, so the steps depend on their order and stop
 * at the first error. write_body only reads the finished body and writes its keys in a fixed
 * order, putting text written earlier in place of some parts when it is given.
 */
#include "providers/gemini/completion/request_body.hpp"

#include <nlohmann/json.hpp>

#include "json/json_utils.hpp"
#include "json/node.hpp"
#include "json/write.hpp"
#include "providers/gemini/completion/function_tool.hpp"
#include "providers/gemini/completion/gemini_api_types/message_conversion.hpp"

namespace quorl::providers::gemini::completion {
namespace {

namespace neutral = quorl::completion;
namespace types = gemini_api_types;
using neutral::CompletionError;

// Auto, None and Required are tested first, so std::get can only meet Specific; a further
// alternative in ToolChoice needs its own branch above the last line, or std::get throws. Required
// and Specific share the mode Any and differ only in the list of names: none for Required, the
// chosen functions for Specific.
types::ToolConfig tool_config_of(const neutral::ToolChoice& choice) {
  using Mode = types::FunctionCallingMode::Mode;
  if (std::holds_alternative<neutral::ToolChoice::Auto>(choice.value)) return {{Mode::Auto, {}}};
  if (std::holds_alternative<neutral::ToolChoice::None>(choice.value)) return {{Mode::None, {}}};
  if (std::holds_alternative<neutral::ToolChoice::Required>(choice.value)) {
    return {{Mode::Any, std::nullopt}};
  }
  return {{Mode::Any, std::get<neutral::ToolChoice::Specific>(choice.value).function_names}};
}

types::Part system_part(std::string text) {
  return types::Part{false, std::nullopt, types::PartKind{types::PartKind::Text{std::move(text)}},
                     std::nullopt};
}

}  // namespace

std::string resolve_request_model(const std::string& model,
                                  const neutral::CompletionRequest& request) {
  return request.model_override ? *request.model_override : model;
}

// Moves the additional parameters, output schema, preamble and tools out of `request`, even when a
// later step fails, so a caller must not use those fields again. `contents` is left empty for the
// caller to fill.
tl::expected<GenerateContentRequest, CompletionError> body_without_contents(
    neutral::CompletionRequest& request, std::vector<std::string> system_texts) {
  // 3: extra tools out of the additional parameters.
  json::Value params =
      request.additional_params ? std::move(*request.additional_params) : json::Value::object();
  // Held back until step 8, so that the tool made from the request's own functions comes first in
  // the list.
  std::vector<json::Value> extra_tools;
  // Taken out before the parameters are read, since what remains is written as further body keys
  // and would otherwise bring a second "tools" key.
  if (auto removed = json::remove_swap(params, "tools")) {
    if (!removed->is_array()) {
      return tl::unexpected(
          CompletionError::request("Invalid Gemini `additional_params.tools` payload: " +
                                   json::Node(*removed).invalid_type("a sequence").to_string()));
    }
    for (auto& tool : *removed) extra_tools.push_back(std::move(tool));
  }

  // 4: the generation configuration and the extra body keys.
  auto additional = types::read_additional_parameters(params);
  if (!additional) return tl::unexpected(CompletionError(additional.error()));
  std::optional<types::GenerationConfig> config = std::move(additional->generation_config);

  // 5: an output schema asks for JSON.
  if (request.output_schema) {
    if (!config) config = types::GenerationConfig::default_config();
    // These two replace any MIME type and schema that came with the additional parameters; the
    // rest of that configuration stays.
    config->response_mime_type = "application/json";
    config->response_json_schema = std::move(*request.output_schema);
  }

  // 6: the request's own settings win; without a configuration one is made for them, so that
  // they are never dropped.
  if (!config && (request.temperature || request.max_tokens)) config.emplace();
  if (config) {
    // Only settings the request carries are copied. With a temperature of 0.2 in the additional
    // parameters, a request temperature of 0.7 gives 0.7, while a request without one keeps 0.2.
    if (request.temperature) config->temperature = request.temperature;
    if (request.max_tokens) config->max_output_tokens = request.max_tokens;
  }

  GenerateContentRequest body;
  // 7: system instruction.
  std::vector<types::Part> system_parts;
  // Empty texts make no part, here and below, so a request with nothing but empty ones gets no
  // system instruction at all instead of one without parts.
  if (request.preamble && !request.preamble->empty()) {
    system_parts.push_back(system_part(std::move(*request.preamble)));
  }
  for (auto& text : system_texts) {
    if (!text.empty()) system_parts.push_back(system_part(std::move(text)));
  }
  if (!system_parts.empty()) {
    body.system_instruction = types::Content{std::move(system_parts), types::Role::Model};
  }

  // 8: tools.
  std::vector<json::Value> tools;
  // All functions of the request go into one tool entry. The check keeps an empty list from adding
  // an entry that declares nothing.
  if (!request.tools.empty()) {
    auto tool = tool_try_from(std::move(request.tools));
    if (!tool) return tl::unexpected(std::move(tool.error()));
    tools.push_back(types::to_value(*tool));
  }
  for (auto& extra : extra_tools) tools.push_back(std::move(extra));
  // Left unset when empty, because write_body decides by the optional's presence whether to write
  // the key.
  if (!tools.empty()) body.tools = std::move(tools);

  // 9: tool configuration, also without tools.
  if (request.tool_choice) body.tool_config = tool_config_of(*request.tool_choice);

  body.generation_config = std::move(config);
  body.additional_params = std::move(additional->rest);
  return body;
}

tl::expected<GenerateContentRequest, CompletionError> create_request_body(
    neutral::CompletionRequest request) {
  // 1, 2: documents first, then the history; System texts go to the system instruction.
  std::vector<neutral::Message> history;
  if (auto documents = request.normalized_documents()) history.push_back(std::move(*documents));
  // Empties the chat history, which is why the steps after this work on `history` and
  // body_without_contents must not look at the request's messages.
  for (auto& m : std::move(request.chat_history).into_vec()) history.push_back(std::move(m));
  std::vector<std::string> system_texts;
  std::vector<neutral::Message> kept;
  for (auto& m : history) {
    // System messages are collected from anywhere in the history. They keep their order among
    // themselves but lose their place between the other turns.
    if (auto* system = std::get_if<neutral::Message::System>(&m.value)) {
      system_texts.push_back(std::move(system->content));
    } else {
      kept.push_back(std::move(m));
    }
  }

  auto body = body_without_contents(request, std::move(system_texts));
  if (!body) return body;

  // 10: contents. User turns that follow each other become one: the service takes the
  // function responses of a turn only all in the content after the model's calls.
  for (auto& m : kept) {
    auto content = types::content_try_from(std::move(m));
    if (!content) return tl::unexpected(CompletionError(content.error()));
    // The roles user, user, model, user give three contents, the first with the parts of both
    // opening turns. Turns are compared after conversion, so anything converted to the user role
    // is joined too; a content without a role is not.
    if (!body->contents.empty() && content->role == types::Role::User &&
        body->contents.back().role == types::Role::User) {
      auto& parts = body->contents.back().parts;
      for (auto& part : content->parts) parts.push_back(std::move(part));
      continue;
    }
    body->contents.push_back(std::move(*content));
  }
  return body;
}

tl::expected<std::string, json::Error> write_body(const GenerateContentRequest& body,
                                                  json::TextWriter::Style style,
                                                  const WrittenParts& written) {
  json::TextWriter out(style);
  out.begin_object().key("contents").begin_array();
  for (const auto& content : body.contents) {
    // Inside this loop `written` is the outcome of writing one content and hides the parameter of
    // that name, which is used again further down. On an error the text written so far is dropped
    // with the writer.
    auto written = types::write(out, content);
    if (!written) return tl::unexpected(std::move(written.error()));
  }
  out.end_array();
  // The key appears when either source has a tool. A tool written ahead and two in the body give
  // an array of three, the one written ahead in front.
  if (body.tools || !written.first_tool.empty()) {
    out.key("tools").begin_array();
    if (!written.first_tool.empty()) out.raw(written.first_tool);
    if (body.tools) {
      for (const auto& tool : *body.tools) out.value(tool);
    }
    out.end_array();
  }
  out.key("toolConfig")
      .value(body.tool_config ? types::to_value(*body.tool_config) : json::Value());
  out.key("generationConfig")
      .value(body.generation_config ? json::to_value(*body.generation_config) : json::Value());
  // Neither function above fills this in, so a list is written only for a body whose caller has
  // set one.
  if (body.safety_settings) {
    out.key("safetySettings").begin_array();
    for (const auto& s : *body.safety_settings) out.value(types::to_value(s));
    out.end_array();
  } else {
    out.key("safetySettings").null();
  }
  out.key("systemInstruction");
  if (body.system_instruction) {
    // The text written ahead stands in for the first part only while the body has a system
    // instruction; without one it is ignored and null is written.
    auto instruction = types::write(out, *body.system_instruction, written.first_system_part);
    if (!instruction) return tl::unexpected(std::move(instruction.error()));
  } else {
    out.null();
  }
  // Comes last, so the extra keys follow the fixed ones. A value that is not an object has no keys
  // to give and adds nothing.
  if (body.additional_params && body.additional_params->is_object()) {
    for (auto it = body.additional_params->begin(); it != body.additional_params->end(); ++it) {
      out.key(it.key()).value(it.value());
    }
  }
  out.end_object();
  return std::move(out).take();
}

}  // namespace quorl::providers::gemini::completion
