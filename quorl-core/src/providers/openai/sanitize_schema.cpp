/*
 * Works top-down on one shared value: each call closes the object it is given, then calls itself
 * on the schemas nested in it. The order of steps matters: a reference returns before anything is
 * added beside it, and "oneOf" is merged before the "anyOf" walk so that moved alternatives are
 * sanitized too.
 */
#include "providers/openai/sanitize_schema.hpp"

#include <nlohmann/json.hpp>

#include "json/json_utils.hpp"

namespace quorl::providers::openai {

void sanitize_schema(json::Value& schema) {
  if (!schema.is_object()) return;

  if (schema.contains("$ref")) {
    // Moved out first, because assigning the new object destroys the old members.
    json::Value ref = std::move(schema["$ref"]);
    schema = json::Value::object();
    schema["$ref"] = std::move(ref);
    return;
  }

  auto type = schema.find("type");
  bool object_schema = (type != schema.end() && type->is_string() &&
                        type->get_ref<const std::string&>() == "object") ||
                       schema.contains("properties");
  if (object_schema && !schema.contains("additionalProperties")) {
    schema["additionalProperties"] = false;
  }

  auto properties = schema.find("properties");
  if (properties != schema.end() && properties->is_object()) {
    // Rebuilt from the property names, so an earlier list is replaced: properties a and b with
    // required [a] give [a, b].
    json::Value required = json::Value::array();
    for (const auto& [name, _] : properties->items()) required.push_back(name);
    schema["required"] = std::move(required);
  }

  if (auto defs = schema.find("$defs"); defs != schema.end() && defs->is_object()) {
    for (auto& [_, def] : defs->items()) sanitize_schema(def);
  }
  // Found again because adding "required" can invalidate the earlier iterator.
  properties = schema.find("properties");
  if (properties != schema.end() && properties->is_object()) {
    for (auto& [_, property] : properties->items()) sanitize_schema(property);
  }
  if (auto items = schema.find("items"); items != schema.end()) sanitize_schema(*items);

  if (auto one_of = json::remove_swap(schema, "oneOf")) {
    auto any_of = schema.find("anyOf");
    if (any_of != schema.end() && any_of->is_array()) {
      if (one_of->is_array()) {
        // With anyOf [A] and oneOf [B, C] this leaves anyOf [A, B, C].
        for (auto& alternative : *one_of) any_of->push_back(std::move(alternative));
      }
    } else {
      schema["anyOf"] = std::move(*one_of);
    }
  }
  for (const char* key : {"anyOf", "allOf"}) {
    auto list = schema.find(key);
    if (list != schema.end() && list->is_array()) {
      for (auto& element : *list) sanitize_schema(element);
    }
  }
}

}  // namespace quorl::providers::openai
