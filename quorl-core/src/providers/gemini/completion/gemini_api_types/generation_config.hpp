// The settings of a generate-content request: generation (with thinking and image settings),
// safety and tool calling, and the caller's additional parameters as this client reads them.
//
// Writing leaves every absent field out (never null) and keeps table order; a float that is not
// finite is written as null under its key. Reading takes an object, or an array holding the
// fields in table order ("invalid length 15, expected struct GenerationConfig with 16
// elements"); unknown keys are skipped, null leaves a field absent, integers are range-checked
// ("invalid value: integer `-1`, expected u64") and a float never reads as an integer
// ("invalid type: floating point `2.0`, expected i32").
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "providers/gemini/completion/gemini_api_types/schema.hpp"

namespace quorl::providers::gemini::completion::gemini_api_types {

enum class ThinkingLevel { Minimal, Low, Medium, High };

struct ThinkingConfig {
  std::optional<std::uint32_t> thinking_budget;
  std::optional<ThinkingLevel> thinking_level;
  std::optional<bool> include_thoughts;
};

struct ImageConfig {
  std::optional<std::string> aspect_ratio;
  std::optional<std::string> image_size;
};

struct GenerationConfig {
  std::optional<std::vector<std::string>> stop_sequences;
  std::optional<std::string> response_mime_type;
  std::optional<Schema> response_schema;
  std::optional<json::Value> underscore_response_json_schema;  // "_responseJsonSchema"
  std::optional<json::Value> response_json_schema;
  std::optional<std::int32_t> candidate_count;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::int32_t> top_k;
  std::optional<double> presence_penalty;
  std::optional<double> frequency_penalty;
  std::optional<bool> response_logprobs;
  std::optional<std::int32_t> logprobs;
  std::optional<ThinkingConfig> thinking_config;
  std::optional<ImageConfig> image_config;

  // maxOutputTokens 4096, temperature 1.0, nothing else.
  static GenerationConfig default_config();
};

enum class HarmCategory {
  Unspecified,
  Derogatory,
  Toxicity,
  Violence,
  Sexual,
  Medical,
  Dangerous,
  Harassment,
  HateSpeech,
  SexuallyExplicit,
  DangerousContent,
  CivicIntegrity,
};

enum class HarmBlockThreshold {
  Unspecified,
  BlockLowAndAbove,
  BlockMediumAndAbove,
  BlockOnlyHigh,
  BlockNone,
  Off,
};

struct SafetySetting {
  HarmCategory category = HarmCategory::Unspecified;
  HarmBlockThreshold threshold = HarmBlockThreshold::Unspecified;
};

struct FunctionCallingMode {
  enum class Mode { Auto, None, Any };
  Mode mode = Mode::Auto;
  std::optional<std::vector<std::string>> allowed_function_names;  // only with Any
};

struct ToolConfig {
  FunctionCallingMode function_calling_config;
};

// The additional parameters of a completion request: the generation configuration and every
// other key, unchanged and in order.
struct AdditionalParameters {
  std::optional<GenerationConfig> generation_config;
  json::Value rest = json::Value::object();
};

// Fails with "invalid type: ..., expected struct AdditionalParameters" for a value that is not an
// object, or with the generation configuration's reading error.
json::Result<AdditionalParameters> read_additional_parameters(const json::Value& value);

json::Value to_value(const SafetySetting& setting);
json::Value to_value(const ToolConfig& config);

constexpr auto json_variants(const ThinkingLevel*) {
  return json::variants(
      std::pair{"minimal", ThinkingLevel::Minimal}, std::pair{"low", ThinkingLevel::Low},
      std::pair{"medium", ThinkingLevel::Medium}, std::pair{"high", ThinkingLevel::High});
}

constexpr auto json_variants(const HarmCategory*) {
  return json::variants(
      std::pair{"HARM_CATEGORY_UNSPECIFIED", HarmCategory::Unspecified},
      std::pair{"HARM_CATEGORY_DEROGATORY", HarmCategory::Derogatory},
      std::pair{"HARM_CATEGORY_TOXICITY", HarmCategory::Toxicity},
      std::pair{"HARM_CATEGORY_VIOLENCE", HarmCategory::Violence},
      std::pair{"HARM_CATEGORY_SEXUAL", HarmCategory::Sexual},
      std::pair{"HARM_CATEGORY_MEDICAL", HarmCategory::Medical},
      std::pair{"HARM_CATEGORY_DANGEROUS", HarmCategory::Dangerous},
      std::pair{"HARM_CATEGORY_HARASSMENT", HarmCategory::Harassment},
      std::pair{"HARM_CATEGORY_HATE_SPEECH", HarmCategory::HateSpeech},
      std::pair{"HARM_CATEGORY_SEXUALLY_EXPLICIT", HarmCategory::SexuallyExplicit},
      std::pair{"HARM_CATEGORY_DANGEROUS_CONTENT", HarmCategory::DangerousContent},
      std::pair{"HARM_CATEGORY_CIVIC_INTEGRITY", HarmCategory::CivicIntegrity});
}

constexpr auto json_variants(const HarmBlockThreshold*) {
  return json::variants(
      std::pair{"HARM_BLOCK_THRESHOLD_UNSPECIFIED", HarmBlockThreshold::Unspecified},
      std::pair{"BLOCK_LOW_AND_ABOVE", HarmBlockThreshold::BlockLowAndAbove},
      std::pair{"BLOCK_MEDIUM_AND_ABOVE", HarmBlockThreshold::BlockMediumAndAbove},
      std::pair{"BLOCK_ONLY_HIGH", HarmBlockThreshold::BlockOnlyHigh},
      std::pair{"BLOCK_NONE", HarmBlockThreshold::BlockNone},
      std::pair{"OFF", HarmBlockThreshold::Off});
}

}  // namespace quorl::providers::gemini::completion::gemini_api_types

