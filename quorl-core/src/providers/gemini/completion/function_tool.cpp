/*
 * Consumes the tool definitions in one pass, moving each into a declaration appended to a single
 * Tool. A schema for an object without properties is recognized first and skips conversion. The
 * first failed conversion returns at once and drops the declarations gathered so far.
 */
#include "providers/gemini/completion/function_tool.hpp"

#include <nlohmann/json.hpp>

namespace quorl::providers::gemini::completion {
namespace {

// Key order does not matter here: an ordered object compares its members in order.
bool is_empty_object_schema(const json::Value& v) {
  // The match is exact: a third key, such as "description", sends the schema through conversion
  // even when "properties" is empty.
  if (!v.is_object() || v.size() != 2) return false;
  auto type = v.find("type");
  auto properties = v.find("properties");
  return type != v.end() && properties != v.end() && *type == "object" && properties->is_object() &&
         properties->empty();
}

}  // namespace

tl::expected<gemini_api_types::Tool, quorl::completion::CompletionError> tool_try_from(
    std::vector<quorl::completion::ToolDefinition> definitions) {
  gemini_api_types::Tool tool;
  for (auto& definition : definitions) {
    gemini_api_types::FunctionDeclaration declaration;
    if (!is_empty_object_schema(definition.parameters)) {
      auto schema = gemini_api_types::schema_try_from(std::move(definition.parameters));
      if (!schema) {
        return tl::unexpected(quorl::completion::CompletionError::provider(
            "Tool '" + definition.name +
            "' could not be converted to a schema: " + schema.error().debug()));
      }
      declaration.parameters = std::move(*schema);
    }
    // Moved only after the schema step, whose error text still reads the name.
    declaration.name = std::move(definition.name);
    declaration.description = std::move(definition.description);
    tool.function_declarations.push_back(std::move(declaration));
  }
  return tool;
}

}  // namespace quorl::providers::gemini::completion
