/*
 * Converts optional request settings, tool definitions and the text format between their structs
 * and JSON, in both directions. The settings are flat: the writer adds them to an object the
 * caller already holds, and the reader works on a member list and passes over foreign keys, so
 * they can share one object with other members. A tool definition instead gathers its unknown keys
 * in `config` and writes them back beside the named ones. Readers stop at the first error and
 * return it in place of a partial result.
 */
#include "providers/openai/responses_api/additional_parameters.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "json/tagged.hpp"

namespace quorl::providers::openai::responses_api {
namespace {

// The position of a key is its case label in read_additional_parameters_members: "top_p" stands at
// 3, and case 3 fills `top_p`. Reordering the list without the switch would send values to the
// wrong fields, and a new key needs a case there and a line in the writer too.
constexpr std::array<std::string_view, 12> kKeys = {
    "background",           "text",      "include",      "top_p",
    "truncation",           "user",      "metadata",     "parallel_tool_calls",
    "previous_response_id", "reasoning", "service_tier", "store"};

template <class T>
void put(json::Value& object, std::string_view key, const std::optional<T>& value) {
  // An unset value writes no null and leaves a member already under that key as it was.
  if (value) object[std::string(key)] = json::to_value(*value);
}

// Reads one member into its slot; JSON null leaves an optional unset.
template <class T>
std::optional<json::Error> take(const json::Node& value, std::optional<T>& slot) {
  auto read = json::read<std::optional<T>>(value);
  if (!read) return std::move(read.error());
  slot = std::move(*read);
  return std::nullopt;
}

}  // namespace

bool is_additional_parameters_key(std::string_view key) {
  for (auto k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

void write_additional_parameters(const AdditionalParameters& p, json::Value& object) {
  put(object, "background", p.background);
  put(object, "text", p.text);
  put(object, "include", p.include);
  put(object, "top_p", p.top_p);
  put(object, "truncation", p.truncation);
  put(object, "user", p.user);
  // Metadata is a plain JSON value, not an optional, so an empty object counts as unset:
  // `"metadata": {}` is accepted on reading but is not written back.
  if (p.metadata.is_object() && !p.metadata.empty()) object["metadata"] = p.metadata;
  put(object, "parallel_tool_calls", p.parallel_tool_calls);
  put(object, "previous_response_id", p.previous_response_id);
  put(object, "reasoning", p.reasoning);
  put(object, "service_tier", p.service_tier);
  put(object, "store", p.store);
}

// `owner` serves only to build the error for a repeated key; the values come from `members`.
json::Result<AdditionalParameters> read_additional_parameters_members(
    const json::Node& owner, const std::vector<json::Node::Member>& members) {
  AdditionalParameters out;
  std::array<bool, kKeys.size()> seen{};
  for (const auto& member : members) {
    std::size_t index = 0;
    while (index < kKeys.size() && kKeys[index] != member.key) ++index;
    // Foreign keys leave before the duplicate check, so a repeated one is no error here.
    if (index == kKeys.size()) continue;
    // Presence is tracked apart from the value: `"store": null` followed by `"store": true` fails,
    // although the null left the slot unset.
    if (seen[index]) return tl::unexpected(owner.duplicate_field(member));
    seen[index] = true;
    const json::Node& v = member.value;
    std::optional<json::Error> error;
    switch (index) {
      case 0:
        error = take(v, out.background);
        break;
      case 1:
        error = take(v, out.text);
        break;
      case 2:
        error = take(v, out.include);
        break;
      case 3:
        error = take(v, out.top_p);
        break;
      case 4:
        error = take(v, out.truncation);
        break;
      case 5:
        error = take(v, out.user);
        break;
      case 6: {
        // Present means an object: null is not "unset" here.
        if (!v.is_object()) return tl::unexpected(v.invalid_type("a map"));
        out.metadata = v.value();
        break;
      }
      case 7:
        error = take(v, out.parallel_tool_calls);
        break;
      case 8:
        error = take(v, out.previous_response_id);
        break;
      case 9:
        error = take(v, out.reasoning);
        break;
      case 10:
        error = take(v, out.service_tier);
        break;
      case 11:
        error = take(v, out.store);
        break;
    }
    if (error) return tl::unexpected(std::move(*error));
  }
  return out;
}

json::Value to_json(const ResponsesToolDefinition& tool) {
  json::Value out = json::Value::object();
  out["type"] = tool.kind;
  if (!tool.name.empty()) out["name"] = tool.name;
  if (!tool.parameters.is_null()) out["parameters"] = tool.parameters;
  // False is left out, so a definition read with `"strict": false` is written without the key.
  if (tool.strict) out["strict"] = true;
  if (!tool.description.empty()) out["description"] = tool.description;
  // Merged last, so a `config` entry named like a member above replaces it. The reader never puts
  // those five names into `config`; a definition built in code can.
  if (tool.config.is_object()) {
    for (auto it = tool.config.begin(); it != tool.config.end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

}  // namespace quorl::providers::openai::responses_api

namespace quorl::json {

namespace ra = providers::openai::responses_api;

Result<ra::TextFormat> Reader<ra::TextFormat>::read(const Node& node) {
  auto tag = internal_tag(node, "type", "TextFormat");
  if (!tag) return tl::unexpected(std::move(tag.error()));
  static const std::vector<std::string_view> kVariants = {"json_schema", "text"};
  if (!tag->is_string()) return tl::unexpected(tag->invalid_type("variant identifier"));
  const auto& name = tag->value().get_ref<const std::string&>();
  // The plain format returns before its other members are looked at, so extras beside the tag are
  // ignored.
  if (name == "text") return ra::TextFormat{ra::TextFormat::Text{}};
  if (name != "json_schema") return tl::unexpected(tag->unknown_variant(kVariants));
  // The schema's members lie beside "type" in the same object, not nested under a key, so the
  // whole node is read again.
  auto schema = json::read<ra::StructuredOutputsInput>(node.buffered());
  if (!schema) return tl::unexpected(std::move(schema.error()));
  return ra::TextFormat{std::move(*schema)};
}

Value Writer<ra::TextFormat>::write(const ra::TextFormat& format) {
  if (const auto* schema = std::get_if<ra::StructuredOutputsInput>(&format.value)) {
    Value out = Value::object();
    out["type"] = "json_schema";
    out["name"] = schema->name;
    out["schema"] = schema->schema;
    out["strict"] = schema->strict;
    return out;
  }
  return Value{{"type", "text"}};
}

Result<ra::AdditionalParameters> Reader<ra::AdditionalParameters>::read(const Node& node) {
  if (!node.is_object()) return tl::unexpected(node.invalid_type("struct AdditionalParameters"));
  return ra::read_additional_parameters_members(node, node.members());
}

Result<ra::ResponsesToolDefinition> Reader<ra::ResponsesToolDefinition>::read(const Node& node) {
  if (!node.is_object()) return tl::unexpected(node.invalid_type("struct ResponsesToolDefinition"));
  ra::ResponsesToolDefinition out;
  bool seen[5] = {};
  // Marks a named key as seen, or returns the duplicate error. Callers store the result in `error`
  // and read the value only when it is empty. Slot 0 must stay with "type", which the check after
  // the loop relies on.
  auto once = [&](const Node::Member& member, int index) -> std::optional<Error> {
    if (seen[index]) return node.duplicate_field(member);
    seen[index] = true;
    return std::nullopt;
  };
  for (const auto& member : node.members()) {
    std::optional<Error> error;
    auto text = [&](std::string& slot) {
      auto v = json::read<std::string>(member.value);
      if (v)
        slot = std::move(*v);
      else
        error = std::move(v.error());
    };
    if (member.key == "type") {
      if (!(error = once(member, 0))) text(out.kind);
    } else if (member.key == "name") {
      if (!(error = once(member, 1))) text(out.name);
    } else if (member.key == "parameters") {
      if (!(error = once(member, 2))) out.parameters = member.value.value();
    } else if (member.key == "strict") {
      if (!(error = once(member, 3))) {
        auto v = json::read<bool>(member.value);
        if (v)
          out.strict = *v;
        else
          error = std::move(v.error());
      }
    } else if (member.key == "description") {
      if (!(error = once(member, 4))) text(out.description);
    } else {
      // Unknown keys skip the duplicate check: the last of several equal ones wins.
      out.config[std::string(member.key)] = member.value.value();
    }
    if (error) return tl::unexpected(std::move(*error));
  }
  // Checked after the loop because members may come in any order. Only presence counts, so an
  // empty "type" string passes.
  if (!seen[0]) return tl::unexpected(node.missing_field("type"));
  return out;
}

}  // namespace quorl::json
