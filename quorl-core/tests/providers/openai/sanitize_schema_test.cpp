/*
 * Runs JSON schemas through sanitize_schema, which edits the parsed value in place, and compares
 * the dumped text with the expected text. Because text is compared, the order of members counts as
 * much as their values. The cases show that the walk enters properties, $defs, allOf, anyOf and an
 * items object, but leaves alone definitions, an existing additionalProperties, an items array and
 * an array at the root.
 */
#include "providers/openai/sanitize_schema.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorl::providers::openai {
namespace {

TEST(SanitizeSchema, ClosesObjectSchemasWhereverTheyNest) {
  struct Case {
    const char* name;
    const char* input;
    // Written exactly as dump prints it: no spaces, members in their resulting order.
    const char* expected;
  };
  // Where a member lands follows from the order of the edits. In the oneOf case
  // additionalProperties is first added at the end, then oneOf is taken out and that last member
  // moves into its slot, and only then is anyOf appended, after description. A new required list
  // follows the order of properties, so b before a gives ["b","a"], not a sorted list.
  const Case cases[] = {
      {"text", R"("s")", R"("s")"},
      {"array given directly", R"([{"type":"object"}])", R"([{"type":"object"}])"},
      {"null", "null", "null"},
      {"empty object", "{}", "{}"},
      {"ref stands alone",
       R"({"description":"d","$ref":"#/a","properties":{"x":{"type":"object"}}})",
       R"({"$ref":"#/a"})"},
      {"object without properties", R"({"type":"object"})",
       R"({"type":"object","additionalProperties":false})"},
      {"properties without type", R"({"properties":{"b":{},"a":{}}})",
       R"({"properties":{"b":{},"a":{}},"additionalProperties":false,"required":["b","a"]})"},
      {"additionalProperties kept and not visited",
       R"({"type":"object","additionalProperties":{"type":"object"}})",
       R"({"type":"object","additionalProperties":{"type":"object"}})"},
      {"required replaced in place",
       R"({"required":["a"],"type":"object","properties":{"a":{},"b":{}}})",
       R"({"required":["a","b"],"type":"object","properties":{"a":{},"b":{}},"additionalProperties":false})"},
      {"properties null", R"({"type":"object","properties":null})",
       R"({"type":"object","properties":null,"additionalProperties":false})"},
      {"type array does not count", R"({"type":["object","null"]})",
       R"({"type":["object","null"]})"},
      {"oneOf becomes anyOf, last member takes its slot",
       R"({"type":"object","oneOf":[{"type":"object","properties":{"a":{}}},{"type":"string"}],"description":"d"})",
       R"({"type":"object","additionalProperties":false,"description":"d","anyOf":[{"type":"object","properties":{"a":{}},"additionalProperties":false,"required":["a"]},{"type":"string"}]})"},
      {"oneOf appended to anyOf", R"({"anyOf":[{"type":"null"}],"oneOf":[{"type":"object"}]})",
       R"({"anyOf":[{"type":"null"},{"type":"object","additionalProperties":false}]})"},
      {"oneOf object lost beside anyOf array", R"({"oneOf":{"type":"object"},"anyOf":[]})",
       R"({"anyOf":[]})"},
      {"oneOf replaces a non-array anyOf in place", R"({"anyOf":1,"oneOf":[],"x":2})",
       R"({"anyOf":[],"x":2})"},
      {"items array not walked", R"({"items":[{"type":"object"}]})",
       R"({"items":[{"type":"object"}]})"},
      {"nested places",
       R"({"$defs":{"d":{"type":"object"}},"definitions":{"e":{"type":"object"}},"items":{"type":"object"},"allOf":[{"type":"object"}],"properties":{"p":{"type":"object"}}})",
       R"({"$defs":{"d":{"type":"object","additionalProperties":false}},"definitions":{"e":{"type":"object"}},"items":{"type":"object","additionalProperties":false},"allOf":[{"type":"object","additionalProperties":false}],"properties":{"p":{"type":"object","additionalProperties":false}},"additionalProperties":false,"required":["p"]})"},
  };
  for (const auto& c : cases) {
    auto schema = json::Value::parse(c.input);
    sanitize_schema(schema);
    // A mismatch does not end the loop, so one run reports each failing case by its name.
    EXPECT_EQ(schema.dump(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quorl::providers::openai
