/*
 * Builds the JSON Schema pieces with which tools describe their arguments: property() makes single
 * entries, which a caller gathers into an object and hands to object() for the outer frame.
 */
#include "modules/agents/tools/schema.hpp"

namespace korvane::agents::tools::schema {

nlohmann::ordered_json object(std::initializer_list<std::string_view> required,
                              nlohmann::ordered_json properties) {
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (auto name : required) names.push_back(std::string(name));
  nlohmann::ordered_json schema = nlohmann::ordered_json::object();
  schema["type"] = "object";
  schema["required"] = std::move(names);
  schema["properties"] = std::move(properties);
  schema["additionalProperties"] = false;
  return schema;
}

// `type` is a JSON value, not a string, so a list of types can be passed as well as a single name.
nlohmann::ordered_json property(nlohmann::ordered_json type, std::string_view description,
                                std::initializer_list<std::string_view> values) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = std::move(type);
  // An empty "enum" would admit no value at all, so the key is left out when no values are given.
  if (values.size() != 0) {
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (auto value : values) names.push_back(std::string(value));
    out["enum"] = std::move(names);
  }
  out["description"] = std::string(description);
  return out;
}

}  // namespace korvane::agents::tools::schema
