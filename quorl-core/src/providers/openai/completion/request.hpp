// The chat-completions request body and its conversion from a neutral CompletionRequest.
//
// The conversion puts, in order: a system message for the request's `preamble` (when present),
// the request's documents as one user message, then the history. Tool definitions become
// function tools (strict and sanitised when `strict_tool_schemas` is set); an output schema
// becomes a "response_format" merged into the additional parameters, unless tools are offered
// and the conversation holds no tool message yet. Writing the body flattens the additional
// parameters into it: a key already present keeps its place and takes the new value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "completion/completion_error.hpp"
#include "completion/request.hpp"
#include "json/value.hpp"
#include "providers/openai/completion/message.hpp"

namespace quorl::providers::openai::completion {

struct FunctionDefinition {
  std::string name;
  std::string description;
  json::Value parameters;
  std::optional<bool> strict;
};

struct ToolDefinition {
  std::string type;  // "function"
  FunctionDefinition function;
};

enum class ToolChoice { Auto, None, Required };

// Auto, None and Required map across; Specific fails with ProviderError "Provider doesn't
// support only using specific tools".
tl::expected<ToolChoice, neutral::CompletionError> tool_choice_from(
    const neutral::ToolChoice& choice);
std::string_view json_name(ToolChoice choice);  // "auto", "none", "required"

struct OpenAIRequestParams {
  std::string model;
  neutral::CompletionRequest request;
  bool strict_tool_schemas = false;
  bool tool_content_array = false;  // tool message content as an array of text parts
};

struct CompletionRequest {
  std::string model;
  std::vector<Message> messages;
  std::vector<ToolDefinition> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_tokens;
  std::optional<json::Value> additional_params;  // flattened into the body

  // Fails with the first message's conversion error (RequestError), with RequestError "OpenAI
  // Chat Completions request has no provider-compatible messages after conversion", or with the
  // tool choice's error.
  static tl::expected<CompletionRequest, neutral::CompletionError> try_from(
      OpenAIRequestParams params);
  // Everything of try_from but the messages, which the caller converted: `has_tool_message`
  // tells whether they hold a tool message. Takes the tools, parameters and schema of `params`;
  // without `with_tools` the tools are left to the caller to write.
  static tl::expected<CompletionRequest, neutral::CompletionError> without_messages(
      OpenAIRequestParams& params, bool has_tool_message, bool with_tools = true);
};

// The wire tools of `tools`, whose parameters they take; `strict` marks each one strict and
// sanitizes its schema.
std::vector<ToolDefinition> tool_definitions(std::vector<neutral::ToolDefinition>& tools,
                                             bool strict);
// The system message a request's own preamble becomes.
Message preamble_message(const std::string& preamble);
// RequestError "OpenAI Chat Completions request has no provider-compatible messages after
// conversion".
neutral::CompletionError no_messages_error();
// Puts a converted message in its wire form (a tool message's content as an array when
// `tool_content_array`); whether it is a tool message.
bool prepare_for_wire(Message& message, bool tool_content_array);

// The body object; `tools`, when given, is the tools member's value in place of the one written
// from the request's tools. Fails with "can only flatten structs and maps (got ...)" when the
// additional parameters are neither an object nor null.
tl::expected<json::Value, json::Error> to_json(const CompletionRequest& request,
                                               std::optional<json::Value> tools = std::nullopt);

// The tools member's value: one function entry per tool.
json::Value tools_to_json(const std::vector<ToolDefinition>& tools);

}  // namespace quorl::providers::openai::completion
