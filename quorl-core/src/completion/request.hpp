#pragma once

// The provider-neutral description of one model call, and the small records that travel
// with it. Providers turn a CompletionRequest into their own wire request.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "completion/message.hpp"
#include "completion/message_log.hpp"
#include "completion/one_or_many.hpp"
#include "completion/request/document.hpp"
#include "json/record.hpp"

namespace quorl::completion {

// A function tool the model may call: its name, description and JSON schema of arguments.
struct ToolDefinition {
  std::string name;
  std::string description;
  Value parameters;
  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};
constexpr auto json_fields(const ToolDefinition*) {
  return json::record("ToolDefinition", json::field("name", &ToolDefinition::name),
                      json::field("description", &ToolDefinition::description),
                      json::field("parameters", &ToolDefinition::parameters));
}

// A provider-native tool that is not a function tool.
struct ProviderToolDefinition {
  std::string kind;  // its type name
  Value config;      // an object of its settings
};

struct ToolChoice {
  struct Auto {};
  struct None {};
  struct Required {};
  struct Specific {
    std::vector<std::string> function_names;
  };
  std::variant<Auto, None, Required, Specific> value;
};

// Neutral token counts; a counter the provider does not report stays 0.
struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// Implemented by every provider's final streaming response.
class GetTokenUsage {
 public:
  virtual ~GetTokenUsage() = default;
  virtual std::optional<TokenUsage> token_usage() const = 0;
};

struct CompletionRequest {
  std::optional<std::string> model_override;
  // Always absent in a request built by CompletionRequestBuilder: its preamble is the first
  // history message instead.
  std::optional<std::string> preamble;
  // The whole conversation, the new prompt last; never empty in a built request. The
  // conversation before the turn is usually a span shared with the prompt loop.
  MessageList chat_history;
  std::vector<request::Document> documents;
  std::vector<ToolDefinition> tools;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_tokens;
  std::optional<ToolChoice> tool_choice;
  std::optional<Value> additional_params;  // merged into the wire body by the provider
  std::optional<Value> output_schema;

  // The documents as one user message of TXT document parts, for providers to put ahead of
  // the history; nullopt when there are none.
  std::optional<Message> normalized_documents() const;
};

// Adds provider tools to the "tools" array of the extra parameters (an object is made when
// they are not one; a boolean becomes {"stream": b}). With no provider tools, `params` comes
// back unchanged.
std::optional<Value> merge_provider_tools_into_additional_params(
    std::optional<Value> params, std::vector<ProviderToolDefinition> provider_tools);

}  // namespace quorl::completion