namespace quorl::json {
// An exact name, or a one-key object {"low": null}; other strings are unknown variants, other
// kinds expect "string or map".
template <>
struct Reader<providers::gemini::completion::gemini_api_types::ThinkingLevel> {
  static Result<providers::gemini::completion::gemini_api_types::ThinkingLevel> read(
      const Node& node);
};
}  // namespace quorl::json

namespace quorl::providers::gemini::completion::gemini_api_types {

constexpr auto json_fields(const ThinkingConfig*) {
  return json::record(
      "ThinkingConfig",
      json::field("thinkingBudget", &ThinkingConfig::thinking_budget).omit_if_none(),
      json::field("thinkingLevel", &ThinkingConfig::thinking_level).omit_if_none(),
      json::field("includeThoughts", &ThinkingConfig::include_thoughts).omit_if_none());
}

constexpr auto json_fields(const ImageConfig*) {
  return json::record("ImageConfig",
                      json::field("aspectRatio", &ImageConfig::aspect_ratio).omit_if_none(),
                      json::field("imageSize", &ImageConfig::image_size).omit_if_none());
}

constexpr auto json_fields(const GenerationConfig*) {
  using G = GenerationConfig;
  return json::record(
      "GenerationConfig", json::field("stopSequences", &G::stop_sequences).omit_if_none(),
      json::field("responseMimeType", &G::response_mime_type).omit_if_none(),
      json::field("responseSchema", &G::response_schema).omit_if_none(),
      json::field("_responseJsonSchema", &G::underscore_response_json_schema).omit_if_none(),
      json::field("responseJsonSchema", &G::response_json_schema).omit_if_none(),
      json::field("candidateCount", &G::candidate_count).omit_if_none(),
      json::field("maxOutputTokens", &G::max_output_tokens).omit_if_none(),
      json::field("temperature", &G::temperature).omit_if_none(),
      json::field("topP", &G::top_p).omit_if_none(), json::field("topK", &G::top_k).omit_if_none(),
      json::field("presencePenalty", &G::presence_penalty).omit_if_none(),
      json::field("frequencyPenalty", &G::frequency_penalty).omit_if_none(),
      json::field("responseLogprobs", &G::response_logprobs).omit_if_none(),
      json::field("logprobs", &G::logprobs).omit_if_none(),
      json::field("thinkingConfig", &G::thinking_config).omit_if_none(),
      json::field("imageConfig", &G::image_config).omit_if_none());
}

}  // namespace quorl::providers::gemini::completion::gemini_api_types
