/*
 * Checks how JSON Schema text becomes the reduced Schema record used for Gemini tools, and how
 * that record is written and read back. A table of inputs goes through schema_try_from and
 * to_value, with either the written schema or the error text as the expected result. The function
 * tool tests run whole tool lists through tool_try_from, which puts the tool's name around a
 * schema error. The last test reads the record directly with json::from_value, which knows other
 * key names and rules than the conversion.
 */
#include "providers/gemini/completion/gemini_api_types/schema.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "json/dump.hpp"
#include "providers/gemini/completion/function_tool.hpp"

namespace quorl::providers::gemini::completion::gemini_api_types {
namespace {

// One row of the table. Success and failure share the output field, so a row does not say which it
// expects; the text alone tells.
struct Conversion {
  // Also becomes the last part of the generated test's name, so it must be unique in the table and
  // hold only characters GoogleTest accepts there.
  const char* name;
  // Has to be well-formed JSON, since it is parsed before the conversion under test begins. Inputs
  // such as [1] are valid JSON that the conversion itself refuses.
  const char* input;
  const char* output;  // the written schema, or the error text
};

// Tests are listed by the case's name, not by its bytes.
void PrintTo(const Conversion& c, std::ostream* os) { *os << c.name; }

class SchemaConversion : public ::testing::TestWithParam<Conversion> {};

TEST_P(SchemaConversion, GivesTheExactSchemaOrError) {
  // Counts are read as 64-bit integers and cut to their low 32 bits: 4294967298 is 2^32 + 2 and
  // gives 2, while -1 stays -1. The value 9223372036854775808 is 2^63, one past the signed range,
  // and is dropped, as is the float 3.0.
  auto schema = schema_try_from(json::Value::parse(GetParam().input));
  // The dump keeps the record's own key order and leaves out unset fields, but type is written
  // even when empty, as the {} row shows.
  const std::string got = schema ? json::dump(to_value(*schema)) : schema.error().to_string();
  EXPECT_EQ(got, GetParam().output) << GetParam().input;
}

// References are resolved only where a $defs or definitions table exists; without one, $ref is
// ignored like other unknown keys. The table's entries are checked even if unused, so a bad
// reference there fails the whole schema, while an error inside a single property drops just that
// property. In IndirectCycle, following A leads to B, then A, then B again, and the error names B.
// When type is missing or unusable, it comes from the properties or from an anyOf or oneOf member;
// in a type list the first entry wins, even "null".
INSTANTIATE_TEST_SUITE_P(
    Examples, SchemaConversion,
    ::testing::Values(
        Conversion{"Empty", "{}", R"({"type":""})"},
        Conversion{"ArrayGetsStringItems", R"({"type": "array"})",
                   R"({"type":"array","items":{"type":"string"}})"},
        Conversion{"ListShapedItemsFallBack",
                   R"({"type": "array", "items": [{"type": "integer"}]})",
                   R"({"type":"array","items":{"type":"string"}})"},
        Conversion{"ItemsConverted", R"({"type": "array", "items": {"type": "integer"}})",
                   R"({"type":"array","items":{"type":"integer"}})"},
        Conversion{"TypeListFirstWins", R"({"type": ["string", "null"]})", R"({"type":"string"})"},
        Conversion{"TypeListNullFirst", R"({"type": ["null", "string"]})", R"({"type":"null"})"},
        Conversion{
            "AnyOfObjectMember",
            R"({"anyOf": [{"type": "null"}, {"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]}], "description": "D"})",
            R"({"type":"object","description":"D","properties":{"a":{"type":"integer"}},"required":["a"]})"},
        Conversion{"UntypedMemberIsNoPropertySource", R"({"oneOf": [{"properties": {"a": {}}}]})",
                   R"({"type":"object"})"},
        Conversion{"EnumMemberGivesString", R"({"anyOf": [{"enum": ["x", "y"]}]})",
                   R"({"type":"string"})"},
        Conversion{"OnlyFirstCompositionKeyIsPropertySource",
                   R"({"anyOf": 5, "oneOf": [{"type": "object", "properties": {"a": {}}}]})",
                   R"({"type":"object"})"},
        Conversion{"BadTypeWithProperties", R"({"type": 5, "properties": {}})",
                   R"({"type":"object","properties":{}})"},
        Conversion{"UnconvertiblePropertyDropped",
                   R"({"type": "object", "properties": {"a": true, "b": {"type": "string"}}})",
                   R"({"type":"object","properties":{"b":{"type":"string"}}})"},
        Conversion{"EnumKeepsTexts", R"({"enum": ["a", 1, null, "b"]})",
                   R"({"type":"","enum":["a","b"]})"},
        Conversion{"EnumWithoutTexts", R"({"enum": [1]})", R"({"type":"","enum":[]})"},
        Conversion{"ItemCounts", R"({"maxItems": 3, "minItems": 1})",
                   R"({"type":"","max_items":3,"min_items":1})"},
        Conversion{"FloatCountDropped", R"({"maxItems": 3.0})", R"({"type":""})"},
        Conversion{"WideCountKeepsLowBits", R"({"maxItems": 4294967298, "minItems": -1})",
                   R"({"type":"","max_items":2,"min_items":-1})"},
        Conversion{"HugeCountDropped", R"({"maxItems": 9223372036854775808})", R"({"type":""})"},
        Conversion{"Nullable", R"({"nullable": true})", R"({"type":"","nullable":true})"},
        Conversion{"NullableText", R"({"nullable": "true"})", R"({"type":""})"},
        Conversion{
            "OtherKeysDropped",
            R"({"type": "string", "title": "T", "default": "d", "pattern": "x", "format": "date"})",
            R"({"type":"string","format":"date"})"},
        Conversion{
            "DefsReference",
            R"({"type": "object", "$defs": {"S": {"type": "string"}}, "properties": {"x": {"$ref": "#/$defs/S", "description": "lost"}}})",
            R"({"type":"object","properties":{"x":{"type":"string"}}})"},
        Conversion{
            "DefinitionsReference",
            R"({"type": "object", "definitions": {"S": {"type": "string"}}, "properties": {"x": {"$ref": "#/definitions/S"}}})",
            R"({"type":"object","properties":{"x":{"type":"string"}}})"},
        Conversion{
            "DefsWinOverDefinitions",
            R"({"$defs": {"S": {"type": "integer"}}, "definitions": {"S": {"type": "string"}}, "properties": {"x": {"$ref": "#/$defs/S"}}})",
            R"({"type":"object","properties":{"x":{"type":"integer"}}})"},
        Conversion{
            "NestedDefinitionsResolve",
            R"({"$defs": {"A": {"type": "array", "items": {"$ref": "#/$defs/B"}}, "B": {"type": "number"}}, "properties": {"a": {"$ref": "#/$defs/A"}}})",
            R"({"type":"object","properties":{"a":{"type":"array","items":{"type":"number"}}}})"},
        Conversion{"RefWithoutTableKept", R"({"$ref": "#/$defs/S"})", R"({"type":""})"},
        Conversion{"ReferenceNotFound",
                   R"({"$defs": {}, "properties": {"x": {"$ref": "#/$defs/T"}}})",
                   "ResponseError: Reference not found: #/$defs/T"},
        Conversion{"UnsupportedFormat",
                   R"({"$defs": {}, "properties": {"x": {"$ref": "#/properties/y"}}})",
                   "ResponseError: Unsupported reference format: #/properties/y"},
        Conversion{"OtherDocument", R"({"$defs": {}, "items": {"$ref": "other.json#/a"}})",
                   "ResponseError: Only fragment references (#/...) are supported: other.json#/a"},
        Conversion{"DefsNotObject", R"({"$defs": 3})", "ResponseError: $defs must be an object"},
        Conversion{"DefinitionsNotObject", R"({"definitions": []})",
                   "ResponseError: $defs must be an object"},
        Conversion{"BadRefInUnusedDefinition", R"({"$defs": {"A": {"$ref": "#/$defs/Z"}}})",
                   "ResponseError: Reference not found: #/$defs/Z"},
        Conversion{
            "NestedBadRefDroppedSilently",
            R"({"type": "object", "properties": {"p": {"$defs": {}, "$ref": "#/$defs/none"}, "q": {"type": "boolean"}}})",
            R"({"type":"object","properties":{"q":{"type":"boolean"}}})"},
        Conversion{
            "SelfReferenceCycle",
            R"({"$defs": {"Node": {"type": "object", "properties": {"next": {"$ref": "#/$defs/Node"}}}}, "properties": {"head": {"$ref": "#/$defs/Node"}}})",
            "ResponseError: Recursive reference is not supported: #/$defs/Node"},
        Conversion{
            "IndirectCycle",
            R"({"$defs": {"A": {"items": {"$ref": "#/$defs/B"}}, "B": {"anyOf": [{"$ref": "#/$defs/A"}]}}, "properties": {}})",
            "ResponseError: Recursive reference is not supported: #/$defs/B"},
        Conversion{"NotAnObject", "[1]", "ResponseError: Expected a JSON object for Schema"}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes the parameters as JSON text, so "null" gives a JSON null and not an absent schema.
quorl::completion::ToolDefinition tool(const char* name, const char* description,
                                       const char* parameters) {
  return {name, description, json::Value::parse(parameters)};
}

// Tool a shows that an object schema with empty properties loses its parameters key whatever order
// its keys come in. Tool b differs only by an empty required list, and that is enough to keep its
// parameters.
TEST(GeminiFunctionTool, DeclaresEveryToolInOrder) {
  auto converted = tool_try_from({
      tool("a", "", R"({"properties": {}, "type": "object"})"),
      tool("b", "Bee", R"({"type": "object", "properties": {}, "required": []})"),
      tool("c", "Sea", R"({"type": "object", "properties": {"p": {"type": "string"}}})"),
  });
  // The result is dereferenced below, so the test has to stop here on failure.
  ASSERT_TRUE(converted) << converted.error().to_string();
  EXPECT_EQ(
      json::dump(to_value(*converted)),
      R"({"functionDeclarations":[{"name":"a","description":""},)"
      R"({"name":"b","description":"Bee","parameters":{"type":"object","properties":{},"required":[]}},)"
      R"({"name":"c","description":"Sea","parameters":{"type":"object","properties":{"p":{"type":"string"}}}}],)"
      R"("codeExecution":null})");
}

// The third tool would fail too, with a different message about $defs. Seeing the second tool's
// error shows that the first failure in list order is reported, and that the good tool before it
// does not yield a partial result.
TEST(GeminiFunctionTool, FirstUnconvertibleToolFailsTheWhole) {
  for (const char* parameters : {"null", "\"text\"", "[1]"}) {
    auto converted = tool_try_from({tool("ok", "", "{}"), tool("bad\"name", "", parameters),
                                    tool("never", "", R"({"$defs": 1})")});
    ASSERT_FALSE(converted) << parameters;
    // The quote inside the tool name appears unescaped, while the inner error's message is wrapped
    // in quotes of its own.
    EXPECT_EQ(converted.error().to_string(),
              "ProviderError: Tool 'bad\"name' could not be converted to a schema: "
              "ResponseError(\"Expected a JSON object for Schema\")");
  }
  // Definition A refers to itself and nothing else in the schema uses it, yet the tool fails:
  // errors from resolving references reach the caller in the same wrapping as a schema of the
  // wrong kind.
  auto cycle = tool_try_from({tool("loop", "", R"({"$defs": {"A": {"$ref": "#/$defs/A"}}})")});
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().to_string(),
            "ProviderError: Tool 'loop' could not be converted to a schema: "
            "ResponseError(\"Recursive reference is not supported: #/$defs/A\")");
}

TEST(GeminiSchemaReader, ReadsTheRecordsOwnKeys) {
  // Reading uses the names the record is written with: max_items gives 2 and maxItems with its 9
  // is ignored. A null format counts as absent, properties keep z before a, and the type "x"
  // passes because type names are not checked here.
  auto read = json::from_value<Schema>(json::Value::parse(
      R"({"type": "object", "max_items": 2, "maxItems": 9, "format": null,
          "properties": {"z": {"type": "string"}, "a": {"type": "integer", "items": {"type": "x"}}}})"));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(json::dump(to_value(*read)),
            R"({"type":"object","max_items":2,"properties":{"z":{"type":"string"},)"
            R"("a":{"type":"integer","items":{"type":"x"}}}})");
  // Unlike the conversion, which turns a missing type into an empty one, reading the record
  // requires the key.
  auto untyped = json::from_value<Schema>(json::Value::parse(R"({"maxItems": 2})"));
  ASSERT_FALSE(untyped);
  EXPECT_EQ(untyped.error().to_string(), "missing field `type`");
  // A value that is no object is refused with a message naming both what was found and the record
  // expected.
  auto wrong = json::from_value<Schema>(json::Value(3));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "invalid type: integer `3`, expected struct Schema");
}

}  // namespace
}  // namespace quorl::providers::gemini::completion::gemini_api_types
