#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/dump.hpp"
#include "json/parse.hpp"
#include "providers/openai/completion/streaming/decoder.hpp"

namespace quorl::providers::openai::completion::streaming {
namespace {

// The arguments a call ends with when every piece re-reads the whole text gathered so far:
// an object once the text reads as one, the text otherwise, and after an object the object's
// own text continues.
json::Value rereading_each_piece(const std::vector<std::string>& pieces) {
  json::Value arguments;
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    std::string combined;
    if (arguments.is_string()) {
      combined = arguments.get<std::string>();
    } else if (!arguments.is_null()) {
      combined = json::dump(arguments);
    }
    combined += piece;
    const auto first = combined.find_first_not_of(" \t\n\r\f\v");
    const auto last = combined.find_last_not_of(" \t\n\r\f\v");
    tl::expected<json::Value, json::Error> parsed = tl::unexpected(json::Error("not an object"));
    if (first != std::string::npos && combined[first] == '{' && combined[last] == '}') {
      parsed = json::parse(combined);
    }
    if (parsed) {
      arguments = std::move(*parsed);
    } else {
      arguments = std::move(combined);
    }
  }
  return arguments;
}

std::string chunk(const std::string& piece) {
  json::Value fragment = {{"index", 0}, {"id", "c1"}, {"function", {{"arguments", piece}}}};
  fragment["function"]["name"] = "f";
  return json::dump(json::Value{{"choices", {{{"delta", {{"tool_calls", {fragment}}}}}}}});
}

// The arguments the call is handed on with, or none when the answer was cut inside them.
std::optional<json::Value> assembled(const std::vector<std::string>& pieces) {
  ChunkDecoder decoder;
  std::vector<RawChoice> out;
  for (const auto& piece : pieces) EXPECT_FALSE(decoder.on_data(chunk(piece), out));
  // The answer finishes: its call is handed on only then.
  EXPECT_FALSE(decoder.on_data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", out));
  const auto error = decoder.on_end(out);
  std::vector<json::Value> calls;
  std::string deltas;
  for (const auto& item : out) {
    if (const auto* call = std::get_if<RawChoice::ToolCall>(&item.value)) {
      calls.push_back(call->call.arguments);
    } else if (const auto* delta = std::get_if<RawChoice::ToolCallDelta>(&item.value)) {
      if (const auto* c = std::get_if<quorl::streaming::ToolCallDeltaPart::ArgumentsChunk>(
              &delta->content.value)) {
        deltas += c->chunk;
      }
    }
  }
  std::string text;
  for (const auto& piece : pieces) text += piece;
  EXPECT_EQ(deltas, text);  // every piece still goes out as received
  if (error) {
    EXPECT_EQ(error->to_string(),
              "ProviderError: the arguments of tool call f did not arrive whole");
    EXPECT_TRUE(calls.empty());
    return std::nullopt;
  }
  EXPECT_EQ(calls.size(), 1u);
  return calls.empty() ? json::Value() : calls.front();
}

// What re-reading gives, unless its text is not one whole JSON value: such a call never reaches
// a tool, and the answer is asked again.
std::optional<json::Value> expected_call(const std::vector<std::string>& pieces) {
  json::Value arguments = rereading_each_piece(pieces);
  if (arguments.is_string() && !nlohmann::ordered_json::accept(arguments.get<std::string>())) {
    return std::nullopt;
  }
  return arguments;
}

std::string shown(const std::optional<json::Value>& arguments) {
  return arguments ? json::dump(*arguments) : "(asked again)";
}

struct Case {
  const char* name;
  std::string text;
};

// Tests are listed by the case's name, not by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ArgumentAssembly : public ::testing::TestWithParam<Case> {};

// Every cut of the text into pieces of one size, for every size, ends as re-reading would.
TEST_P(ArgumentAssembly, EndsAsRereadingEveryPieceWould) {
  const std::string& text = GetParam().text;
  for (std::size_t size = 1; size <= text.size(); ++size) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
    SCOPED_TRACE("pieces of " + std::to_string(size));
    EXPECT_EQ(shown(assembled(pieces)), shown(expected_call(pieces)));
  }
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

INSTANTIATE_TEST_SUITE_P(
    Texts, ArgumentAssembly,
    ::testing::Values(Case{"Object", R"({"path": "a.txt", "n": [1, {"k": null}]})"},
                      Case{"BracesInStrings", R"({"s": "}{\"}", "t": "\\"})"},
                      Case{"WhitespaceAfter", "{\"a\": 1} \n\t "},
                      Case{"TextAfterAnObject", R"({"a":  1} x)"},
                      Case{"FormFeedAfter", "{\"a\":1}\f"}, Case{"TwoObjects", R"({"a":1}{"b":2})"},
                      Case{"NotAnObject", R"(["a", 1])"}, Case{"Unclosed", R"({"a": "b)"},
                      Case{"LeadingWhitespace", "  \r\n{\"a\":true}"},
                      Case{"DuplicateKeys", R"({"a":1, "a": 2} )"},
                      Case{"TooDeep", "{\"a\":" + nested(200) + "} "}, Case{"Empty", "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArgumentAssembly, ObjectAndTextResultsAreTheExpectedOnes) {
  EXPECT_EQ(assembled({"{\"a\"", ":1", "}"}), json::Value({{"a", 1}}));
  EXPECT_EQ(assembled({"{\"a\": ", "\"}\"", "}", "  "}), json::Value({{"a", "}"}}));
  // Whole JSON that is no object is handed on as it came; the tool refuses it.
  EXPECT_EQ(assembled({"[1, ", "2]"}), json::Value("[1, 2]"));
  // Cut inside the arguments, or spoiled after them: never handed on.
  EXPECT_EQ(assembled({"{\"a\": 1}", " x"}), std::nullopt);
  EXPECT_EQ(assembled({"{\"a\": ", "1"}), std::nullopt);
  // An empty object first, then the arguments whole: the empty object was their start.
  EXPECT_EQ(assembled({"{}", "{\"cmd\": ", "\"ls\"}"}), json::Value({{"cmd", "ls"}}));
  EXPECT_EQ(assembled({"{}", " \n{\"cmd\": \"ls\"}"}), json::Value({{"cmd", "ls"}}));
  EXPECT_EQ(assembled({"{}", "  "}), json::Value::object());
  // A whole object first is not an opening: what follows spoils it.
  EXPECT_EQ(assembled({"{\"a\":1}", "{\"b\":2}"}), std::nullopt);
}

}  // namespace
}  // namespace quorl::providers::openai::completion::streaming
