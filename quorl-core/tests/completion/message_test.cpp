/*
 * Checks how messages and their parts are written as JSON, rendered for display and debugging,
 * searched for text, and how Text is read back. Small helpers build the shared fixtures, and most
 * tests run a table of values against literal expected strings. Key order, null versus omitted
 * fields and error positions are all part of what is compared, so a change to the written form
 * shows up as a failing row.
 */
#include "completion/message.hpp"

#include <gtest/gtest.h>

#include "json/read.hpp"

namespace quorl::completion {
namespace {

Value j(const char* text) { return Value::parse(text); }

// Fixture with only the source and media type set. Tests take a copy and fill in detail or
// additional_params, so each case differs from this base by one known change.
Image png_image() {
  return Image{DocumentSourceKind::base64("aGk="), ImageMediaType::PNG, std::nullopt, std::nullopt};
}

// A call with its optional fields unset, to show that they are written as explicit nulls;
// full_call in the test below is the counterpart with them filled.
ToolCall bare_call() { return ToolCall{"c1", std::nullopt, {"ls", j(R"({"p":"."})")}, {}, {}}; }

// Turns a failed write into "error: ..." text, so a comparison shows the reason instead of
// dereferencing an empty result.
std::string text_of(const Message& m) {
  auto text = to_json_string(m);
  return text ? *text : "error: " + text.error().to_string();
}

// User content carries a "type" tag on each item, while assistant content is written without one.
// Absent optionals differ as well: images and tool results drop the key, whereas a tool call, a
// reasoning block and the assistant message itself write null.
TEST(MessageJson, EveryContentKindHasItsExactForm) {
  Image with_params = png_image();
  with_params.additional_params = j(R"({"extra":1})");
  // Params that are present but null add no keys, so this image must be written exactly like plain
  // png_image(). with_params, by contrast, has "extra" merged in beside the image's own keys.
  Image null_params = png_image();
  null_params.additional_params = Value();
  // No media type here, so "media_type" must be missing from the output while "detail" appears.
  Image detailed{DocumentSourceKind::url("http://x/i.png"), std::nullopt, ImageDetail::High,
                 std::nullopt};
  ToolCall full_call{"c2", "k2", {"f", j("[1]")}, "sig", j(R"({"a":true})")};

  struct Case {
    Message message;
    const char* json;
  };
  std::vector<Case> cases = {
      {Message::system("be brief"), R"({"role":"system","content":"be brief"})"},
      {Message::user("hi"), R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
      {Message{Message::User{*OneOrMany<UserContent>::many({
           {png_image()},
           {with_params},
           {null_params},
           {detailed},
       })}},
       R"({"role":"user","content":[)"
       R"({"type":"image","data":{"type":"base64","value":"aGk="},"media_type":"png"},)"
       R"({"type":"image","data":{"type":"base64","value":"aGk="},"media_type":"png","extra":1},)"
       R"({"type":"image","data":{"type":"base64","value":"aGk="},"media_type":"png"},)"
       R"({"type":"image","data":{"type":"url","value":"http://x/i.png"},"detail":"high"}]})"},
      {Message{Message::User{*OneOrMany<UserContent>::many({
           {Audio{DocumentSourceKind::raw({1, 2}), AudioMediaType::MP3, std::nullopt}},
           {Video{DocumentSourceKind::unknown(), std::nullopt, std::nullopt}},
           {Document{DocumentSourceKind::string("body"), DocumentMediaType::Javascript,
                     std::nullopt}},
       })}},
       R"({"role":"user","content":[)"
       R"({"type":"audio","data":{"type":"raw","value":[1,2]},"media_type":"mp3"},)"
       R"({"type":"video","data":{"type":"unknown"}},)"
       R"({"type":"document","data":{"type":"string","value":"body"},"media_type":"javascript"}]})"},
      {Message{Message::User{*OneOrMany<UserContent>::many({
           {ToolResult{"t1", std::nullopt, OneOrMany<ToolResultContent>::one({Text{"out"}})}},
           {ToolResult{"t2", "k2",
                       *OneOrMany<ToolResultContent>::many({{Text{"a"}}, {png_image()}})}},
       })}},
       R"({"role":"user","content":[)"
       R"({"type":"toolresult","id":"t1","content":[{"type":"text","text":"out"}]},)"
       R"({"type":"toolresult","id":"t2","call_id":"k2","content":[{"type":"text","text":"a"},)"
       R"({"type":"image","data":{"type":"base64","value":"aGk="},"media_type":"png"}]}]})"},
      {Message::assistant("done"), R"({"role":"assistant","id":null,"content":[{"text":"done"}]})"},
      {Message{Message::Assistant{"m1", *OneOrMany<AssistantContent>::many({
                                            {bare_call()},
                                            {full_call},
                                            {Reasoning::new_("think")},
                                            {Reasoning{"r1",
                                                       {{ReasoningContent::Text{"t", "s"}},
                                                        {ReasoningContent::Encrypted{"enc"}},
                                                        {ReasoningContent::Redacted{"red"}},
                                                        {ReasoningContent::Summary{"sum"}}}}},
                                            {png_image()},
                                        })}},
       R"({"role":"assistant","id":"m1","content":[)"
       R"({"id":"c1","call_id":null,"function":{"name":"ls","arguments":{"p":"."}},)"
       R"("signature":null,"additional_params":null},)"
       R"({"id":"c2","call_id":"k2","function":{"name":"f","arguments":[1]},)"
       R"("signature":"sig","additional_params":{"a":true}},)"
       R"({"id":null,"content":[{"type":"text","content":{"text":"think"}}]},)"
       R"({"id":"r1","content":[{"type":"text","content":{"text":"t","signature":"s"}},)"
       R"({"type":"encrypted","content":"enc"},{"type":"redacted","content":{"data":"red"}},)"
       R"({"type":"summary","content":"sum"}]},)"
       R"({"data":{"type":"base64","value":"aGk="},"media_type":"png"}]})"},
  };
  // Both ways of writing are held to one string: straight to text, and through a JSON value that
  // is then dumped. They agree only if the value keeps its keys in the order they were written.
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.message), c.json);
    auto value = to_json(c.message);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->dump(), c.json);
  }
}

