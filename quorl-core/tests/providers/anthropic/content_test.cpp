// Messages content blocks and the records around them: their exact written form, and strict
// reading with the JSON module's messages.
#include "providers/anthropic/completion/content.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/dump.hpp"
#include "providers/anthropic/completion/message.hpp"

namespace quorl::providers::anthropic::completion {
namespace {

using Json = nlohmann::ordered_json;

// Converts and dumps one block, giving read_back a text that can be compared character by
// character.
std::string written(const Content& block) { return json::dump(to_json(block)); }

// The comparison is on dumped text, not on JSON values, so a key that moves, an optional that
// turns into null or an added space fails a row. ordered_json matters here: it keeps insertion
// order, where the library's default type would sort the keys and hide such a change.
TEST(AnthropicContent, WrittenFormsKeepTheirKeyOrder) {
  // An explicit lifetime adds a ttl key, here 1h, whereas the default CacheControl{} used in the
  // table writes only its type.
  const CacheControl hour{CacheTtl::OneHour};
  // Holds the value already converted, because the rows start from unrelated types (blocks,
  // messages, system content, tool definitions, tool choices) and each row picks its own to_json
  // overload.
  struct Case {
    const char* name;
    Json value;
    const char* expected;
  };
  // An absent optional is left out, as with cache_control, ttl and signature, but a tool without a
  // description writes null. Present values are written even when they look empty: an empty
  // signature gives "signature":"" and is_error false stays in the text. The media type follows
  // the source kind, so the same document block writes application/pdf for base64 data, text/plain
  // for text and no media type for an address.
  const Case cases[] = {
      {"text", to_json(Content{Content::Text{"hi", std::nullopt}}),
       R"({"type":"text","text":"hi"})"},
      {"text with mark", to_json(Content{Content::Text{"hi", CacheControl{}}}),
       R"({"type":"text","text":"hi","cache_control":{"type":"ephemeral"}})"},
      {"image",
       to_json(Content{Content::Image{{ImageSource::Base64{"AAA", ImageFormat::WEBP}}, hour}}),
       R"({"type":"image","source":{"type":"base64","data":"AAA","media_type":"image/webp"},)"
       R"("cache_control":{"type":"ephemeral","ttl":"1h"}})"},
      {"tool_use", to_json(Content{Content::ToolUse{"t1", "f", Json::object()}}),
       R"({"type":"tool_use","id":"t1","name":"f","input":{}})"},
      {"tool_result",
       to_json(Content{Content::ToolResult{
           "t1",
           *OneOrMany<ToolResultContent>::many(
               {ToolResultContent::from_str("out"),
                {ToolResultContent::Image{{ImageSource::Base64{"PNG", ImageFormat::PNG}}}}}),
           false, CacheControl{CacheTtl::FiveMinutes}}}),
       R"({"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"out"},)"
       R"({"type":"image","source":{"type":"base64","data":"PNG","media_type":"image/png"}}],)"
       R"("is_error":false,"cache_control":{"type":"ephemeral","ttl":"5m"}})"},
      {"document, pdf",
       to_json(Content{
           Content::Document{{DocumentSource::Base64{"JVBE", DocumentFormat::PDF}}, std::nullopt}}),
       R"({"type":"document","source":{"type":"base64","data":"JVBE","media_type":"application/pdf"}})"},
      {"document, text",
       to_json(Content{Content::Document{{DocumentSource::Text{"plain", PlainTextMediaType::Plain}},
                                         std::nullopt}}),
       R"({"type":"document","source":{"type":"text","data":"plain","media_type":"text/plain"}})"},
      {"document, url",
       to_json(Content{Content::Document{{DocumentSource::Url{"https://x/d.pdf"}}, std::nullopt}}),
       R"({"type":"document","source":{"type":"url","url":"https://x/d.pdf"}})"},
      {"thinking without signature", to_json(Content{Content::Thinking{"t", std::nullopt}}),
       R"({"type":"thinking","thinking":"t"})"},
      {"thinking, empty signature", to_json(Content{Content::Thinking{"t", std::string()}}),
       R"({"type":"thinking","thinking":"t","signature":""})"},
      {"redacted", to_json(Content{Content::RedactedThinking{"x"}}),
       R"({"type":"redacted_thinking","data":"x"})"},
      {"assistant message",
       to_json(
           Message{Role::Assistant, OneOrMany<Content>::one({Content::Text{"a", std::nullopt}})}),
       R"({"role":"assistant","content":[{"type":"text","text":"a"}]})"},
      {"system block", to_json(SystemContent{"s", std::nullopt}), R"({"type":"text","text":"s"})"},
      {"system block with mark", to_json(SystemContent{"s", hour}),
       R"({"type":"text","text":"s","cache_control":{"type":"ephemeral","ttl":"1h"}})"},
      {"tool without description", to_json(ToolDefinition{"f", std::nullopt, Json::object()}),
       R"({"name":"f","description":null,"input_schema":{}})"},
      {"named tool choice", to_json(ToolChoice{ToolChoice::Tool{"f"}}),
       R"({"type":"tool","name":"f"})"},
      {"automatic tool choice", to_json(ToolChoice{ToolChoice::Auto{}}), R"({"type":"auto"})"},
      {"any tool choice", to_json(ToolChoice{ToolChoice::Any{}}), R"({"type":"any"})"},
      {"no tool choice", to_json(ToolChoice{ToolChoice::None{}}), R"({"type":"none"})"},
      {"image item by address",
       to_json(ToolResultContent{ToolResultContent::Image{{ImageSource::Url{"https://x/i.png"}}}}),
       R"({"type":"image","source":{"type":"url","url":"https://x/i.png"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(c.value), c.expected) << c.name;
}

// The text is kept exactly as it will be parsed, since the error messages contain a line and
// column that shift with each added character.
struct ReadCase {
  const char* name;
  const char* text;
  const char* expected;  // the block written again, or "error <message>"
};

// Folds both outcomes into one string so that a single table can hold successes and failures. The
// two cannot be confused, because a written block starts with a brace and a failure with the word
// error.
std::string read_back(const char* text) {
  auto block = json::from_str<Content>(text);
  if (!block) return "error " + block.error().to_string();
  // Writing the block again shows what the reader kept. For example
  // {"text":"hi","citations":[],"type":"text"} comes back as {"type":"text","text":"hi"}: the
  // unknown key is gone and the order is the writer's.
  return written(*block);
}

// Strictness concerns types, variants, required fields and repeated keys; unknown keys are
// tolerated. Null counts as absent for an optional such as signature or ttl, but it is a real
// value for the input of a tool_use, which must be present yet may be null.
TEST(AnthropicContent, ReadingIsStrict) {
  // Columns count from 1 and name the last character read when the fault was noticed. In
  // {"text":"hi"} the missing type is known only at the closing brace, column 13, while a second
  // "type" key is refused at its closing quote, column 21, before its value is read. Tool result
  // content accepts a string or a single object and turns either into a list of one, but an empty
  // list is refused. The media types allowed depend on the source type, so text/plain is unknown
  // under base64 and application/pdf is unknown under text.
  const ReadCase cases[] = {
      {"type last, extra keys dropped", R"({"text":"hi","citations":[],"type":"text"})",
       R"({"type":"text","text":"hi"})"},
      {"null optionals are absent", R"({"type":"thinking","thinking":"t","signature":null})",
       R"({"type":"thinking","thinking":"t"})"},
      {"null input kept", R"({"type":"tool_use","id":"a","name":"f","input":null})",
       R"({"type":"tool_use","id":"a","name":"f","input":null})"},
      {"tool result content as a string",
       R"({"type":"tool_result","tool_use_id":"a","content":""})",
       R"({"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":""}]})"},
      {"tool result content as one object",
       R"({"type":"tool_result","tool_use_id":"a","content":{"type":"image","source":{"type":"url","url":"u"}},"cache_control":{"type":"ephemeral","ttl":null}})",
       R"({"type":"tool_result","tool_use_id":"a","content":[{"type":"image","source":{"type":"url","url":"u"}}],"cache_control":{"type":"ephemeral"}})"},
      {"image webp",
       R"({"type":"image","source":{"type":"base64","data":"A","media_type":"image/webp"}})",
       R"({"type":"image","source":{"type":"base64","data":"A","media_type":"image/webp"}})"},
      {"missing type", R"({"text":"hi"})", "error missing field `type` at line 1 column 13"},
      {"duplicate type", R"({"type":"text","type":"text","text":"x"})",
       "error duplicate field `type` at line 1 column 21"},
      {"type in other case", R"({"type":"Text","text":"x"})",
       "error unknown variant `Text`, expected one of `text`, `image`, `tool_use`, `tool_result`, "
       "`document`, `thinking`, `redacted_thinking` at line 1 column 14"},
      {"not an object", R"("text")",
       "error invalid type: string \"text\", expected internally tagged enum Content at line 1 "
       "column 6"},
      {"duplicate field", R"({"type":"text","text":"a","text":"b"})",
       "error duplicate field `text` at line 1 column 32"},
      {"missing input", R"({"type":"tool_use","id":"a","name":"f"})",
       "error missing field `input` at line 1 column 39"},
      {"empty tool result list", R"({"type":"tool_result","tool_use_id":"a","content":[]})",
       "error invalid length 0, expected a sequence of at least one element at line 1 column 52"},
      {"tool result item without text",
       R"({"type":"tool_result","tool_use_id":"a","content":[{"type":"text"}]})",
       "error missing field `text` at line 1 column 66"},
      {"tool result item not an object",
       R"({"type":"tool_result","tool_use_id":"a","content":[1]})",
       "error invalid type: integer `1`, expected internally tagged enum ToolResultContent at line "
       "1 column 52"},
      {"image subtype outside the four",
       R"({"type":"image","source":{"type":"base64","data":"A","media_type":"image/svg+xml"}})",
       "error unknown variant `image/svg+xml`, expected one of `image/jpeg`, `image/png`, "
       "`image/gif`, `image/webp` at line 1 column 81"},
      {"text document that is not plain text",
       R"({"type":"document","source":{"type":"text","data":"A","media_type":"application/pdf"}})",
       "error unknown variant `application/pdf`, expected `text/plain` at line 1 column 84"},
      {"pdf document that is text",
       R"({"type":"document","source":{"type":"base64","data":"A","media_type":"text/plain"}})",
       "error unknown variant `text/plain`, expected `application/pdf` at line 1 column 81"},
      {"cache mark of another ttl",
       R"({"type":"text","text":"a","cache_control":{"type":"ephemeral","ttl":"1H"}})",
       "error unknown variant `1H`, expected `5m` or `1h` at line 1 column 72"},
      {"cache mark of another type",
       R"({"type":"text","text":"a","cache_control":{"type":"persistent"}})",
       "error unknown variant `persistent`, expected `ephemeral` at line 1 column 62"},
      {"cache mark not an object", R"({"type":"text","text":"a","cache_control":true})",
       "error invalid type: boolean `true`, expected internally tagged enum CacheControl at line 1 "
       "column 46"},
  };
  // These are non-fatal checks, so one wrong row does not hide the rows after it, and the name
  // tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(read_back(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace quorl::providers::anthropic::completion
