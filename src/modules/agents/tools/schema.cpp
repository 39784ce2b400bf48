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

}  // namespace korvane::agents::tools::schema