// additional_params are merged into the image's own object, so only an object, or null as shown
// above, can be written. An array, boolean, string or number has no keys to merge.
TEST(MessageJson, UnmergeableParamsFailTheWrite) {
  for (const char* params : {"[1]", "true", "\"s\"", "3", "2.5"}) {
    Image image = png_image();
    image.additional_params = j(params);
    // The bad image sits inside a user message, which shows that the failure of one nested part
    // fails the whole write.
    auto written = to_json_string(Message{Message::User{OneOrMany<UserContent>::one({image})}});
    EXPECT_FALSE(written.has_value()) << params;
  }
  // Writing the image on its own gives the error text, which names the kind of value found.
  Image image = png_image();
  image.additional_params = j("[1]");
  EXPECT_EQ(to_json(image).error().to_string(),
            "can only flatten structs and maps (got a sequence)");
}

// The tool result comes first and holds the text "r", yet it is passed over: only a direct text
// item counts, so the answer is "first". Images alone, assistant messages and system messages give
// nothing.
TEST(Message, RagTextIsTheFirstUserText) {
  Message mixed{Message::User{*OneOrMany<UserContent>::many({
      {ToolResult{"t", std::nullopt, OneOrMany<ToolResultContent>::one({Text{"r"}})}},
      {Text{"first"}},
      {Text{"second"}},
  })}};
  EXPECT_EQ(mixed.rag_text(), "first");
  Message images{Message::User{OneOrMany<UserContent>::one({png_image()})}};
  EXPECT_EQ(images.rag_text(), std::nullopt);
  EXPECT_EQ(Message::assistant("said").rag_text(), std::nullopt);
  EXPECT_EQ(Message::system("s").rag_text(), std::nullopt);
}

