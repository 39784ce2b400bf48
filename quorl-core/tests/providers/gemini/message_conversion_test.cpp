/*
 * Pins how provider-neutral chat messages become Gemini content, comparing the final JSON text or
 * the error text. Small builders make user and assistant messages, converted runs the conversion
 * and the writer, and the tests compare its single string. The cases cover tool results, assistant
 * turns with reasoning and tool calls, media from each kind of source, and refusals. The base64
 * decoder is then tested alone, because text documents rely on its strictness and its messages
 * appear inside the conversion errors.
 */
#include "providers/gemini/completion/gemini_api_types/message_conversion.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace quorl::providers::gemini::completion::gemini_api_types {
namespace {

namespace neutral = quorl::completion;
using neutral::DocumentSourceKind;
using neutral::Message;
using neutral::OneOrMany;
using neutral::UserContent;

// A failed write is recorded without stopping the test, since the fatal ASSERT macros cannot be
// used in a function that returns a value. The text gathered so far is still returned and
// compared.
std::string written_content(const Content& content) {
  json::TextWriter w;
  auto ok = write(w, content);
  EXPECT_TRUE(ok);
  return std::move(w).take();
}

// Returns either the JSON or the error message, so one EXPECT_EQ serves for both outcomes and an
// unexpected refusal shows its reason.
std::string converted(Message message) {
  auto content = content_try_from(std::move(message));
  return content ? written_content(*content) : content.error().to_string();
}

// The result of many is dereferenced without a check, so pass at least one item. The same holds
// for the two builders below that wrap a list.
Message user(std::vector<UserContent> items) {
  return Message{Message::User{*OneOrMany<UserContent>::many(std::move(items))}};
}

// The fixed message id "msg-1" has no place in the converted content, so it shows up in none of
// the expected texts.
Message assistant(std::vector<neutral::AssistantContent> items) {
  return Message{
      Message::Assistant{"msg-1", *OneOrMany<neutral::AssistantContent>::many(std::move(items))}};
}

// The first id ends up as the function response's name and the fixed "call-9" as its id. Swapping
// the two would break the expected texts.
UserContent tool_result(std::string id, std::vector<neutral::ToolResultContent> items) {
  return UserContent{neutral::ToolResult{
      std::move(id), "call-9", *OneOrMany<neutral::ToolResultContent>::many(std::move(items))}};
}

neutral::ToolResultContent result_text(std::string t) {
  return neutral::ToolResultContent{neutral::Text{std::move(t)}};
}

// Detail and the extra parameters are filled in on purpose: neither may reach the output, so a
// "dropped" key in a result means that the conversion has started to leak them.
neutral::Image image(DocumentSourceKind source, std::optional<neutral::ImageMediaType> type) {
  return neutral::Image{std::move(source), type, neutral::ImageDetail::High,
                        json::Value::parse(R"({"dropped":1})")};
}

UserContent document(DocumentSourceKind source, std::optional<neutral::DocumentMediaType> type) {
  return UserContent{
      neutral::Document{std::move(source), type, json::Value::parse(R"({"dropped":1})")}};
}

TEST(GeminiMessageConversion, ToolResultsBecomeFunctionResponses) {
  using IMT = neutral::ImageMediaType;
  // Text that parses as JSON is embedded as a value, not as a quoted string, which is also why the
  // space after the colon disappears.
  EXPECT_EQ(converted(user({tool_result("read_file", {result_text(R"({"a": [1]})")})})),
            R"({"parts":[{"thought":false,"functionResponse":{"name":"read_file",)"
            R"("response":{"result":{"a":[1]}},"id":"call-9"}}],"role":"user"})");
  // The first text goes under "result" and later ones under "text", each replacing the one before:
  // 7 is stored, then overwritten by true. Prose that is not JSON stays a string.
  EXPECT_EQ(converted(user({tool_result(
                "t", {result_text("plain prose"), result_text("7"), result_text("true")})})),
            R"({"parts":[{"thought":false,"functionResponse":{"name":"t",)"
            R"("response":{"result":"plain prose","text":true},"id":"call-9"}}],"role":"user"})");
  // The text "null" is valid JSON, so the result is present with a null value. It must not be
  // mistaken for a result without any text.
  EXPECT_EQ(
      converted(user({tool_result("t", {result_text("null")})})),
      R"({"parts":[{"thought":false,"functionResponse":{"name":"t","response":{"result":null},"id":"call-9"}}],"role":"user"})");
  // With images alone there is no "response" key. GIF is accepted here, although the refusal table
  // shows it rejected as a direct user image. A URL may lack a media type, which is then written
  // as null, but base64 data may not.
  EXPECT_EQ(
      converted(user({tool_result(
          "t", {neutral::ToolResultContent{image(DocumentSourceKind::base64("R0lG"), IMT::GIF)},
                neutral::ToolResultContent{
                    image(DocumentSourceKind::url("https://x/i"), std::nullopt)}})})),
      R"({"parts":[{"thought":false,"functionResponse":{"name":"t","parts":[)"
      R"({"inlineData":{"mimeType":"image/gif","data":"R0lG"}},)"
      R"({"fileData":{"mimeType":null,"fileUri":"https://x/i"}}],"id":"call-9"}}],"role":"user"})");
}

TEST(GeminiMessageConversion, AssistantItemsCarrySignaturesAndThoughts) {
  // The output id comes from the second string, "call-1", and the extra parameters are dropped.
  neutral::ToolCall call{"read_file", "call-1",
                         neutral::ToolFunction{"read_file", json::Value::parse(R"({"path":"a"})")},
                         "sig-1", json::Value::parse(R"({"x":1})")};
  neutral::Reasoning reasoning;
  reasoning.id = "r1";
  // These four blocks collapse into one thought part. Readable texts and summaries are joined with
  // newlines, the encrypted block is skipped, and only the first signature, sig-r, is kept, as a
  // part has room for one.
  reasoning.content = {neutral::ReasoningContent{neutral::ReasoningContent::Text{"first", "sig-r"}},
                       neutral::ReasoningContent{neutral::ReasoningContent::Encrypted{"opaque"}},
                       neutral::ReasoningContent{neutral::ReasoningContent::Summary{"sum"}},
                       neutral::ReasoningContent{neutral::ReasoningContent::Text{"last", "sig-z"}}};
  // Same call without a signature: the thoughtSignature key has to be left out altogether, not
  // written as null or empty.
  neutral::ToolCall unsigned_call = call;
  unsigned_call.signature.reset();
  EXPECT_EQ(
      converted(
          assistant({neutral::AssistantContent{reasoning}, neutral::AssistantContent::text(""),
                     neutral::AssistantContent{call}, neutral::AssistantContent{unsigned_call}})),
      R"({"parts":[{"thought":true,"thoughtSignature":"sig-r","text":"first\nsum\nlast"},)"
      R"({"thought":false,"text":""},)"
      R"({"thought":false,"thoughtSignature":"sig-1","functionCall":{"name":"read_file","args":{"path":"a"},"id":"call-1"}},)"
      R"({"thought":false,"functionCall":{"name":"read_file","args":{"path":"a"},"id":"call-1"}}],"role":"model"})");
  // Reasoning without any blocks still gives a thought part with empty text, so the message never
  // ends up with an empty parts list.
  neutral::Reasoning empty;
  EXPECT_EQ(converted(assistant({neutral::AssistantContent{empty}})),
            R"({"parts":[{"thought":true,"text":""}],"role":"model"})");
  // A system message converted this way takes the user role, not a role of its own.
  EXPECT_EQ(converted(Message::system("be brief")),
            R"({"parts":[{"thought":false,"text":"be brief"}],"role":"user"})");
}

TEST(GeminiMessageConversion, MediaByTable) {
  using DMT = neutral::DocumentMediaType;
  // Plain text and markdown bodies become text parts, with base64 decoded first: "aGVsbG8=" gives
  // "hello". A PDF body stays inline data and its string is passed on as it is, without encoding.
  // A URL becomes file data whatever the document type, so the CSV is neither fetched nor turned
  // into text.
  EXPECT_EQ(
      converted(user({document(DocumentSourceKind::base64("aGVsbG8="), DMT::TXT),
                      document(DocumentSourceKind::string("# t"), DMT::MARKDOWN),
                      document(DocumentSourceKind::string("%PDF"), DMT::PDF),
                      document(DocumentSourceKind::url("gs://d.csv"), DMT::CSV)})),
      R"({"parts":[{"thought":false,"text":"hello"},{"thought":false,"text":"# t"},)"
      R"({"thought":false,"inlineData":{"mimeType":"application/pdf","data":"%PDF"}},)"
      R"({"thought":false,"fileData":{"mimeType":"text/csv","fileUri":"gs://d.csv"}}],"role":"user"})");
  // The image string is taken as data that is already encoded. The YouTube video needs no media
  // type, and its videoMetadata is lifted from the extra parameters to sit beside fileData, not
  // inside it.
  EXPECT_EQ(
      converted(user(
          {UserContent{image(DocumentSourceKind::string("abc"), neutral::ImageMediaType::WEBP)},
           UserContent{neutral::Audio{DocumentSourceKind::url("https://a/x.mp3"),
                                      neutral::AudioMediaType::MP3, std::nullopt}},
           UserContent{neutral::Video{DocumentSourceKind::url("https://www.youtube.com/watch?v=1"),
                                      std::nullopt,
                                      json::Value::parse(R"({"videoMetadata":{"fps":1}})")}}})),
      R"({"parts":[{"thought":false,"inlineData":{"mimeType":"image/webp","data":"abc"}},)"
      R"({"thought":false,"fileData":{"mimeType":"audio/mp3","fileUri":"https://a/x.mp3"}},)"
      R"({"thought":false,"fileData":{"mimeType":null,"fileUri":"https://www.youtube.com/watch?v=1"},)"
      R"("videoMetadata":{"fps":1}}],"role":"user"})");
}

struct ConversionRefusal {
  const char* name;
  UserContent item;
  // The whole message, prefix included, since the comparison is exact.
  const char* error;
};

TEST(GeminiMessageConversion, RefusalsNameTheirReason) {
  using IMT = neutral::ImageMediaType;
  using DMT = neutral::DocumentMediaType;
  // The base64 cases depend on the order of checks. Seven characters, or nine with the line break,
  // fail on length because neither is a multiple of four. The variant with a space has eight, so
  // it passes that check and fails on byte 32 at offset 4. In the non-canonical case, 9 stands for
  // 61, whose two unused low bits are 01 and must be zero. "aP8=" decodes, but its second byte,
  // 0xFF, is never valid in UTF-8. The YouTube exception is narrow too: the http form is refused
  // for lack of a type.
  const ConversionRefusal cases[] = {
      {"BareBase64", document(DocumentSourceKind::base64("aGVsbG8"), DMT::TXT),
       "Message conversion error: Failed to decode base64: Invalid input length"},
      {"Base64LineBreak", document(DocumentSourceKind::base64("aGVs\nbG8="), DMT::TXT),
       "Message conversion error: Failed to decode base64: Invalid input length"},
      {"Base64Space", document(DocumentSourceKind::base64("aGVs bG8"), DMT::TXT),
       "Message conversion error: Failed to decode base64: Invalid symbol 32, offset 4."},
      {"Base64NonCanonical", document(DocumentSourceKind::base64("aGVsbG9="), DMT::TXT),
       "Message conversion error: Failed to decode base64: Invalid last symbol 57, offset 6."},
      {"NotUtf8", document(DocumentSourceKind::base64("aP8="), DMT::TXT),
       "Message conversion error: Invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes "
       "from index 1"},
      {"DocumentWithoutType", document(DocumentSourceKind::raw({1}), std::nullopt),
       "Message conversion error: A mime type is required for document inputs to Gemini"},
      {"DocumentUnknown", document(DocumentSourceKind::unknown(), DMT::PDF),
       "Message conversion error: Document has no body"},
      {"UserGif", UserContent{image(DocumentSourceKind::base64("R0lG"), IMT::GIF)},
       "Message conversion error: Unsupported image media type GIF"},
      {"UserSvg", UserContent{image(DocumentSourceKind::url("https://x/s.svg"), IMT::SVG)},
       "Message conversion error: Unsupported image media type SVG"},
      {"ImageWithoutType", UserContent{image(DocumentSourceKind::raw({1}), std::nullopt)},
       "Message conversion error: Media type for image is required for Gemini"},
      {"RawImage", UserContent{image(DocumentSourceKind::raw({1}), IMT::PNG)},
       "Message conversion error: Raw files not supported, encode as base64 first"},
      {"UnknownImage", UserContent{image(DocumentSourceKind::unknown(), IMT::PNG)},
       "Message conversion error: Can't convert an unknown document source"},
      {"AudioWithoutType",
       UserContent{neutral::Audio{DocumentSourceKind::raw({1}), std::nullopt, std::nullopt}},
       "Message conversion error: A mime type is required for audio inputs to Gemini"},
      {"AudioString",
       UserContent{neutral::Audio{DocumentSourceKind::string("x"), neutral::AudioMediaType::WAV,
                                  std::nullopt}},
       "Message conversion error: Strings cannot be used as audio files!"},
      {"VideoRawWithoutType",
       UserContent{neutral::Video{DocumentSourceKind::raw({1}), std::nullopt, std::nullopt}},
       "Message conversion error: Raw file data not supported, encode as base64 first"},
      {"VideoNotYoutube",
       UserContent{neutral::Video{DocumentSourceKind::url("http://www.youtube.com/watch"),
                                  std::nullopt, std::nullopt}},
       "Message conversion error: A mime type is required for non-Youtube video file inputs to "
       "Gemini"},
      {"VideoBase64WithoutType",
       UserContent{neutral::Video{DocumentSourceKind::base64("AAAA"), std::nullopt, std::nullopt}},
       "Message conversion error: A media type is expected for base64 encoded strings"},
      {"ToolResultBase64WithoutType",
       tool_result("t", {neutral::ToolResultContent{
                            image(DocumentSourceKind::base64("AAAA"), std::nullopt)}}),
       "Message conversion error: Image media type is required for Gemini tool results"},
      {"ToolResultRawImage",
       tool_result("t", {result_text("ok"), neutral::ToolResultContent{image(
                                                DocumentSourceKind::raw({1}), IMT::PNG)}}),
       "Message conversion error: Unsupported image source kind for tool results"},
  };
  for (const auto& c : cases) {
    // A valid text item comes first, so each case also shows that one bad item refuses the whole
    // message instead of giving partial content. The streamed name tells which row failed.
    EXPECT_EQ(converted(user({UserContent::text("first"), c.item})), c.error) << c.name;
  }
}

TEST(GeminiBase64, DecodesCanonicalTextOnly) {
  EXPECT_EQ(decode_base64_strict(""), "");
  EXPECT_EQ(decode_base64_strict("YQ=="), "a");
  EXPECT_EQ(decode_base64_strict("YWI="), "ab");
  // Symbols 62, 63, 62, 63 pack into the bytes FB FF BF. The decoder returns raw bytes, and these
  // are not valid UTF-8; that check belongs to the document conversion.
  EXPECT_EQ(decode_base64_strict("+/+/"), "\xfb\xff\xbf");
  // R stands for 17, binary 010001. With two padding signs just its top two bits are used, so the
  // low four must be zero; Q, which is 16, passes above. The message gives the character code, 82,
  // not the value 17.
  EXPECT_EQ(decode_base64_strict("YR=="),
            tl::unexpected(std::string("Invalid last symbol 82, offset 1.")));
  EXPECT_EQ(decode_base64_strict("Y==="), tl::unexpected(std::string("Invalid padding")));
  // Padding may only end the input, so two complete padded groups cannot be joined.
  EXPECT_EQ(decode_base64_strict("YQ==YQ=="), tl::unexpected(std::string("Invalid padding")));
  // The URL-safe alphabet is refused: the hyphen, code 45, is reported at offset 2 before the
  // underscore is reached.
  EXPECT_EQ(decode_base64_strict("YQ-_"),
            tl::unexpected(std::string("Invalid symbol 45, offset 2.")));
}

}  // namespace
}  // namespace quorl::providers::gemini::completion::gemini_api_types
