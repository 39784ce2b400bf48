// The body of one generate-content call, assembled from a neutral completion request.
//
// The body holds "contents" (documents first, then the history without its System messages),
// "tools" (the function-declarations tool, then any extra tools from the additional parameters'
// "tools" array; left out when there are none), "toolConfig" from the tool choice,
// "generationConfig", "safetySettings" (always null here) and "systemInstruction" (the preamble
// and the System messages' texts as thought-false text parts, role "model"); absent members are
// written as null. The additional parameters' other keys follow as further body keys, in order
// (the "tools" entry is taken out by moving the last entry into its place).
//
// The request's temperature and maximum tokens always reach "generationConfig": into the one
// read from the additional parameters or made for an output schema, or into one made for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "completion/completion_error.hpp"
#include "completion/request.hpp"
#include "json/text_writer.hpp"
#include "json/value.hpp"
#include "providers/gemini/completion/gemini_api_types/content.hpp"
#include "providers/gemini/completion/gemini_api_types/generation_config.hpp"

namespace quorl::providers::gemini::completion {

struct GenerateContentRequest {
  std::vector<gemini_api_types::Content> contents;
  std::optional<std::vector<json::Value>> tools;
  std::optional<gemini_api_types::ToolConfig> tool_config;
  std::optional<gemini_api_types::GenerationConfig> generation_config;
  std::optional<std::vector<gemini_api_types::SafetySetting>> safety_settings;
  std::optional<gemini_api_types::Content> system_instruction;
  std::optional<json::Value> additional_params;  // written as further body keys
};

// The request's model override when present (even empty), else `model`.
std::string resolve_request_model(const std::string& model,
                                  const quorl::completion::CompletionRequest& request);

// Fails, in this order of checks, with RequestError "Invalid Gemini `additional_params.tools`
// payload: ...", the JsonError of the additional parameters' reading, the tool conversion's
// ProviderError, or RequestError "Message conversion error: ...".
tl::expected<GenerateContentRequest, quorl::completion::CompletionError> create_request_body(
    quorl::completion::CompletionRequest request);

// The body but its contents, with the preamble and `system_texts` as the system instruction;
// takes what it needs out of `request`. Fails as create_request_body does, but for the
// messages.
tl::expected<GenerateContentRequest, quorl::completion::CompletionError> body_without_contents(
    quorl::completion::CompletionRequest& request, std::vector<std::string> system_texts);

// Parts of a body written before as compact text: a tool written ahead of the body's tools, and
// the text of the system instruction's first part, in place of writing it again.
struct WrittenParts {
  std::string_view first_tool;
  std::string_view first_system_part;
};

// Compact or indented text of the body (`written` only in the compact style); fails only for a
// part whose additional parameters are not an object.
tl::expected<std::string, json::Error> write_body(const GenerateContentRequest& body,
                                                  json::TextWriter::Style style,
                                                  const WrittenParts& written = {});

}  // namespace quorl::providers::gemini::completion
