/*
 * Checks the JSON form of Gemini message parts both ways: text is read into Part and Content
 * records, and records are written back as exact bytes. Two parameterised suites carry the bulk:
 * one writes again the part it has read, the other feeds in a Content that must be refused and
 * compares the error text. The single tests look at what the text cannot show, such as which key
 * became the kind, and at records built in C++ instead of read.
 */
#include "providers/gemini/completion/gemini_api_types/content.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace quorl::providers::gemini::completion::gemini_api_types {
namespace {

// A failed write is recorded as a test failure but does not stop the test, so the caller still
// compares whatever the writer holds. Taking the text uses up the writer, hence the move.
std::string written(const Part& part) {
  json::TextWriter w;
  auto ok = write(w, part);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().to_string());
  return std::move(w).take();
}

std::string written(const Content& content) {
  json::TextWriter w;
  auto ok = write(w, content);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().to_string());
  return std::move(w).take();
}

// The inputs have blanks after their colons and the outputs have none, so a case cannot pass by
// echoing its input.
struct RoundTrip {
  const char* name;
  const char* input;
  const char* output;
};

// Tests are listed by the case's name, not by its bytes.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class PartRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Compares texts and not parsed values, so that key order, a repeated key and a written null all
// count.
TEST_P(PartRoundTrip, ReadsAndWritesBack) {
  auto part = json::from_str<Part>(GetParam().input);
  ASSERT_TRUE(part) << part.error().to_string();
  EXPECT_EQ(written(*part), GetParam().output);
}

