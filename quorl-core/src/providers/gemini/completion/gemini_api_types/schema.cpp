/*
 * Converts a JSON schema into a Schema record, writes the record back as JSON, and reads the
 * record's own form. schema_try_from flattens its input first, so that references are replaced by
 * their definitions before the fields are read, and then calls itself for items and properties.
 * to_value and Reader<Schema>::read share the record's own keys, such as "max_items", while the
 * conversion looks for "maxItems". Both directions recurse through SchemaBox, which owns each
 * nested record. The conversion discards errors of nested schemas; the reader passes them up.
 */
#include "providers/gemini/completion/gemini_api_types/schema.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

namespace quorl::providers::gemini::completion::gemini_api_types {
namespace {

// The order matters: schema_try_from tries the keys from left to right, and property_source stops
// at the first one present.
constexpr std::array<std::string_view, 3> kCompositionKeys = {"anyOf", "oneOf", "allOf"};

// The result points into `object`, so it must not be used after that element is changed or
// removed. A key whose value is JSON null still counts as present; only a missing key gives
// nullptr.
const json::Value* member(const json::Value& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

CompletionError response_error(std::string text) {
  return CompletionError::response(std::move(text));
}

std::optional<std::string> text_of(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Elements that are not strings are skipped, so ["a", 1] gives ["a"], and [1] gives an empty list
// rather than an absent one.
std::optional<std::vector<std::string>> texts_of(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : *v) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// An integer that fits 64 signed bits keeps its low 32 bits; anything else is absent.
std::optional<std::int32_t> low_bits_of(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (!v) return std::nullopt;
  std::int64_t wide = 0;
  // nlohmann reports unsigned numbers as integers too, so the signed branch has to rule them out;
  // unsigned values need the range check below before they go into 64 signed bits.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    wide = v->get<std::int64_t>();
  } else if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    wide = static_cast<std::int64_t>(u);
  } else {
    // Floating-point numbers end here, so 3.0 is absent and is not read as 3.
    return std::nullopt;
  }
  // Going through the unsigned types keeps the bit pattern: 4294967301 is 2^32 + 5 and gives 5,
  // while -1 stays -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide)));
}

// The first member of a composition list that is a typed, non-null object: the source of the
// properties when the schema has none of its own.
const json::Value* property_source(const json::Value& object) {
  // The presence of the key decides, not its value: with "properties": null the object is still
  // its own source and no composition is consulted.
  if (member(object, "properties")) return &object;
  for (auto key : kCompositionKeys) {
    const json::Value* list = member(object, key);
    if (!list) continue;
    if (list->is_array()) {
      for (const auto& m : *list) {
        if (!m.is_object() || m.empty()) continue;
        const json::Value* type = member(m, "type");
        // The type must be a single string here; a member whose type is a list is passed over,
        // although extract_type_from_composition accepts one. The chosen member need not have
        // properties itself.
        if (type && type->is_string() && type->get_ref<const std::string&>() != "null") return &m;
      }
    }
    break;  // only the first composition key present is looked at
  }
  // Falling back to the object itself means callers never get nullptr and can still read
  // "required" from it.
  return &object;
}

// The walk of resolve_refs; `expanding` holds the definitions being expanded around this
// point, so that a definition met again inside itself ends the walk.
tl::expected<void, CompletionError> resolve(json::Value& value, const json::Value& defs,
                                            std::vector<std::string>& expanding) {
  if (value.is_array()) {
    for (auto& element : value) {
      auto done = resolve(element, defs, expanding);
      if (!done) return done;
    }
    return {};
  }
  if (!value.is_object()) return {};
  // A "$ref" that is not a string, such as a property that happens to have that name, is walked
  // like any other key.
  const json::Value* ref = member(value, "$ref");
  if (ref && ref->is_string()) {
    const std::string reference = ref->get<std::string>();
    // The empty check has to come first, since front() on an empty string is undefined.
    if (reference.empty() || reference.front() != '#') {
      return tl::unexpected(
          response_error("Only fragment references (#/...) are supported: " + reference));
    }
    std::string name;
    // The offsets are the prefix lengths, 8 for "#/$defs/" and 14 for "#/definitions/". Both forms
    // look in the same table, and the remainder is used whole as the key, so "#/$defs/Item" looks
    // up "Item".
    if (reference.starts_with("#/$defs/")) {
      name = reference.substr(8);
    } else if (reference.starts_with("#/definitions/")) {
      name = reference.substr(14);
    } else {
      return tl::unexpected(response_error("Unsupported reference format: " + reference));
    }
    const json::Value* definition = member(defs, name);
    if (!definition) return tl::unexpected(response_error("Reference not found: " + reference));
    // If A refers to B and B back to A, the list holds A and B when A turns up again, and the walk
    // stops there.
    for (const auto& open : expanding) {
      if (open == name) {
        return tl::unexpected(response_error("Recursive reference is not supported: " + reference));
      }
    }
    // Each use gets its own copy, as `defs` must stay unexpanded for later references to the same
    // definition.
    json::Value copy = *definition;
    expanding.push_back(name);
    auto done = resolve(copy, defs, expanding);
    // Popped before the result is checked, so the list is balanced on failure too. It also lets
    // two sibling properties refer to one definition without being taken for recursion.
    expanding.pop_back();
    if (!done) return done;
    // The definition replaces the whole object, so keys that stood beside "$ref", such as a
    // description, are gone.
    value = std::move(copy);
    return {};
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto done = resolve(it.value(), defs, expanding);
    if (!done) return done;
  }
  return {};
}

Schema string_schema() {
  Schema s;
  s.type = "string";
  return s;
}

}  // namespace

SchemaBox::SchemaBox(Schema schema) : schema_(std::make_unique<Schema>(std::move(schema))) {}
// Copying needs a box that still holds a schema: one that was moved from has a null pointer, which
// is dereferenced here.
SchemaBox::SchemaBox(const SchemaBox& other) : schema_(std::make_unique<Schema>(*other)) {}
SchemaBox& SchemaBox::operator=(const SchemaBox& other) {
  // The new copy is complete before the old schema is released, so assigning from a box nested
  // inside this one works, and a throwing copy leaves this box as it was.
  if (this != &other) schema_ = std::make_unique<Schema>(*other);
  return *this;
}
// Defined here because unique_ptr needs the complete Schema to delete it, and the class is
// declared while Schema is only forward declared.
SchemaBox::~SchemaBox() = default;

// For a list only the first element counts: ["string", "null"] gives "string". An empty list or a
// first element that is not a string gives nothing.
std::optional<std::string> extract_type(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array() && !value.empty() && value.front().is_string()) {
    return value.front().get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> extract_type_from_composition(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  for (const auto& m : value) {
    if (!m.is_object() || m.empty()) continue;
    if (const json::Value* type = member(m, "type")) {
      // Null alternatives say nothing about the value's own type: [{"type": "null"}, {"type":
      // "integer"}] gives "integer".
      if (type->is_string() && type->get_ref<const std::string&>() == "null") continue;
      if (auto found = extract_type(*type)) return found;
    }
    // Reached when the member has no usable type: properties imply an object, and an enum implies
    // a string. A member with neither leaves the search to the next one.
    if (member(m, "properties")) return std::string("object");
    if (member(m, "enum")) return std::string("string");
  }
  return std::nullopt;
}

// Each call starts with no open definitions. After an error `value` may be partly expanded, so it
// should be dropped, as flatten_schema does.
tl::expected<void, CompletionError> resolve_refs(json::Value& value, const json::Value& defs) {
  std::vector<std::string> expanding;
  return resolve(value, defs, expanding);
}

tl::expected<json::Value, CompletionError> flatten_schema(json::Value value) {
  if (!value.is_object()) return value;
  const json::Value* table = member(value, "$defs");
  if (!table) table = member(value, "definitions");
  // Without a table at this level the value goes back unchanged, with any "$ref" still in it.
  if (!table) return value;
  // Copied because the walk rewrites `value`, and the table is part of it.
  json::Value defs = *table;
  if (!defs.is_object()) return tl::unexpected(response_error("$defs must be an object"));
  // The table is still inside `value` during the walk, so a bad or recursive reference in a
  // definition that nothing uses fails the conversion as well.
  auto resolved = resolve_refs(value, defs);
  if (!resolved) return tl::unexpected(std::move(resolved.error()));
  value.erase("$defs");
  value.erase("definitions");
  return value;
}

tl::expected<Schema, CompletionError> schema_try_from(json::Value value) {
  auto flattened = flatten_schema(std::move(value));
  if (!flattened) return tl::unexpected(std::move(flattened.error()));
  const json::Value& object = *flattened;
  if (!object.is_object())
    return tl::unexpected(response_error("Expected a JSON object for Schema"));

  Schema out;
  std::optional<std::string> type;
  if (const json::Value* t = member(object, "type")) type = extract_type(*t);
  // Unlike property_source, this goes on to the next composition key when one gives no type, so
  // type and properties may come from different places.
  for (auto key : kCompositionKeys) {
    if (type) break;
    if (const json::Value* list = member(object, key)) type = extract_type_from_composition(*list);
  }
  if (!type && member(object, "properties")) type = "object";
  out.type = type.value_or("");

  if (const json::Value* items = member(object, "items")) {
    auto converted = schema_try_from(*items);
    // An error is swallowed here: "items": true leaves the field absent, and the next step then
    // supplies string items if the type is "array".
    if (converted) out.items = SchemaBox(std::move(*converted));
  }
  // An array record therefore always leaves here with an item schema.
  if (!out.items && out.type == "array") out.items = SchemaBox(string_schema());

  out.format = text_of(object, "format");
  out.description = text_of(object, "description");
  if (const json::Value* nullable = member(object, "nullable");
      nullable && nullable->is_boolean()) {
    out.nullable = nullable->get<bool>();
  }
  out.enum_values = texts_of(object, "enum");
  out.max_items = low_bits_of(object, "maxItems");
  out.min_items = low_bits_of(object, "minItems");

  // Points into `flattened`, which lives until the function returns.
  const json::Value& source = *property_source(object);
  if (const json::Value* properties = member(source, "properties");
      properties && properties->is_object()) {
    SchemaProperties converted;
    for (auto it = properties->begin(); it != properties->end(); ++it) {
      auto property = schema_try_from(it.value());
      if (property) converted.emplace_back(it.key(), SchemaBox(std::move(*property)));
    }
    out.properties = std::move(converted);
  }
  // Read from the same place as the properties, so when a composition member supplies them, the
  // outer object's own "required" is not used.
  out.required = texts_of(source, "required");
  return out;
}

json::Value to_value(const Schema& schema) {
  json::Value out = json::Value::object();
  // The type is written even when empty; the other keys appear only when their field is set.
  out["type"] = schema.type;
  if (schema.format) out["format"] = *schema.format;
  if (schema.description) out["description"] = *schema.description;
  if (schema.nullable) out["nullable"] = *schema.nullable;
  if (schema.enum_values) out["enum"] = json::Value(*schema.enum_values);
  if (schema.max_items) out["max_items"] = *schema.max_items;
  if (schema.min_items) out["min_items"] = *schema.min_items;
  if (schema.properties) {
    json::Value properties = json::Value::object();
    for (const auto& [name, property] : *schema.properties) properties[name] = to_value(*property);
    out["properties"] = std::move(properties);
  }
  if (schema.required) out["required"] = json::Value(*schema.required);
  if (schema.items) out["items"] = to_value(**schema.items);
  return out;
}

json::Value to_value(const FunctionDeclaration& declaration) {
  json::Value out = json::Value::object();
  out["name"] = declaration.name;
  out["description"] = declaration.description;
  if (declaration.parameters) out["parameters"] = to_value(*declaration.parameters);
  return out;
}

json::Value to_value(const Tool& tool) {
  json::Value out = json::Value::object();
  json::Value declarations = json::Value::array();
  for (const auto& d : tool.function_declarations) declarations.push_back(to_value(d));
  out["functionDeclarations"] = std::move(declarations);
  out["codeExecution"] = tool.code_execution ? json::Value::object() : json::Value();
  return out;
}

}  // namespace quorl::providers::gemini::completion::gemini_api_types

namespace quorl::json {

using providers::gemini::completion::gemini_api_types::Schema;
using providers::gemini::completion::gemini_api_types::SchemaBox;
using providers::gemini::completion::gemini_api_types::SchemaProperties;

Result<Schema> Reader<Schema>::read(const Node& node) {
  if (!node.is_object()) return tl::unexpected(node.invalid_type("struct Schema"));
  // The position of a key is its case number in the switch below, and position 0 is also the
  // required-field check at the end, so a reordering must change all three together.
  constexpr std::array<std::string_view, 10> kKeys = {
      "type",      "format",    "description", "nullable", "enum",
      "max_items", "min_items", "properties",  "required", "items"};
  std::array<bool, kKeys.size()> seen{};
  Schema out;
  for (const auto& m : node.members()) {
    std::size_t k = 0;
    while (k < kKeys.size() && kKeys[k] != m.key) ++k;
    // Unknown keys are skipped without an error, "maxItems" among them.
    if (k == kKeys.size()) continue;
    if (seen[k]) return tl::unexpected(node.duplicate_field(m));
    seen[k] = true;
    tl::expected<void, Error> done;
    // `done` starts as success and changes only on a failure; the check after the switch turns it
    // into the return value.
    auto take = [&](auto& field, auto result) {
      if (result) {
        field = std::move(*result);
      } else {
        done = tl::unexpected(std::move(result.error()));
      }
    };
    switch (k) {
      case 0:
        take(out.type, json::read<std::string>(m.value));
        break;
      case 1:
        take(out.format, json::read<std::optional<std::string>>(m.value));
        break;
      case 2:
        take(out.description, json::read<std::optional<std::string>>(m.value));
        break;
      case 3:
        take(out.nullable, json::read<std::optional<bool>>(m.value));
        break;
      case 4:
        take(out.enum_values, json::read<std::optional<std::vector<std::string>>>(m.value));
        break;
      case 5:
        take(out.max_items, json::read<std::optional<std::int32_t>>(m.value));
        break;
      case 6:
        take(out.min_items, json::read<std::optional<std::int32_t>>(m.value));
        break;
      case 7: {
        if (m.value.is_null()) break;
        if (!m.value.is_object()) {
          done = tl::unexpected(m.value.invalid_type("a map"));
          break;
        }
        SchemaProperties properties;
        for (const auto& p : m.value.members()) {
          auto property = json::read<Schema>(p.value);
          if (!property) {
            done = tl::unexpected(std::move(property.error()));
            // Leaves only the loop over the properties; the check of `done` further down keeps the
            // partial list out of the record.
            break;
          }
          // A repeated property name keeps its first position but takes the last schema: a, b, a
          // gives a (the second one), then b. This keeps names unique.
          bool replaced = false;
          for (auto& [name, existing] : properties) {
            if (name == p.key) {
              existing = SchemaBox(std::move(*property));
              replaced = true;
              break;
            }
          }
          if (!replaced)
            properties.emplace_back(std::string(p.key), SchemaBox(std::move(*property)));
        }
        if (done) out.properties = std::move(properties);
        break;
      }
      case 8:
        take(out.required, json::read<std::optional<std::vector<std::string>>>(m.value));
        break;
      // Position 9, "items". As with "properties", null leaves the field absent, though the key
      // still counts as seen.
      default: {
        if (m.value.is_null()) break;
        auto items = json::read<Schema>(m.value);
        if (items) {
          out.items = SchemaBox(std::move(*items));
        } else {
          done = tl::unexpected(std::move(items.error()));
        }
      }
    }
    if (!done) return tl::unexpected(std::move(done.error()));
  }
  if (!seen[0]) return tl::unexpected(node.missing_field("type"));
  return out;
}

}  // namespace quorl::json
