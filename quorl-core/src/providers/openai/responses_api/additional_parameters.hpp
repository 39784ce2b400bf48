// The optional settings of a Responses request that the neutral request has no field for, and
// the provider-side tool definitions, with their JSON form in both directions.
//
// Written flattened into the request body after its "tools" key; read from the neutral request's
// additional parameters (once "tools" and "stream" are taken out) and from the keys a response
// object does not name itself. Reading is strict: exact keys, no aliases, unknown keys skipped,
// a repeated key "duplicate field `x`", enumerations only by their exact spellings ("unknown
// variant `HIGH`, expected one of `none`, ..."), JSON null reads as unset except under
// "metadata", which must be an object when present.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/node.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace quorl::providers::openai::responses_api {

enum class Include {
  FileSearchCallResults,
  MessageInputImageImageUrl,
  ComputerCallOutputImageUrl,
  ReasoningEncryptedContent,
  CodeInterpreterCallOutputs,
};
constexpr auto json_variants(const Include*) {
  return json::variants(
      std::pair{"file_search_call.results", Include::FileSearchCallResults},
      std::pair{"message.input_image.image_url", Include::MessageInputImageImageUrl},
      std::pair{"computer_call.output.image_url", Include::ComputerCallOutputImageUrl},
      std::pair{"reasoning.encrypted_content", Include::ReasoningEncryptedContent},
      std::pair{"code_interpreter_call.outputs", Include::CodeInterpreterCallOutputs});
}

enum class ReasoningEffort { None, Minimal, Low, Medium, High, Xhigh };
constexpr auto json_variants(const ReasoningEffort*) {
  return json::variants(
      std::pair{"none", ReasoningEffort::None}, std::pair{"minimal", ReasoningEffort::Minimal},
      std::pair{"low", ReasoningEffort::Low}, std::pair{"medium", ReasoningEffort::Medium},
      std::pair{"high", ReasoningEffort::High}, std::pair{"xhigh", ReasoningEffort::Xhigh});
}

enum class ReasoningSummaryLevel { Auto, Concise, Detailed };
constexpr auto json_variants(const ReasoningSummaryLevel*) {
  return json::variants(std::pair{"auto", ReasoningSummaryLevel::Auto},
                        std::pair{"concise", ReasoningSummaryLevel::Concise},
                        std::pair{"detailed", ReasoningSummaryLevel::Detailed});
}

enum class OpenAIServiceTier { Auto, Default, Flex };
constexpr auto json_variants(const OpenAIServiceTier*) {
  return json::variants(std::pair{"auto", OpenAIServiceTier::Auto},
                        std::pair{"default", OpenAIServiceTier::Default},
                        std::pair{"flex", OpenAIServiceTier::Flex});
}

enum class TruncationStrategy { Auto, Disabled };
constexpr auto json_variants(const TruncationStrategy*) {
  return json::variants(std::pair{"auto", TruncationStrategy::Auto},
                        std::pair{"disabled", TruncationStrategy::Disabled});
}

// Written {"effort": <value or null>, "summary": ...}; "summary" only when set.
struct Reasoning {
  std::optional<ReasoningEffort> effort;
  std::optional<ReasoningSummaryLevel> summary;
  friend bool operator==(const Reasoning&, const Reasoning&) = default;
};
constexpr auto json_fields(const Reasoning*) {
  return json::record("Reasoning", json::field("effort", &Reasoning::effort),
                      json::field("summary", &Reasoning::summary).omit_if_none());
}

// The JSON-schema output format: all three keys always written.
struct StructuredOutputsInput {
  std::string name;
  json::Value schema;  // required, JSON null included
  bool strict = false;
  friend bool operator==(const StructuredOutputsInput&, const StructuredOutputsInput&) = default;
};
constexpr auto json_fields(const StructuredOutputsInput*) {
  return json::record("StructuredOutputsInput", json::field("name", &StructuredOutputsInput::name),
                      json::field("schema", &StructuredOutputsInput::schema),
                      json::field("strict", &StructuredOutputsInput::strict).or_default());
}

// Tagged by "type": "json_schema" with the schema's keys, or "text" alone (further keys of a
// "text" format are ignored when read).
struct TextFormat {
  struct Text {
    friend bool operator==(const Text&, const Text&) = default;
  };
  std::variant<StructuredOutputsInput, Text> value;
  friend bool operator==(const TextFormat&, const TextFormat&) = default;
};

struct TextConfig {
  TextFormat format;
  friend bool operator==(const TextConfig&, const TextConfig&) = default;
};
constexpr auto json_fields(const TextConfig*) {
  return json::record("TextConfig", json::field("format", &TextConfig::format));
}

struct AdditionalParameters {
  std::optional<bool> background;
  std::optional<TextConfig> text;
  std::optional<std::vector<Include>> include;  // a set but empty list is written as []
  std::optional<double> top_p;
  std::optional<TruncationStrategy> truncation;
  std::optional<std::string> user;               // written also when empty
  json::Value metadata = json::Value::object();  // written only when it holds an entry
  std::optional<bool> parallel_tool_calls;
  std::optional<std::string> previous_response_id;
  std::optional<Reasoning> reasoning;
  std::optional<OpenAIServiceTier> service_tier;
  std::optional<bool> store;
  friend bool operator==(const AdditionalParameters&, const AdditionalParameters&) = default;
};

// The twelve keys, in the order they are written.
bool is_additional_parameters_key(std::string_view key);

// Appends the set fields to `object` (an object the caller owns), in declaration order.
void write_additional_parameters(const AdditionalParameters& params, json::Value& object);

// Reads the record from the members of `owner` given in `members` (all of them for a plain
// object; the leftovers of a response object when flattened); members whose key is not one of
// the twelve are skipped. Errors are placed at `owner`.
json::Result<AdditionalParameters> read_additional_parameters_members(
    const json::Node& owner, const std::vector<json::Node::Member>& members);

// One provider-side tool definition. "type" is required; the four other named keys default to
// "", null, false and ""; every other key is kept in `config` in the order read.
struct ResponsesToolDefinition {
  std::string kind;
  std::string name;
  json::Value parameters;  // null: not written
  bool strict = false;
  std::string description;
  json::Value config = json::Value::object();
  friend bool operator==(const ResponsesToolDefinition&, const ResponsesToolDefinition&) = default;
};

// {"type", "name" unless empty, "parameters" unless null, "strict" only when true, "description"
// unless empty, then each key of `config`}.
json::Value to_json(const ResponsesToolDefinition& tool);

}  // namespace quorl::providers::openai::responses_api

namespace quorl::json {

template <>
struct Reader<providers::openai::responses_api::TextFormat> {
  static Result<providers::openai::responses_api::TextFormat> read(const Node& node);
};
template <>
struct Writer<providers::openai::responses_api::TextFormat> {
  static Value write(const providers::openai::responses_api::TextFormat& format);
};
template <>
struct Reader<providers::openai::responses_api::AdditionalParameters> {
  static Result<providers::openai::responses_api::AdditionalParameters> read(const Node& node);
};
template <>
struct Reader<providers::openai::responses_api::ResponsesToolDefinition> {
  static Result<providers::openai::responses_api::ResponsesToolDefinition> read(const Node& node);
};

}  // namespace quorl::json
