/*
 * Checks how response JSON is read into Output items and whole CompletionResponse objects, and the
 * exact error text when reading fails. Both suites run the same way: a row's input goes through
 * json::from_str, a successful read is flattened to a short line by a `describe` overload, and
 * that line or the error text is compared with the row's expected string. Error texts include line
 * and column, so changing an input's length or key order can shift the expected column.
 */
#include "providers/openai/responses_api/response.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "json/dump.hpp"
#include "json/read.hpp"

namespace quorl::providers::openai::responses_api {
namespace {

// One row for either suite. `name` also becomes the last part of the test's name, so it has to be
// unique within its suite and made of letters, digits or underscores.
struct OutputItemCase {
  std::string name;
  std::string input;
  std::string expected;  // a short description of what was read, or the error text
  friend void PrintTo(const OutputItemCase& c, std::ostream* os) { *os << c.name; }
};

// Flattens an item to one line through an overload per variant alternative; std::visit won't
// compile if an alternative has no overload that accepts it.
std::string describe(const Output& output) {
  struct Visitor {
    std::string operator()(const OutputMessage& m) const {
      std::string out = "Message " + m.id + " status=" + json::dump(json::to_value(m.status));
      for (const auto& part : m.content) {
        if (const auto* text = std::get_if<quorl::completion::Text>(&part.value)) {
          out += " text=" + text->text;
        } else {
          // A part that isn't text is taken to be a refusal; std::get throws if it holds anything
          // else.
          out += " refusal=" + std::get<AssistantContent::Refusal>(part.value).refusal;
        }
      }
      return out;
    }
    // The arguments come in as a string of JSON text but are dumped here as the parsed value:
    // `[1,2]` prints as an array, and both empty and blank text print as `{}`.
    std::string operator()(const OutputFunctionCall& c) const {
      return "FunctionCall " + c.id + " " + c.call_id + " " + c.name + " " +
             json::dump(c.arguments) + " " + json::dump(json::to_value(c.status));
    }
    // Shows the number of summaries, not their text. The optional parts are added when set, so a
    // null `status` in the input leaves nothing here.
    std::string operator()(const OutputReasoning& r) const {
      std::string out = "Reasoning " + r.id + " summaries=" + std::to_string(r.summary.size());
      if (r.encrypted_content) out += " encrypted=" + *r.encrypted_content;
      if (r.status) out += " status=" + json::dump(json::to_value(*r.status));
      return out;
    }
    std::string operator()(const Output::Unknown&) const { return "Unknown"; }
  };
  return std::visit(Visitor{}, output.value);
}

class OutputCase : public ::testing::TestWithParam<OutputItemCase> {};

TEST_P(OutputCase, Reads) {
  auto output = json::from_str<Output>(GetParam().input);
  EXPECT_EQ(output ? describe(*output) : output.error().to_string(), GetParam().expected);
}

// Errors inside an item are reported at the item's closing brace, not at the bad value:
// `output_image` ends at column 100 but the error says 113. Broken arguments give two positions,
// first column 2 within the string `{bad`, then column 99 in the item. An item of an unlisted type
// is read as Unknown whatever its other keys hold, so a numeric `id` passes, while an item with no
// `type` is an error. `type` may come last, as in the blank-arguments row.
INSTANTIATE_TEST_SUITE_P(
    Responses, OutputCase,
    ::testing::Values(
        OutputItemCase{"UnknownTypeIgnoresItsKeys",
                       R"({"id":5,"type":"web_search_call","status":[]})", "Unknown"},
        OutputItemCase{"UnknownSpelledUnknown", R"({"type":"unknown"})", "Unknown"},
        OutputItemCase{"NoType", R"({"id":"x","status":"completed"})",
                       "missing field `type` at line 1 column 31"},
        OutputItemCase{
            "EmptyArguments",
            R"({"type":"function_call","id":"fc","arguments":"","call_id":"c","name":"f","status":"in_progress"})",
            R"(FunctionCall fc c f {} "in_progress")"},
        OutputItemCase{
            "BlankArguments",
            R"({"id":"fc","arguments":"   ","call_id":"c","name":"f","status":"completed","type":"function_call"})",
            R"(FunctionCall fc c f {} "completed")"},
        OutputItemCase{
            "ArrayArguments",
            R"({"type":"function_call","id":"fc","arguments":"[1,2]","call_id":"c","name":"f","status":"completed"})",
            R"(FunctionCall fc c f [1,2] "completed")"},
        OutputItemCase{
            "BadArguments",
            R"({"type":"function_call","id":"fc","arguments":"{bad","call_id":"c","name":"f","status":"completed"})",
            "key must be a string at line 1 column 2 at line 1 column 99"},
        OutputItemCase{
            "CallWithMessageStatus",
            R"({"type":"function_call","id":"fc","arguments":"{}","call_id":"c","name":"f","status":"queued"})",
            "unknown variant `queued`, expected one of `in_progress`, `completed`, `incomplete` "
            "at line 1 column 94"},
        OutputItemCase{
            "CallWithoutName",
            R"({"type":"function_call","id":"fc","arguments":"{}","call_id":"c","status":"completed"})",
            "missing field `name` at line 1 column 86"},
        OutputItemCase{
            "QueuedMessage",
            R"({"type":"message","id":"m","role":"assistant","status":"queued","content":[{"type":"output_text","text":"a","annotations":[]},{"type":"refusal","refusal":"no"}]})",
            R"(Message m status="queued" text=a refusal=no)"},
        OutputItemCase{
            "MessagePartOfOtherType",
            R"({"type":"message","id":"m","role":"assistant","status":"completed","content":[{"type":"output_image","url":"u"}]})",
            "unknown variant `output_image`, expected `output_text` or `refusal` at line 1 column "
            "113"},
        OutputItemCase{
            "MessageWithUserRole",
            R"({"type":"message","id":"m","role":"user","status":"completed","content":[]})",
            "unknown variant `user`, expected `assistant` at line 1 column 75"},
        OutputItemCase{"BareReasoning", R"({"type":"reasoning","id":"rs","summary":[]})",
                       "Reasoning rs summaries=0"},
        OutputItemCase{
            "FullReasoning",
            R"({"type":"reasoning","id":"rs","summary":[{"type":"summary_text","text":"a"},{"text":"b","type":"summary_text"}],"encrypted_content":"e","status":null})",
            "Reasoning rs summaries=2 encrypted=e"},
        OutputItemCase{"ReasoningWithoutSummary", R"({"type":"reasoning","id":"rs"})",
                       "missing field `summary` at line 1 column 30"},
        OutputItemCase{"SummaryOfOtherType",
                       R"({"type":"reasoning","id":"rs","summary":[{"type":"text","text":"a"}]})",
                       "unknown variant `text`, expected `summary_text` at line 1 column 69"}),
    [](const auto& info) { return info.param.name; });

// Flattens a whole response. The output and tool lists are shown as counts and instructions as a
// bare word, so a change in their contents won't fail these rows; the optional parts follow in a
// fixed order when set.
std::string describe(const CompletionResponse& r) {
  std::string out = r.id + " " + r.model + " " + json::dump(json::to_value(r.status)) +
                    " output=" + std::to_string(r.output.size()) +
                    " tools=" + std::to_string(r.tools.size());
  if (r.error) out += " error=" + r.error->code + ":" + r.error->message;
  if (r.incomplete_details) out += " incomplete=" + r.incomplete_details->reason;
  if (r.instructions) out += " instructions";
  if (r.max_output_tokens) out += " max=" + std::to_string(*r.max_output_tokens);
  if (r.usage) {
    // The four numbers are input, output, total and cached input tokens. Without
    // `input_tokens_details` the cached count is 0, giving `10/5/15/0`, where a `cached_tokens` of
    // 4 gives `10/5/15/4`.
    const auto t = r.usage->token_usage();
    out += " usage=" + std::to_string(t.input_tokens) + "/" + std::to_string(t.output_tokens) +
           "/" + std::to_string(t.total_tokens) + "/" + std::to_string(t.cached_input_tokens);
  }
  // The settings are shown by writing them into an empty object, so they print in the writer's
  // order and form: input with `store` before `reasoning` gives
  // `{"reasoning":{"effort":"low"},"store":true}`, with the null summary and the empty metadata
  // gone.
  json::Value params = json::Value::object();
  write_additional_parameters(r.additional_parameters, params);
  if (!params.empty()) out += " params=" + json::dump(params);
  return out;
}

// A readable response object with `extra` members appended.
std::string response(const std::string& extra) {
  // The fixed part is 107 characters long and leaves the object open, so `extra` must be empty or
  // start with a comma, which then sits at column 108. In `,"tools":null` the null ends at column
  // 120, the column in that row's error. Changing the length of the fixed part moves the columns
  // of the error rows built with it.
  return R"({"id":"resp_1","object":"response","created_at":1700000000,"status":"completed","model":"gpt-5","output":[])" +
         extra + "}";
}

// A fixture of its own, though the row type is the same, because rows are tied to a fixture;
// sharing OutputCase would run these inputs through the item test too.
class ResponseCase : public ::testing::TestWithParam<OutputItemCase> {};

TEST_P(ResponseCase, Reads) {
  auto read = json::from_str<CompletionResponse>(GetParam().input);
  EXPECT_EQ(read ? describe(*read) : read.error().to_string(), GetParam().expected);
}

// Null counts as absent for the optional fields in the second row, but is an error for `tools` and
// `metadata`. At this level a bad value is reported where it ends, such as column 36 for
// `chat.completion`, and a repeated key at the end of its name. An absent required field is
// reported at the closing brace, and one is named even if two are absent: `id`, though `model` is
// not there either.
INSTANTIATE_TEST_SUITE_P(
    Responses, ResponseCase,
    ::testing::Values(
        OutputItemCase{"Minimal", response(""), R"(resp_1 gpt-5 "completed" output=0 tools=0)"},
        OutputItemCase{
            "NullsReadAsAbsent",
            response(
                R"(,"error":null,"incomplete_details":null,"instructions":null,"max_output_tokens":null,"usage":null)"),
            R"(resp_1 gpt-5 "completed" output=0 tools=0)"},
        OutputItemCase{"NullTools", response(R"(,"tools":null)"),
                       "invalid type: null, expected a sequence at line 1 column 120"},
        OutputItemCase{
            "ToolsAndUsage",
            response(
                R"(,"tools":[{"type":"function","name":"f"}],"usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":4},"output_tokens":5,"output_tokens_details":{"reasoning_tokens":2},"total_tokens":15})"),
            R"(resp_1 gpt-5 "completed" output=0 tools=1 usage=10/5/15/4)"},
        OutputItemCase{
            "UsageWithoutInputDetails",
            response(
                R"(,"usage":{"input_tokens":10,"output_tokens":5,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":15})"),
            R"(resp_1 gpt-5 "completed" output=0 tools=0 usage=10/5/15/0)"},
        OutputItemCase{
            "UsageWithoutOutputDetails",
            response(R"(,"usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15})"),
            "missing field `output_tokens_details` at line 1 column 171"},
        OutputItemCase{"NegativeCount", response(R"(,"max_output_tokens":-1)"),
                       "invalid value: integer `-1`, expected u64 at line 1 column 130"},
        OutputItemCase{"LacksIdAndModel",
                       R"({"object":"response","created_at":1,"status":"completed","output":[]})",
                       "missing field `id` at line 1 column 69"},
        OutputItemCase{
            "OtherObject",
            R"({"id":"r","object":"chat.completion","created_at":1,"status":"completed","model":"m","output":[]})",
            "unknown variant `chat.completion`, expected `response` at line 1 column 36"},
        OutputItemCase{
            "QueuedAndCancelled",
            R"({"id":"r","object":"response","created_at":1,"status":"queued","model":"m","output":[],"status":"cancelled"})",
            "duplicate field `status` at line 1 column 95"},
        OutputItemCase{
            "Cancelled",
            R"({"id":"r","object":"response","created_at":1,"status":"cancelled","model":"m","output":[{"type":"reasoning","id":"rs","summary":[]}]})",
            R"(r m "cancelled" output=1 tools=0)"},
        OutputItemCase{"FailedWithError",
                       response(R"(,"error":{"code":"server_error","message":"boom"})"),
                       R"(resp_1 gpt-5 "completed" output=0 tools=0 error=server_error:boom)"},
        OutputItemCase{
            "OtherKeysDroppedSettingsKept",
            response(
                R"(,"temperature":1.0,"tool_choice":"auto","store":true,"reasoning":{"effort":"low","summary":null},"metadata":{})"),
            R"(resp_1 gpt-5 "completed" output=0 tools=0 params={"reasoning":{"effort":"low"},"store":true})"},
        OutputItemCase{
            "BadEchoedEffort", response(R"(,"reasoning":{"effort":"max"})"),
            "unknown variant `max`, expected one of `none`, `minimal`, `low`, `medium`, `high`, "
            "`xhigh` at line 1 column 135"},
        OutputItemCase{
            "BadServiceTier", response(R"(,"service_tier":"priority")"),
            "unknown variant `priority`, expected one of `auto`, `default`, `flex` at line 1 "
            "column 133"},
        OutputItemCase{"NullMetadata", response(R"(,"metadata":null)"),
                       "invalid type: null, expected a map at line 1 column 123"},
        OutputItemCase{"TwoIds", R"({"id":"a","id":"b"})",
                       "duplicate field `id` at line 1 column 14"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorl::providers::openai::responses_api
