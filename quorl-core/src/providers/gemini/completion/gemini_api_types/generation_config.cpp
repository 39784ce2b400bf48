/*
 * Splits a caller's additional parameters into a typed generation configuration and a remainder,
 * builds the JSON of safety and tool settings by hand, and reads thinking levels.
 * read_additional_parameters hands the value under "generationConfig" to json::read, and a
 * thinking level nested in it is read by the Reader at the end, whose names come from the header's
 * json_variants table. Failures travel back as tl::unexpected values, and no state is kept between
 * calls.
 */
#include "providers/gemini/completion/gemini_api_types/generation_config.hpp"

#include <nlohmann/json.hpp>

namespace quorl::providers::gemini::completion::gemini_api_types {

GenerationConfig GenerationConfig::default_config() {
  GenerationConfig config;
  config.max_output_tokens = 4096;
  config.temperature = 1.0;
  return config;
}

json::Result<AdditionalParameters> read_additional_parameters(const json::Value& value) {
  json::Node node(value);
  if (!node.is_object()) return tl::unexpected(node.invalid_type("struct AdditionalParameters"));
  AdditionalParameters out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "generationConfig") {
      // Reading as an optional gives two layers: the outer one tells failure from success, while
      // the inner one may be empty after a successful read, so only the outer is tested before the
      // move.
      auto config = json::read<std::optional<GenerationConfig>>(json::Node(it.value()));
      if (!config) return tl::unexpected(std::move(config.error()));
      out.generation_config = std::move(*config);
    } else {
      out.rest[it.key()] = it.value();
    }
  }
  return out;
}

json::Value to_value(const SafetySetting& setting) {
  json::Value out = json::Value::object();
  out["category"] = json::to_value(setting.category);
  out["threshold"] = json::to_value(setting.threshold);
  return out;
}

json::Value to_value(const ToolConfig& config) {
  const FunctionCallingMode& mode = config.function_calling_config;
  json::Value calling = json::Value::object();
  switch (mode.mode) {
    case FunctionCallingMode::Mode::Auto:
      calling["mode"] = "AUTO";
      break;
    case FunctionCallingMode::Mode::None:
      calling["mode"] = "NONE";
      break;
    case FunctionCallingMode::Mode::Any:
      calling["mode"] = "ANY";
      // A list set together with Auto or None is not written. An empty list under Any still is,
      // since only the optional's presence is tested.
      if (mode.allowed_function_names) {
        calling["allowed_function_names"] = json::Value(*mode.allowed_function_names);
      }
      break;
  }
  json::Value out = json::Value::object();
  out["functionCallingConfig"] = std::move(calling);
  return out;
}

}  // namespace quorl::providers::gemini::completion::gemini_api_types

namespace quorl::json {

using providers::gemini::completion::gemini_api_types::ThinkingLevel;

Result<ThinkingLevel> Reader<ThinkingLevel>::read(const Node& node) {
  static constexpr auto spec = variant_spec<ThinkingLevel>();
  auto by_name = [&](std::string_view name) -> std::optional<ThinkingLevel> {
    for (const auto& [n, v] : spec.names) {
      if (n == name) return v;
    }
    return std::nullopt;
  };
  std::vector<std::string_view> names;
  for (const auto& entry : spec.names) names.push_back(entry.first);
  if (node.is_string()) {
    if (auto level = by_name(node.value().get_ref<const std::string&>())) return *level;
    return tl::unexpected(node.unknown_variant(names));
  }
  // Exactly one key is required, so {} and an object with two keys both fall through to the
  // "string or map" error.
  if (node.is_object() && node.value().size() == 1) {
    auto it = node.value().begin();
    // The payload is checked before the name: {"bogus": 1} fails on the 1 as an invalid type, and
    // only {"bogus": null} is reported as an unknown variant.
    if (!it.value().is_null()) return tl::unexpected(Node(it.value()).invalid_type("unit variant"));
    if (auto level = by_name(it.key())) return *level;
    // The key is wrapped in a value of its own so that the error is raised on the name and not on
    // the surrounding object.
    return tl::unexpected(Node(Value(it.key())).unknown_variant(names));
  }
  return tl::unexpected(node.invalid_type("string or map"));
}

}  // namespace quorl::json