// The lookup does not normalise its input: different case, the "image/jpg" alias, a trailing
// parameter, an unlisted type and an empty string all give nullopt.
TEST(Message, MimeTypesMatchExactly) {
  EXPECT_EQ(image_media_type_from_mime_type("image/svg+xml"), ImageMediaType::SVG);
  EXPECT_EQ(image_media_type_from_mime_type("image/jpeg"), ImageMediaType::JPEG);
  for (const char* other : {"IMAGE/SVG+XML", "image/jpg", "image/png; q=1", "image/bmp", ""}) {
    EXPECT_EQ(image_media_type_from_mime_type(other), std::nullopt) << other;
  }
}

// to_string() shows a source's content, or a placeholder for raw bytes and unknown sources;
// debug() shows the structure, so raw {1, 2} becomes "Raw([1, 2])".
TEST(Message, DisplaysAndDebugRenderings) {
  EXPECT_EQ(DocumentSourceKind::url("u").to_string(), "u");
  EXPECT_EQ(DocumentSourceKind::raw({1}).to_string(), "<binary data>");
  EXPECT_EQ(DocumentSourceKind::unknown().to_string(), "<unknown>");
  EXPECT_EQ(MessageError::conversion("bad").to_string(), "Message conversion error: bad");
  EXPECT_EQ(debug(DocumentMediaType::Javascript), "Javascript");
  EXPECT_EQ(debug(ImageMediaType::HEIC), "HEIC");

  Image params = png_image();
  params.detail = ImageDetail::Low;
  params.additional_params = j(R"({"k":1})");
  struct Case {
    std::string rendered;
    const char* expected;
  };
  // The expected texts are raw literals, so the backslashes in the first row are real characters:
  // debug() must escape the quotes and the newline.
  for (const Case& c : {
           Case{debug(UserContent::text("a \"b\"\n")), R"(Text(Text { text: "a \"b\"\n" }))"},
           Case{debug(params),
                R"(Image { data: Base64("aGk="), media_type: Some(PNG), detail: Some(Low), )"
                R"(additional_params: Some({"k":1}) })"},
           Case{debug(UserContent{
                    ToolResult{"t", "k", OneOrMany<ToolResultContent>::one({Text{"x"}})}}),
                R"(ToolResult(ToolResult { id: "t", call_id: Some("k"), content: OneOrMany )"
                R"({ first: Text(Text { text: "x" }), rest: [] } }))"},
           Case{debug(DocumentSourceKind::raw({1, 2})), "Raw([1, 2])"},
           Case{debug(DocumentSourceKind::unknown()), "Unknown"},
           Case{debug(UserContent{Document{DocumentSourceKind::string("s"),
                                           DocumentMediaType::Python, std::nullopt}}),
                R"(Document(Document { data: String("s"), media_type: Some(Python), )"
                R"(additional_params: None }))"},
       }) {
    EXPECT_EQ(c.rendered, c.expected);
  }
}

TEST(Message, ReasoningConstructors) {
  Reasoning r = Reasoning::new_with_signature("t", "s");
  EXPECT_EQ(r.content, (std::vector<ReasoningContent>{{ReasoningContent::Text{"t", "s"}}}));
  // A second with_id replaces the first, so "b" remains. r is moved from here and not used again.
  EXPECT_EQ(std::move(r).with_id("a").with_id("b").id, "b");
}

// Unknown keys such as "x" are ignored, and an array must hold exactly one string. The columns
// tell where reading stops: a missing field is noticed at the closing brace (column 7), a
// duplicate at the end of the second key (column 18), before its value, and an extra element at
// its opening quote (column 6).
TEST(Text, ReadsFromObjectOrSingleStringArray) {
  struct Case {
    const char* text;
    const char* result;
  };
  for (const Case& c : {
           Case{R"({"text":"a","x":1})", "a"},
           Case{R"(["b"])", "b"},
           Case{R"({"x":1})", "missing field `text` at line 1 column 7"},
           Case{R"({"text":"a","text":"b"})", "duplicate field `text` at line 1 column 18"},
           Case{R"(["a","b"])", "trailing characters at line 1 column 6"},
       }) {
    auto read = json::from_str<Text>(c.text);
    // Folds success and failure into one string, so a single expected column serves both kinds of
    // row.
    EXPECT_EQ(read ? read->text : read.error().to_string(), c.result);
  }
}

}  // namespace
}  // namespace quorl::completion