// Written order is thought, thoughtSignature, the kind, then the extra keys. The first kind key in
// the input decides the kind; a later one, even the same key again, lands among the extras. Extras
// hold a key once: u 1, v 2, u 3 becomes u 3, v 2. Absent args and mimeType are written as null,
// whereas an absent id or response is left out. The closing lambda puts the case name into the
// test name, so names must be unique and free of blanks and dashes.
INSTANTIATE_TEST_SUITE_P(
    Parts, PartRoundTrip,
    ::testing::Values(
        RoundTrip{"Text", R"({"text": "hi"})", R"({"text":"hi"})"},
        RoundTrip{"ThoughtKeysGoFirst",
                  R"({"text": "t", "thoughtSignature": "s", "thought": true})",
                  R"({"thought":true,"thoughtSignature":"s","text":"t"})"},
        RoundTrip{"FalseThoughtKept", R"({"thought": false, "text": "x"})",
                  R"({"thought":false,"text":"x"})"},
        RoundTrip{"NullThoughtDropped", R"({"thought": null, "text": "x"})", R"({"text":"x"})"},
        RoundTrip{"FunctionCallWithExtraText",
                  R"({"functionCall": {"name": "f", "args": {}}, "text": "a"})",
                  R"({"functionCall":{"name":"f","args":{}},"text":"a"})"},
        RoundTrip{"TextWithExtraFunctionCall",
                  R"({"text": "a", "functionCall": {"name": "f", "args": {}}})",
                  R"({"text":"a","functionCall":{"name":"f","args":{}}})"},
        RoundTrip{"UnknownKeyBeforeFileData",
                  R"({"x-extra": {"k": [1]}, "fileData": {"fileUri": "gs://b/f"}})",
                  R"({"fileData":{"mimeType":null,"fileUri":"gs://b/f"},"x-extra":{"k":[1]}})"},
        RoundTrip{"TextTwice", R"({"text": "one", "text": "two"})",
                  R"({"text":"one","text":"two"})"},
        RoundTrip{"UnknownKeyTwiceKeepsFirstPlaceLastValue",
                  R"({"u": 1, "text": "t", "v": 2, "u": 3})", R"({"text":"t","u":3,"v":2})"},
        RoundTrip{"FunctionCallNullArgs", R"({"functionCall": {"name": "f", "args": null}})",
                  R"({"functionCall":{"name":"f","args":null}})"},
        // The service leaves the arguments of a call without any out, and may give the call an
        // id that its response carries back.
        RoundTrip{"FunctionCallWithoutArgs", R"({"functionCall": {"name": "f"}})",
                  R"({"functionCall":{"name":"f","args":null}})"},
        RoundTrip{"FunctionCallAndResponseIds",
                  R"({"functionCall": {"id": "c-1", "name": "f", "args": {}}})",
                  R"({"functionCall":{"name":"f","args":{},"id":"c-1"}})"},
        RoundTrip{"FunctionResponseId",
                  R"({"functionResponse": {"name": "f", "response": {}, "id": "c-1"}})",
                  R"({"functionResponse":{"name":"f","response":{},"id":"c-1"}})"},
        RoundTrip{"FunctionResponseNameOnly", R"({"functionResponse": {"name": "f"}})",
                  R"({"functionResponse":{"name":"f"}})"},
        RoundTrip{"FunctionResponseEmptyParts",
                  R"({"functionResponse": {"name": "f", "parts": [{}]}})",
                  R"({"functionResponse":{"name":"f","parts":[{}]}})"},
        RoundTrip{"ExecutableCode", R"({"executableCode": {"language": "PYTHON", "code": "1"}})",
                  R"({"executableCode":{"language":"PYTHON","code":"1"}})"},
        RoundTrip{"CodeExecutionResult", R"({"codeExecutionResult": {"outcome": "OUTCOME_OK"}})",
                  R"({"codeExecutionResult":{"outcome":"OUTCOME_OK"}})"},
        RoundTrip{"InlineData", R"({"inlineData": {"data": "QQ==", "mimeType": "image/png"}})",
                  R"({"inlineData":{"mimeType":"image/png","data":"QQ=="}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GeminiPart, ReadKeepsKindAndExtraKeysApart) {
  auto part =
      json::from_str<Part>(R"({"functionCall": {"name": "f", "args": {"a": 1}}, "text": "a"})");
  ASSERT_TRUE(part);
  const auto* call = std::get_if<FunctionCall>(&part->part.value);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->name, "f");
  EXPECT_EQ(call->args, json::Value::parse(R"({"a":1})"));
  EXPECT_EQ(part->additional_params, json::Value::parse(R"({"text":"a"})"));

  auto plain = json::from_str<Part>(R"({"text": "hi"})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->thought);
  EXPECT_FALSE(plain->thought_signature);
  // A part without extras reads as an empty object, not as an absent value. Records built by hand
  // may leave the field unset, and neither form adds a key when written.
  EXPECT_EQ(plain->additional_params, json::Value::object());
}

struct Refusal {
  const char* name;
  const char* input;
  const char* error;
};

// Tests are listed by the case's name, not by its bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class ContentRefusal : public ::testing::TestWithParam<Refusal> {};

// One bad part fails the whole Content; no shortened list comes back. The position is part of the
// compared text, so a change in where the reader notices a fault shows up too.
TEST_P(ContentRefusal, FailsTheWholeContent) {
  auto content = json::from_str<Content>(GetParam().input);
  ASSERT_FALSE(content) << GetParam().input;
  EXPECT_EQ(content.error().to_string(), GetParam().error);
}

// Columns count from 1 and point at the last character read when the fault is noticed. For a
// repeated key that is its closing quote (37 for the second thought), for a wrong value its last
// character (23 for the null text), and for something absent the brace that closes the object (12
// for the empty part, 42 for the blob without data).
INSTANTIATE_TEST_SUITE_P(
    Contents, ContentRefusal,
    ::testing::Values(
        Refusal{"ThoughtTwice", R"({"parts":[{"thought": true, "thought": false, "text": "a"}]})",
                "duplicate field `thought` at line 1 column 37"},
        Refusal{"SignatureOnly", R"({"parts":[{"thoughtSignature": "s"}]})",
                "no variant of enum PartKind found in flattened data at line 1 column 35"},
        Refusal{"EmptyPart", R"({"parts":[{}]})",
                "no variant of enum PartKind found in flattened data at line 1 column 12"},
        Refusal{"NullText", R"({"parts":[{"text": null}]})",
                "invalid type: null, expected a string at line 1 column 23"},
        Refusal{"PartNotObject", R"({"parts":["hi"]})",
                "invalid type: string \"hi\", expected struct Part at line 1 column 14"},
        Refusal{"SystemRole", R"({"role": "system"})",
                "unknown variant `system`, expected `user` or `model` at line 1 column 17"},
        Refusal{"CapitalRole", R"({"role": "User"})",
                "unknown variant `User`, expected `user` or `model` at line 1 column 15"},
        Refusal{"NullParts", R"({"parts": null})",
                "invalid type: null, expected a sequence at line 1 column 14"},
        Refusal{"LowerCaseLanguage",
                R"({"parts":[{"executableCode": {"language": "python", "code": ""}}]})",
                "unknown variant `python`, expected `LANGUAGE_UNSPECIFIED` or `PYTHON` at line 1 "
                "column 50"},
        Refusal{"BlobWithoutData", R"({"parts":[{"inlineData": {"mimeType": "a"}}]})",
                "missing field `data` at line 1 column 42"},
        Refusal{"FileDataWithoutUri", R"({"parts":[{"fileData": {}}]})",
                "missing field `fileUri` at line 1 column 25"},
        Refusal{"DuplicateBlobKey",
                R"({"parts":[{"inlineData": {"data": "a", "data": "b", "mimeType": "m"}}]})",
                "duplicate field `data` at line 1 column 45"}),
    [](const auto& info) { return std::string(info.param.name); });

// Absent parts read as an empty list, although null parts are refused above. An absent role and a
// null one read alike, as no role.
TEST(GeminiContent, EmptyObjectIsWrittenWithNullRole) {
  auto content = json::from_str<Content>("{}");
  ASSERT_TRUE(content);
  EXPECT_TRUE(content->parts.empty());
  EXPECT_FALSE(content->role);
  EXPECT_EQ(written(*content), R"({"parts":[],"role":null})");

  auto nulled = json::from_str<Content>(R"({"role": null, "parts": [{"text": "a"}]})");
  ASSERT_TRUE(nulled);
  EXPECT_FALSE(nulled->role);
  auto model = json::from_str<Content>(R"({"role": "model"})");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->role, Role::Model);
}

TEST(GeminiContent, WritesBuiltRecordsAndRefusesNonObjectExtras) {
  // Braces fill the fields by position: thought, signature, kind, extras. The first part has no
  // extras value and the second a default one; neither adds a key. The response's parts list is
  // present but empty and is written as [], while its absent response and id are left out.
  Content content{{Part{std::nullopt, std::nullopt,
                        PartKind{FunctionResponse{
                            "f", std::nullopt, std::vector<FunctionResponsePart>{}, std::nullopt}},
                        std::nullopt},
                   Part{true, "sig", PartKind{PartKind::Text{"t"}}, json::Value()}},
                  Role::User};
  EXPECT_EQ(written(content),
            R"({"parts":[{"functionResponse":{"name":"f","parts":[]}},)"
            R"({"thought":true,"thoughtSignature":"sig","text":"t"}],"role":"user"})");

  // Extras written as they stand, a repeated own key included.
  Part repeated{std::nullopt, std::nullopt, PartKind{PartKind::Text{"a"}},
                json::Value::parse(R"({"text":"b","k":1})")};
  // Read again, the first text would be the kind and the second an extra, as in the TextTwice
  // case.
  EXPECT_EQ(written(repeated), R"({"text":"a","text":"b","k":1})");

  // Pairs each value with the words the error uses for it. An empty array is refused too, although
  // it has nothing to add.
  const std::pair<json::Value, const char*> refused[] = {
      {json::Value("s"), "a string"},       {json::Value(true), "a boolean"},
      {json::Value(3), "an integer"},       {json::Value(1.5), "a float"},
      {json::Value::array(), "a sequence"},
  };
  for (const auto& [extra, kind] : refused) {
    Part part{std::nullopt, std::nullopt, PartKind{PartKind::Text{"a"}}, extra};
    json::TextWriter w;
    auto result = write(w, Content{{part}, std::nullopt});
    ASSERT_FALSE(result) << kind;
    EXPECT_EQ(result.error().to_string(),
              std::string("can only flatten structs and maps (got ") + kind + ")");
  }
}

TEST(GeminiContent, IndentedFormDiffersOnlyInWhiteSpace) {
  auto content = json::from_str<Content>(
      R"({"role":"model","parts":[{"functionCall":{"name":"f","args":{"a":[1,{}]}},"x":[]}]})");
  ASSERT_TRUE(content);
  json::TextWriter w(json::TextWriter::Style::Indented);
  ASSERT_TRUE(write(w, *content));
  const std::string indented = std::move(w).take();
  // Empty containers stay on one line as {} and [], and the others open a level of two blanks.
  // Parts come before role in both styles, whatever the input's order.
  EXPECT_EQ(indented,
            "{\n  \"parts\": [\n    {\n      \"functionCall\": {\n        \"name\": \"f\",\n"
            "        \"args\": {\n          \"a\": [\n            1,\n            {}\n"
            "          ]\n        }\n      },\n      \"x\": []\n    }\n  ],\n"
            "  \"role\": \"model\"\n}");
  // This holds only if Value keeps keys in the order parsed: name stands before args here, and
  // sorting would swap them.
  EXPECT_EQ(json::Value::parse(indented).dump(), written(*content));
}

}  // namespace
}  // namespace quorl::providers::gemini::completion::gemini_api_types
