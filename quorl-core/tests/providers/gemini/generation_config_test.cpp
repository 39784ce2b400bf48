/*
 * Pins the exact JSON text that Gemini generation settings produce and the exact messages given
 * when they cannot be read. Writing is checked on configs built by hand. Reading goes the other
 * way: a JSON text is parsed, read_additional_parameters splits it into an optional config and the
 * remaining keys, and the config is written out again for comparison. A read case therefore also
 * depends on the writer, so when both kinds of test fail, start with the writing tests. The last
 * test reads a single enum value directly, without the surrounding object.
 */
#include "providers/gemini/completion/gemini_api_types/generation_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "json/dump.hpp"

namespace quorl::providers::gemini::completion::gemini_api_types {
namespace {

// Goes through a JSON value and then to text, so key order, number format and spacing all count in
// the comparisons. The value must keep insertion order, since the expected texts are not
// alphabetical.
std::string written(const GenerationConfig& config) { return json::dump(json::to_value(config)); }

TEST(GeminiGenerationConfig, WritesOnlyPresentFieldsInTableOrder) {
  GenerationConfig only_temperature;
  only_temperature.temperature = 0.5;
  EXPECT_EQ(written(only_temperature), R"({"temperature":0.5})");
  EXPECT_EQ(written(GenerationConfig{}), "{}");
  // The defaults are set by default_config, not by the member initialisers: a plain
  // GenerationConfig{} just above writes no keys at all. The temperature keeps its decimal point
  // as 1.0.
  EXPECT_EQ(written(GenerationConfig::default_config()),
            R"({"maxOutputTokens":4096,"temperature":1.0})");

  GenerationConfig thinking;
  // A budget of zero is a value, not an absence, so it must still be written. Presence is decided
  // by the optional being set, never by the number being non-zero.
  thinking.thinking_config = ThinkingConfig{0u, std::nullopt, std::nullopt};
  thinking.top_k = -3;
  EXPECT_EQ(written(thinking), R"({"topK":-3,"thinkingConfig":{"thinkingBudget":0}})");
  // Assigning a whole new ThinkingConfig discards the earlier budget of 0, while top_k stays from
  // before. That is why topK appears again below but thinkingBudget does not.
  thinking.thinking_config = ThinkingConfig{std::nullopt, ThinkingLevel::High, true};
  thinking.image_config = ImageConfig{"16:9", std::nullopt};
  EXPECT_EQ(written(thinking),
            R"({"topK":-3,"thinkingConfig":{"thinkingLevel":"high","includeThoughts":true},)"
            R"("imageConfig":{"aspectRatio":"16:9"}})");

  // JSON has no form for NaN or infinity, so both come out as null with their keys kept. They do
  // not survive a round trip, because the reader takes a null field as absent.
  GenerationConfig not_finite;
  not_finite.temperature = std::numeric_limits<double>::quiet_NaN();
  not_finite.top_p = std::numeric_limits<double>::infinity();
  EXPECT_EQ(written(not_finite), R"({"temperature":null,"topP":null})");
}

TEST(GeminiGenerationConfig, WritesSafetyAndToolConfigs) {
  EXPECT_EQ(json::dump(to_value(SafetySetting{HarmCategory::Sexual, HarmBlockThreshold::Off})),
            R"({"category":"HARM_CATEGORY_SEXUAL","threshold":"OFF"})");
  using Mode = FunctionCallingMode::Mode;
  // A missing name list and an empty one must stay distinct: nullopt leaves the key out, while an
  // empty vector writes []. Testing for emptiness instead of presence would merge the third and
  // fourth cases.
  const std::pair<ToolConfig, const char*> cases[] = {
      {ToolConfig{{Mode::Auto, std::nullopt}}, R"({"functionCallingConfig":{"mode":"AUTO"}})"},
      {ToolConfig{{Mode::None, std::nullopt}}, R"({"functionCallingConfig":{"mode":"NONE"}})"},
      {ToolConfig{{Mode::Any, std::nullopt}}, R"({"functionCallingConfig":{"mode":"ANY"}})"},
      {ToolConfig{{Mode::Any, std::vector<std::string>{}}},
       R"({"functionCallingConfig":{"mode":"ANY","allowed_function_names":[]}})"},
      {ToolConfig{{Mode::Any, std::vector<std::string>{"read_file"}}},
       R"({"functionCallingConfig":{"mode":"ANY","allowed_function_names":["read_file"]}})"},
  };
  for (const auto& [config, text] : cases) EXPECT_EQ(json::dump(to_value(config)), text);
}

struct ReadCase {
  // Becomes the suffix of the GoogleTest test name, so it must be unique in the list and use only
  // letters, digits and underscores.
  const char* name;
  const char* params;    // the additional parameters
  const char* expected;  // the generation config written back, then " | " and the rest; or error
};

// Tests are listed by the case's name, not by its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class AdditionalParametersRead : public ::testing::TestWithParam<ReadCase> {};

// Success and failure are both folded into one string, so a case that unexpectedly reads or fails
// shows its actual outcome in the mismatch.
TEST_P(AdditionalParametersRead, GivesConfigAndRestOrTheReadersMessage) {
  auto read = read_additional_parameters(json::Value::parse(GetParam().params));
  std::string got;
  if (read) {
    // The word "none" marks a config that was absent or null, while "{}" marks one that was
    // present but had no known fields set. The two outcomes would look alike without it.
    got = (read->generation_config ? written(*read->generation_config) : std::string("none")) +
          " | " + json::dump(read->rest);
  } else {
    got = read.error().to_string();
  }
  EXPECT_EQ(got, GetParam().expected);
}

// Numbers are strict for integer fields: 2.0 is refused for topK even though it is whole, and
// 2147483648 is one past the largest i32. A double field does accept the integer 1. Objects may
// also be given as arrays, matched by field position: index 1 is responseMimeType and index 6 is
// maxOutputTokens. All 16 positions are required, so 15 and 17 elements fail with different
// messages, and adding or reordering config fields changes these cases. Unknown keys inside the
// config vanish, but those beside it go to the rest.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdditionalParametersRead,
    ::testing::Values(
        ReadCase{"UnknownKeyDropped", R"({"generationConfig": {"topK": 4, "seed": 1}, "seed": 2})",
                 R"({"topK":4} | {"seed":2})"},
        ReadCase{"ConfigAloneGivesEmptyRest", R"({"generationConfig": {}})", "{} | {}"},
        ReadCase{"NullConfigAbsent", R"({"generationConfig": null, "a": [1]})",
                 R"(none | {"a":[1]})"},
        ReadCase{"NullFieldAbsent", R"({"generationConfig": {"temperature": null}})", "{} | {}"},
        ReadCase{"IntegerTemperature", R"({"generationConfig": {"temperature": 1}})",
                 R"({"temperature":1.0} | {})"},
        ReadCase{"FractionalTopK", R"({"generationConfig": {"topK": 2.5}})",
                 "invalid type: floating point `2.5`, expected i32"},
        ReadCase{"WholeFloatTopK", R"({"generationConfig": {"topK": 2.0}})",
                 "invalid type: floating point `2.0`, expected i32"},
        ReadCase{"NegativeMaxTokens", R"({"generationConfig": {"maxOutputTokens": -1}})",
                 "invalid value: integer `-1`, expected u64"},
        ReadCase{"NegativeBudget",
                 R"({"generationConfig": {"thinkingConfig": {"thinkingBudget": -1}}})",
                 "invalid value: integer `-1`, expected u32"},
        ReadCase{"WideCandidateCount", R"({"generationConfig": {"candidateCount": 2147483648}})",
                 "invalid value: integer `2147483648`, expected i32"},
        ReadCase{"TextTemperature", R"({"generationConfig": {"temperature": "1"}})",
                 "invalid type: string \"1\", expected f64"},
        ReadCase{"StopSequencesNotList", R"({"generationConfig": {"stopSequences": "x"}})",
                 "invalid type: string \"x\", expected a sequence"},
        ReadCase{"CapitalThinkingLevel",
                 R"({"generationConfig": {"thinkingConfig": {"thinkingLevel": "Low"}}})",
                 "unknown variant `Low`, expected one of `minimal`, `low`, `medium`, `high`"},
        ReadCase{"NumericThinkingLevel",
                 R"({"generationConfig": {"thinkingConfig": {"thinkingLevel": 1}}})",
                 "invalid type: integer `1`, expected string or map"},
        ReadCase{"ThinkingLevelAsMap",
                 R"({"generationConfig": {"thinkingConfig": {"thinkingLevel": {"low": null}}}})",
                 R"({"thinkingConfig":{"thinkingLevel":"low"}} | {})"},
        ReadCase{"ConfigNotObject", R"({"generationConfig": "x"})",
                 "invalid type: string \"x\", expected struct GenerationConfig"},
        ReadCase{"ThinkingConfigNotObject", R"({"generationConfig": {"thinkingConfig": true}})",
                 "invalid type: boolean `true`, expected struct ThinkingConfig"},
        ReadCase{
            "PositionalConfig",
            R"({"generationConfig": [null, "text/plain", null, null, null, null, 7, null, null, null, null, null, null, null, null, null]})",
            R"({"responseMimeType":"text/plain","maxOutputTokens":7} | {})"},
        ReadCase{
            "PositionalTooShort",
            R"({"generationConfig": [null, null, null, null, null, null, null, null, null, null, null, null, null, null, null]})",
            "invalid length 15, expected struct GenerationConfig with 16 elements"},
        ReadCase{
            "PositionalTooLong",
            R"({"generationConfig": [null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null]})",
            "invalid length 17, expected fewer elements in array"},
        ReadCase{"PositionalImageConfigShort", R"({"generationConfig": {"imageConfig": ["1:1"]}})",
                 "invalid length 1, expected struct ImageConfig with 2 elements"},
        ReadCase{
            "ResponseSchemaRead",
            R"({"generationConfig": {"responseSchema": {"type": "array", "max_items": 2, "maxItems": 5}}})",
            R"({"responseSchema":{"type":"array","max_items":2}} | {})"},
        ReadCase{"ResponseSchemaWithoutType",
                 R"({"generationConfig": {"responseSchema": {"maxItems": 5}}})",
                 "missing field `type`"},
        ReadCase{
            "JsonSchemasKeptUnchanged",
            R"({"generationConfig": {"responseJsonSchema": {"b": 1, "a": 2}, "_responseJsonSchema": [1]}})",
            R"({"_responseJsonSchema":[1],"responseJsonSchema":{"b":1,"a":2}} | {})"},
        ReadCase{"ArrayParams", "[1]",
                 "invalid type: sequence, expected struct AdditionalParameters"},
        ReadCase{"StringParams", "\"x\"",
                 "invalid type: string \"x\", expected struct AdditionalParameters"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GeminiHarmCategory, ReadsOnlyExactNames) {
  auto sexual = json::from_value<HarmCategory>(json::Value("HARM_CATEGORY_SEXUAL"));
  ASSERT_TRUE(sexual);
  EXPECT_EQ(*sexual, HarmCategory::Sexual);
  // Matching is case sensitive. The message lists every accepted name in order, so adding,
  // renaming or moving a category changes the expected text.
  auto lower = json::from_value<HarmCategory>(json::Value("harm_category_violence"));
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().to_string(),
            "unknown variant `harm_category_violence`, expected one of "
            "`HARM_CATEGORY_UNSPECIFIED`, `HARM_CATEGORY_DEROGATORY`, `HARM_CATEGORY_TOXICITY`, "
            "`HARM_CATEGORY_VIOLENCE`, `HARM_CATEGORY_SEXUAL`, `HARM_CATEGORY_MEDICAL`, "
            "`HARM_CATEGORY_DANGEROUS`, `HARM_CATEGORY_HARASSMENT`, `HARM_CATEGORY_HATE_SPEECH`, "
            "`HARM_CATEGORY_SEXUALLY_EXPLICIT`, `HARM_CATEGORY_DANGEROUS_CONTENT`, "
            "`HARM_CATEGORY_CIVIC_INTEGRITY`");
}

}  // namespace
}  // namespace quorl::providers::gemini::completion::gemini_api_types
