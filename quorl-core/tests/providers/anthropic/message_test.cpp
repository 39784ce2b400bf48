// Converting neutral messages into Messages messages: what each item becomes and the fixed
// texts of what the service cannot carry.
#include "providers/anthropic/completion/message.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/dump.hpp"

namespace quorl::providers::anthropic::completion {
namespace {

using Json = nlohmann::ordered_json;
using neutral::AssistantContent;
using neutral::DocumentMediaType;
using neutral::DocumentSourceKind;
using neutral::ImageMediaType;
using neutral::UserContent;

// The converted message as JSON text, or "error <text>".
std::string converted(neutral::Message message) {
  // Conversion consumes the message. The parameter is taken by value, so the caller's copy
  // survives.
  auto out = Message::try_from(std::move(message));
  // A refusal gives no partial message: one item that cannot be converted replaces the whole
  // output with its error text.
  if (!out) return "error " + out.error().to_string();
  return json::dump(to_json(*out));
}

// The dereference relies on many() having succeeded; the callers here pass at least one item.
neutral::Message user(std::vector<UserContent> items) {
  return {neutral::Message::User{*neutral::OneOrMany<UserContent>::many(std::move(items))}};
}

// The message id has no counterpart in the written form, so id-dropped must not show up in any
// expected text.
neutral::Message assistant(std::vector<AssistantContent> items) {
  return {neutral::Message::Assistant{
      std::string("id-dropped"), *neutral::OneOrMany<AssistantContent>::many(std::move(items))}};
}

// Detail and the extra parameters are always filled in, so the rows also show that neither reaches
// the output. Json{{"x", 1}} is the object {"x":1}, because a list of pairs that start with a
// string is read as an object.
UserContent image(DocumentSourceKind data, std::optional<ImageMediaType> type) {
  return {neutral::Image{std::move(data), type, neutral::ImageDetail::High, Json{{"x", 1}}}};
}

UserContent document(DocumentSourceKind data, std::optional<DocumentMediaType> type) {
  return {neutral::Document{std::move(data), type, std::nullopt}};
}

// Carries two ids to tell them apart: toolu_9 is the one written as tool_use_id, and call_9 must
// not appear.
UserContent tool_result(std::vector<neutral::ToolResultContent> items) {
  return {
      neutral::ToolResult{"toolu_9", std::string("call_9"),
                          *neutral::OneOrMany<neutral::ToolResultContent>::many(std::move(items))}};
}

// Builds the image as a tool result item, which follows narrower rules than image() does: an
// address is accepted directly in a user message but refused here, and a missing media type gives
// a differently worded error.
neutral::ToolResultContent result_image(DocumentSourceKind data,
                                        std::optional<ImageMediaType> type) {
  return {neutral::Image{std::move(data), type, std::nullopt, std::nullopt}};
}

// An empty list can be built here and is refused only by the conversion. The id "r" is not
// written.
AssistantContent reasoning(std::vector<neutral::ReasoningContent> content) {
  return {neutral::Reasoning{std::string("r"), std::move(content)}};
}

// Only the id toolu_1, the name and the arguments reach the output; the second id, the signature
// and the extra parameters are left out. The arguments may be any JSON value, so a string or null
// is passed on as it is and not wrapped in an object.
AssistantContent call(Json arguments) {
  return {neutral::ToolCall{"toolu_1",
                            std::string("c"),
                            {"f", std::move(arguments)},
                            std::string("sig"),
                            Json{{"p", 1}}}};
}

// The expected text is a std::string because most successful rows join a shared opening to their
// own content.
struct Case {
  const char* name;
  neutral::Message message;
  std::string expected;
};

// Pins down both the blocks produced and the exact refusal texts, so rewording an error message in
// the conversion also means changing its row here.
TEST(AnthropicConversion, MessagesAndTheirRefusals) {
  using RC = neutral::ReasoningContent;
  // Leaves the object and its content array open; each row that uses it ends with the closing ]}.
  const std::string kUser = R"({"role":"user","content":[)";
  const std::string kAssistant = R"({"role":"assistant","content":[)";
  // For assistant messages the output is grouped by kind and keeps the order within each kind:
  // text, call, reasoning, text becomes the reasoning blocks, both texts, then the call. For user
  // messages the order is kept and the first unsupported item decides the error, so audio ahead of
  // video reports audio. The media type of an image matters only for base64 data: a HEIC address
  // passes, while base64 SVG is refused. Document data is relabelled, not recoded: a PDF given as
  // a string is written as base64, and base64 plain text stays encoded.
  const Case cases[] = {
      {"system becomes a user turn", neutral::Message::system("rules"),
       kUser + R"({"type":"text","text":"rules"}]})"},
      {"text and an image by address",
       user({UserContent::text("see"),
             image(DocumentSourceKind::url("https://x/a.heic"), ImageMediaType::HEIC)}),
       kUser +
           R"({"type":"text","text":"see"},{"type":"image","source":{"type":"url","url":"https://x/a.heic"}}]})"},
      {"base64 webp", user({image(DocumentSourceKind::base64("QQ=="), ImageMediaType::WEBP)}),
       kUser +
           R"({"type":"image","source":{"type":"base64","data":"QQ==","media_type":"image/webp"}}]})"},
      {"base64 svg", user({image(DocumentSourceKind::base64("QQ=="), ImageMediaType::SVG)}),
       "error Message conversion error: Unsupported image media type: SVG"},
      {"base64 without media type", user({image(DocumentSourceKind::base64("QQ=="), std::nullopt)}),
       "error Message conversion error: Image media type is required for Claude API"},
      {"image without body", user({image(DocumentSourceKind::unknown(), ImageMediaType::PNG)}),
       "error Message conversion error: Image content has no body"},
      {"raw image bytes", user({image(DocumentSourceKind::raw({1, 2}), ImageMediaType::PNG)}),
       "error Message conversion error: Unsupported document type: Raw([1, 2])"},
      {"image as a string", user({image(DocumentSourceKind::string("a\"b"), ImageMediaType::PNG)}),
       "error Message conversion error: Unsupported document type: String(\"a\\\"b\")"},
      {"tool result with text and png",
       user({tool_result({{neutral::Text{"out"}},
                          result_image(DocumentSourceKind::base64("UE5H"), ImageMediaType::PNG)})}),
       kUser +
           R"({"type":"tool_result","tool_use_id":"toolu_9","content":[{"type":"text","text":"out"},)"
           R"({"type":"image","source":{"type":"base64","data":"UE5H","media_type":"image/png"}}]}]})"},
      {"tool result image by address",
       user({tool_result({result_image(DocumentSourceKind::url("u"), ImageMediaType::PNG)})}),
       "error Message conversion error: Only base64 strings can be used with the Anthropic API"},
      {"tool result image without media type",
       user({tool_result({result_image(DocumentSourceKind::base64("A"), std::nullopt)})}),
       "error Message conversion error: Image media type is required"},
      {"tool result heif",
       user({tool_result({result_image(DocumentSourceKind::base64("A"), ImageMediaType::HEIF)})}),
       "error Message conversion error: Unsupported image media type: HEIF"},
      {"pdf as a plain string",
       user({document(DocumentSourceKind::string("JVBE"), DocumentMediaType::PDF)}),
       kUser +
           R"({"type":"document","source":{"type":"base64","data":"JVBE","media_type":"application/pdf"}}]})"},
      {"pdf by address", user({document(DocumentSourceKind::url("u"), DocumentMediaType::PDF)}),
       "error Message conversion error: Only base64 encoded data is supported for PDF documents"},
      {"plain text as base64 stays encoded",
       user({document(DocumentSourceKind::base64("aGk="), DocumentMediaType::TXT)}),
       kUser +
           R"({"type":"document","source":{"type":"text","data":"aGk=","media_type":"text/plain"}}]})"},
      {"plain text as bytes",
       user({document(DocumentSourceKind::raw({104}), DocumentMediaType::TXT)}),
       "error Message conversion error: Only string or base64 data is supported for plain text "
       "documents"},
      {"markdown", user({document(DocumentSourceKind::string("# x"), DocumentMediaType::MARKDOWN)}),
       "error Message conversion error: Anthropic only supports PDF and plain text documents, got: "
       "text/markdown"},
      {"document without media type",
       user({document(DocumentSourceKind::string("x"), std::nullopt)}),
       "error Message conversion error: Document media type is required"},
      {"audio before video",
       user({UserContent::text("a"),
             {neutral::Audio{DocumentSourceKind::base64("A"), std::nullopt, std::nullopt}},
             {neutral::Video{DocumentSourceKind::base64("V"), std::nullopt, std::nullopt}}}),
       "error Message conversion error: Audio is not supported in Anthropic"},
      {"video",
       user({{neutral::Video{DocumentSourceKind::base64("V"), std::nullopt, std::nullopt}}}),
       "error Message conversion error: Video is not supported in Anthropic"},
      {"thinking kinds first, then text, then tool use",
       assistant({AssistantContent::text("Reading."), call(Json{{"path", "a"}}),
                  reasoning({{RC::Text{"plan", std::string("s1")}},
                             {RC::Summary{"sum"}},
                             {RC::Redacted{"red"}},
                             {RC::Encrypted{"enc"}}}),
                  AssistantContent::text("More.")}),
       kAssistant +
           R"({"type":"thinking","thinking":"plan","signature":"s1"},)"
           R"({"type":"thinking","thinking":"sum"},{"type":"redacted_thinking","data":"red"},)"
           R"({"type":"redacted_thinking","data":"enc"},{"type":"text","text":"Reading."},)"
           R"({"type":"text","text":"More."},)"
           R"({"type":"tool_use","id":"toolu_1","name":"f","input":{"path":"a"}}]})"},
      // The service refuses text blocks with nothing visible; a text with one visible
      // character stays whole.
      {"blank texts left out",
       assistant({AssistantContent::text("\n\n"), AssistantContent::text(""),
                  AssistantContent::text(" \t\r\n"), AssistantContent::text("\n.\n"),
                  call(Json{{"path", "a"}})}),
       kAssistant + R"({"type":"text","text":"\n.\n"},)"
                    R"({"type":"tool_use","id":"toolu_1","name":"f","input":{"path":"a"}}]})"},
      {"tool call arguments of any kind", assistant({call("text"), call(nullptr)}),
       kAssistant + R"({"type":"tool_use","id":"toolu_1","name":"f","input":"text"},)"
                    R"({"type":"tool_use","id":"toolu_1","name":"f","input":null}]})"},
      {"empty reasoning", assistant({AssistantContent::text("a"), reasoning({})}),
       "error Message conversion error: Cannot convert empty reasoning content to Anthropic "
       "format"},
      {"assistant image",
       assistant({AssistantContent::text("a"),
                  {neutral::Image{DocumentSourceKind::base64("A"), ImageMediaType::PNG,
                                  std::nullopt, std::nullopt}}}),
       "error Message conversion error: Anthropic currently doesn't support images."},
  };
  // The table is const, so each message is copied into converted() and then moved on from there.
  for (const auto& c : cases) EXPECT_EQ(converted(c.message), c.expected) << c.name;
}

}  // namespace
}  // namespace quorl::providers::anthropic::completion
