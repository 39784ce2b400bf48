/*
 * Checks how JSON text is read into the Responses additional parameters and tool definitions, and
 * how those are written back as JSON. The two parameterized suites share one row type: the input
 * is read, a refused read yields its error text, a good one is serialized again, and a single
 * string comparison covers either outcome. Because compact text is compared, key order, dropped
 * keys and written defaults count as much as the values do. The closing test looks at the fields
 * of a tool definition directly, where it can see defaults that writing leaves out.
 */
#include "providers/openai/responses_api/additional_parameters.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/dump.hpp"
#include "json/read.hpp"

namespace quorl::providers::openai::responses_api {
namespace {

// One row for either suite: what goes in as text and the one string that must come out.
struct Case {
  // Becomes the suffix of the test's name, so within a suite it must be unique and hold just
  // letters, digits or underscores, as GoogleTest requires.
  std::string name;
  std::string input;
  std::string expected;  // the entries written back, as a compact object; or the error text
  // GoogleTest finds this through the argument's type and prints the short name in its messages
  // instead of the bytes of the row.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// Reads the text as additional parameters and writes them back into an empty object.
std::string round_trip(const std::string& text) {
  auto params = json::from_str<AdditionalParameters>(text);
  // The error text is the result here, so a row that expects JSON but is refused shows the
  // reader's message in the failed comparison.
  if (!params) return params.error().to_string();
  // Starts as an explicit object, since the writer only adds keys: parameters with nothing to
  // write, as in the Default row, must come out as {} and not as null.
  json::Value out = json::Value::object();
  write_additional_parameters(*params, out);
  return json::dump(out);
}

// Holds no state; a fixture type of its own ties this list of rows to the test below and keeps it
// apart from the tool definition rows.
class AdditionalParametersCase : public ::testing::TestWithParam<Case> {};

TEST_P(AdditionalParametersCase, ReadsAndWritesBack) {
  EXPECT_EQ(round_trip(GetParam().input), GetParam().expected);
}

// The rows fix three kinds of rule. Unset fields are left out, yet a reasoning object that was
// given is kept and its effort written even when null, while an absent summary is not. Output
// follows the writer's key order, not the input's, as EveryField shows by giving its keys in
// reverse. Refusals name the place where reading stopped: in DuplicateTopP column 20 is the
// closing quote of the second key, so the repeat is refused before its value is read, and in
// TextWithoutFormat column 10 is the brace that closes the inner object.
INSTANTIATE_TEST_SUITE_P(
    Responses, AdditionalParametersCase,
    ::testing::Values(
        Case{"Default", "{}", "{}"},
        Case{"EffortOnly", R"({"reasoning":{"effort":"high"}})",
             R"({"reasoning":{"effort":"high"}})"},
        Case{"SummaryOnly", R"({"reasoning":{"summary":"auto"}})",
             R"({"reasoning":{"effort":null,"summary":"auto"}})"},
        Case{"EmptyReasoning", R"({"reasoning":{}})", R"({"reasoning":{"effort":null}})"},
        Case{"NullReasoningFieldsAndOtherKeys",
             R"({"reasoning":{"effort":null,"summary":null,"x":1}})",
             R"({"reasoning":{"effort":null}})"},
        Case{"EmptyInclude", R"({"include":[]})", R"({"include":[]})"},
        Case{"IncludeKeepsDuplicates",
             R"({"include":["reasoning.encrypted_content","reasoning.encrypted_content"]})",
             R"({"include":["reasoning.encrypted_content","reasoning.encrypted_content"]})"},
        Case{"EmptyMetadataNotWritten", R"({"metadata":{}})", "{}"},
        Case{"MetadataInOrder", R"({"metadata":{"z":1,"a":{"b":null}}})",
             R"({"metadata":{"z":1,"a":{"b":null}}})"},
        Case{"NullMetadataRefused", R"({"metadata":null})",
             "invalid type: null, expected a map at line 1 column 16"},
        Case{"EmptyUserKept", R"({"user":""})", R"({"user":""})"},
        Case{"NullUserUnset", R"({"user":null})", "{}"},
        Case{"IntegerTopP", R"({"top_p":1})", R"({"top_p":1.0})"},
        Case{"BodyKeysSkipped",
             R"({"temperature":0.5,"model":"x","max_output_tokens":3,"instructions":"i"})", "{}"},
        Case{"UpperCaseEffort", R"({"reasoning":{"effort":"HIGH"}})",
             "unknown variant `HIGH`, expected one of `none`, `minimal`, `low`, `medium`, "
             "`high`, `xhigh` at line 1 column 29"},
        Case{"TruncationOff", R"({"truncation":"off"})",
             "unknown variant `off`, expected `auto` or `disabled` at line 1 column 19"},
        Case{"ServiceTierWrongType", R"({"service_tier":1})",
             "invalid type: integer `1`, expected string or map at line 1 column 17"},
        Case{"StoreAsString", R"({"store":"false"})",
             "invalid type: string \"false\", expected a boolean at line 1 column 16"},
        Case{"TextWithoutFormat", R"({"text":{}})", "missing field `format` at line 1 column 10"},
        Case{"TextFormatNull", R"({"text":{"format":null}})",
             "invalid type: null, expected internally tagged enum TextFormat at line 1 column 22"},
        Case{"TextFormatWithoutType", R"({"text":{"format":{"name":"a"}}})",
             "missing field `type` at line 1 column 30"},
        Case{"TextFormatUnknownType", R"({"text":{"format":{"type":"json_object"}}})",
             "unknown variant `json_object`, expected `json_schema` or `text` at line 1 column 40"},
        Case{
            "SchemaWithoutStrict",
            R"({"text":{"format":{"type":"json_schema","name":"answer","schema":{}}}})",
            R"({"text":{"format":{"type":"json_schema","name":"answer","schema":{},"strict":false}}})"},
        Case{
            "SchemaTypeLastAndNullSchema",
            R"({"text":{"format":{"strict":true,"schema":null,"name":"n","type":"json_schema"}}})",
            R"({"text":{"format":{"type":"json_schema","name":"n","schema":null,"strict":true}}})"},
        Case{"SchemaWithoutName", R"({"text":{"format":{"type":"json_schema","schema":{}}}})",
             "missing field `name` at line 1 column 52"},
        Case{"TextFormatIgnoresOtherKeys",
             R"({"text":{"format":{"type":"text","name":"x","schema":1}}})",
             R"({"text":{"format":{"type":"text"}}})"},
        Case{"DuplicateTopP", R"({"top_p":0.5,"top_p":0.7})",
             "duplicate field `top_p` at line 1 column 20"},
        Case{"NotAnObject", "true",
             "invalid type: boolean `true`, expected struct AdditionalParameters at line 1 column "
             "4"},
        Case{
            "EveryField",
            R"({"store":false,"service_tier":"flex","reasoning":{"summary":"detailed","effort":"xhigh"},)"
            R"("previous_response_id":"resp_0","parallel_tool_calls":true,"metadata":{"k":"v"},)"
            R"("user":"u","truncation":"disabled","top_p":0.25,"include":["file_search_call.results"],)"
            R"("text":{"format":{"type":"text"}},"background":true})",
            R"({"background":true,"text":{"format":{"type":"text"}},"include":["file_search_call.results"],)"
            R"("top_p":0.25,"truncation":"disabled","user":"u","metadata":{"k":"v"},)"
            R"("parallel_tool_calls":true,"previous_response_id":"resp_0",)"
            R"("reasoning":{"effort":"xhigh","summary":"detailed"},"service_tier":"flex","store":false})"}),
    [](const auto& info) { return info.param.name; });

// A separate suite over the same row type, because its input is a list of tools and is read by
// other code than the parameters are.
class ToolDefinitionCase : public ::testing::TestWithParam<Case> {};

TEST_P(ToolDefinitionCase, ReadsAndWritesBack) {
  // Reads the whole list in one go, so one bad tool refuses all of it and the error's column
  // counts from the start of the list.
  auto tools = json::from_str<std::vector<ResponsesToolDefinition>>(GetParam().input);
  std::string got;
  if (!tools) {
    got = tools.error().to_string();
  } else {
    json::Value out = json::Value::array();
    // Appends in input order, starting from an explicit array so that the output is a list even
    // for a single tool.
    for (const auto& tool : *tools) out.push_back(to_json(tool));
    got = json::dump(out);
  }
  EXPECT_EQ(got, GetParam().expected);
}

// Named keys come first in a fixed order: type, name, parameters, strict, description. Other keys
// follow in the order they were read, so size, type, name, extra, strict comes back as type, name,
// size, extra. A false strict and null parameters are dropped on writing, but null is refused on
// reading for strict and for type. In WithoutType the error stands at column 13, the brace closing
// the tool, since only there is it known that type is missing.
INSTANTIATE_TEST_SUITE_P(
    Responses, ToolDefinitionCase,
    ::testing::Values(
        Case{"OnlyType", R"([{"type":"web_search"}])", R"([{"type":"web_search"}])"},
        Case{"OwnKeysKeptInOrderAfterNamedOnes",
             R"([{"size":"low","type":"web_search","name":"w","extra":[1],"strict":false}])",
             R"([{"type":"web_search","name":"w","size":"low","extra":[1]}])"},
        Case{
            "Function",
            R"([{"type":"function","description":"d","parameters":{"type":"object"},"strict":true,"name":"f"}])",
            R"([{"type":"function","name":"f","parameters":{"type":"object"},"strict":true,"description":"d"}])"},
        Case{"NullParametersNotWritten", R"([{"type":"function","parameters":null}])",
             R"([{"type":"function"}])"},
        Case{"WithoutType", R"([{"name":"f"}])", "missing field `type` at line 1 column 13"},
        Case{"NullType", R"([{"type":null}])",
             "invalid type: null, expected a string at line 1 column 13"},
        Case{"NullStrict", R"([{"type":"t","strict":null}])",
             "invalid type: null, expected a boolean at line 1 column 26"},
        Case{"DuplicateName", R"([{"type":"t","name":"a","name":"b"}])",
             "duplicate field `name` at line 1 column 30"},
        Case{"ObjectInsteadOfList", R"({"type":"function"})",
             "invalid type: map, expected a sequence at line 1 column 0"}),
    [](const auto& info) { return info.param.name; });

// Looks past the writer, which leaves out an empty name, null parameters and a false strict, so
// that the defaults themselves are checked.
TEST(ResponsesToolDefinition, OnlyTypeReadsWithDefaults) {
  auto tool = json::from_str<ResponsesToolDefinition>(R"({"type":"file_search","k":2})");
  // Stops the test on a refused read, as the lines below dereference the result.
  ASSERT_TRUE(tool) << tool.error().to_string();
  EXPECT_EQ(tool->kind, "file_search");
  EXPECT_EQ(tool->name, "");
  EXPECT_TRUE(tool->parameters.is_null());
  EXPECT_FALSE(tool->strict);
  EXPECT_EQ(tool->description, "");
  // Keys without a field of their own gather here; type must not be among them, or it would be
  // held twice.
  EXPECT_EQ(json::dump(tool->config), R"({"k":2})");
}

}  // namespace
}  // namespace quorl::providers::openai::responses_api
