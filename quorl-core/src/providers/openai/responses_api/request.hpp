// The Responses request body: the model, the conversation as a flat list of input items, the
// tools and the settings, with its exact JSON form.
//
// Two writers give the same keys in the same order: the compact one (the bytes that are sent)
// and the indented one (shown only in the trace log). Optional fields are written only when set;
// nothing is written as null except a "temperature" that is not a finite number and an unset
// reasoning effort. The additional parameters are flattened into the body after "tools".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "completion/message.hpp"
#include "completion/one_or_many.hpp"
#include "json/value.hpp"
#include "providers/openai/completion/message.hpp"
#include "providers/openai/completion/request.hpp"
#include "providers/openai/responses_api/additional_parameters.hpp"
#include "providers/openai/responses_api/items.hpp"

namespace quorl::providers::openai::responses_api {

enum class Role { User, Assistant, System };
std::string_view json_name(Role role);  // "user", "assistant", "system"

// {"type": "input_text", "text": ...}
struct SystemContent {
  std::string text;
};

// One part of a user message.
struct UserContent {
  struct InputText {
    std::string text;
  };
  struct InputImage {
    std::string image_url;  // a URL or a data URL
    quorl::completion::ImageDetail detail = quorl::completion::ImageDetail::Auto;
  };
  struct InputFile {
    std::optional<std::string> file_url;
    std::optional<std::string> file_data;
    std::optional<std::string> filename;
  };
  struct Audio {
    openai::completion::InputAudio input_audio;
  };
  struct Tool {
    std::string tool_call_id;
    std::string output;
  };
  std::variant<InputText, InputImage, InputFile, Audio, Tool> value;
};

// A reasoning item. "summary" is always written, also when empty.
struct OpenAIReasoning {
  std::string id;
  std::vector<ReasoningSummary> summary;
  std::optional<std::string> encrypted_content;
  std::optional<ToolStatus> status;
};

// One part of an assistant message: written as the object of the record it holds; the function
// call and reasoning forms carry no "type".
struct AssistantContentType {
  std::variant<AssistantContent, OutputFunctionCall, OpenAIReasoning> value;
};

// A message item, tagged by "role" right after "type": "message".
struct Message {
  struct System {
    quorl::completion::OneOrMany<SystemContent> content;
    std::optional<std::string> name;
  };
  struct User {
    quorl::completion::OneOrMany<UserContent> content;
    std::optional<std::string> name;
  };
  struct Assistant {
    quorl::completion::OneOrMany<AssistantContentType> content;
    std::string id;  // not written when empty
    std::optional<std::string> name;
    ToolStatus status = ToolStatus::Completed;
  };
  struct ToolOutput {
    std::string tool_call_id;
    std::string output;
  };
  std::variant<System, User, Assistant, ToolOutput> value;
};

// The output of a function call, sent back to the model.
struct ToolResult {
  std::string call_id;
  std::string output;
  ToolStatus status = ToolStatus::Completed;
};

// What an input item holds, tagged by "type": "message", "reasoning", "function_call",
// "function_call_output".
struct InputContent {
  std::variant<Message, OpenAIReasoning, OutputFunctionCall, ToolResult> value;
};

// The content's object, with "role" appended when `role` is set and the object has none yet.
struct InputItem {
  std::optional<Role> role;
  InputContent content;
};

struct CompletionRequest {
  CompletionRequest(quorl::completion::OneOrMany<InputItem> input, std::string model)
      : input(std::move(input)), model(std::move(model)) {}

  quorl::completion::OneOrMany<InputItem> input;
  std::string model;
  std::optional<std::string> instructions;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<bool> stream;
  std::optional<double> temperature;
  std::optional<openai::completion::ToolChoice> tool_choice;
  std::vector<ResponsesToolDefinition> tools;  // "tools" only when not empty
  AdditionalParameters additional_parameters;
};

json::Value to_json(const InputItem& item);
// `tools`, when given, is the tools member's value in place of the one written from the
// request's tools.
json::Value to_json(const CompletionRequest& request,
                    std::optional<json::Value> tools = std::nullopt);

// The body that is sent: compact JSON bytes.
std::string write_compact(const CompletionRequest& request);
// The same body indented by two spaces, for the trace log.
std::string write_indented(const CompletionRequest& request);

}  // namespace quorl::providers::openai::responses_api
