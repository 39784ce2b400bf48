// The provider's schema record, the function-declarations tool that carries the tools' schemas,
// and the conversion of a JSON schema into a Schema.
//
// Conversion (`schema_try_from`) resolves "$ref" against the "$defs" (or "definitions") table
// of the level being converted, takes the type from "type", then from the first composition
// ("anyOf", "oneOf", "allOf") member that gives one, and the properties from the object itself
// or from the first composition member that is a typed object. Nested schemas that cannot be
// converted are dropped silently; only a value that is not an object after flattening and the
// reference errors fail, as ResponseError:
//   "Expected a JSON object for Schema", "$defs must be an object",
//   "Only fragment references (#/...) are supported: #x", "Unsupported reference format: #/a",
//   "Reference not found: #/$defs/x", "Recursive reference is not supported: #/$defs/x".
// A definition that refers to itself, directly or through others, ends the conversion with the
// last of these instead of expanding without end.
//
// Writing keeps the record's key order; "properties" are written in the order they were read.
// The keys "max_items" and "min_items" are snake case in both directions.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "completion/completion_error.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace quorl::providers::gemini::completion::gemini_api_types {

struct Schema;

// A nested schema owned by its parent; copies are deep.
class SchemaBox {
 public:
  explicit SchemaBox(Schema schema);
  SchemaBox(const SchemaBox& other);
  SchemaBox(SchemaBox&&) noexcept = default;
  SchemaBox& operator=(const SchemaBox& other);
  SchemaBox& operator=(SchemaBox&&) noexcept = default;
  ~SchemaBox();
  const Schema& operator*() const { return *schema_; }
  const Schema* operator->() const { return schema_.get(); }

 private:
  std::unique_ptr<Schema> schema_;
};

// Property name and schema, in the order read; names are unique.
using SchemaProperties = std::vector<std::pair<std::string, SchemaBox>>;

struct Schema {
  std::string type;  // copied unchanged; empty when none was found
  std::optional<std::string> format;
  std::optional<std::string> description;
  std::optional<bool> nullable;
  std::optional<std::vector<std::string>> enum_values;  // "enum"
  std::optional<std::int32_t> max_items;
  std::optional<std::int32_t> min_items;
  std::optional<SchemaProperties> properties;
  std::optional<std::vector<std::string>> required;
  std::optional<SchemaBox> items;
};

struct CodeExecution {};

struct FunctionDeclaration {
  std::string name;
  std::string description;
  std::optional<Schema> parameters;
};

struct Tool {
  std::vector<FunctionDeclaration> function_declarations;
  std::optional<CodeExecution> code_execution;  // written as null when absent
};

using quorl::completion::CompletionError;

// Schema::try_from: a JSON schema (consumed) into a Schema.
tl::expected<Schema, CompletionError> schema_try_from(json::Value value);
// The value with its references resolved and its "$defs" and "definitions" removed.
tl::expected<json::Value, CompletionError> flatten_schema(json::Value value);
tl::expected<void, CompletionError> resolve_refs(json::Value& value, const json::Value& defs);
std::optional<std::string> extract_type(const json::Value& value);
std::optional<std::string> extract_type_from_composition(const json::Value& value);

json::Value to_value(const Schema& schema);
json::Value to_value(const FunctionDeclaration& declaration);
json::Value to_value(const Tool& tool);

}  // namespace quorl::providers::gemini::completion::gemini_api_types

namespace quorl::json {
// Reads the record's own keys ("type" required, "max_items" in snake case); no conversion
// rules apply. A value of the wrong kind expects "struct Schema".
template <>
struct Reader<providers::gemini::completion::gemini_api_types::Schema> {
  static Result<providers::gemini::completion::gemini_api_types::Schema> read(const Node& node);
};
template <>
struct Writer<providers::gemini::completion::gemini_api_types::Schema> {
  static Value write(const providers::gemini::completion::gemini_api_types::Schema& schema) {
    return providers::gemini::completion::gemini_api_types::to_value(schema);
  }
};
}  // namespace quorl::json
