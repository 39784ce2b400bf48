/*
 * Turns raw tool output strings into result content and compares the items as short tags. Output
 * that is not a recognised JSON shape stays one text item, identical to the input. A "response"
 * value and image parts are picked out as separate items, in that order.
 */
#include <gtest/gtest.h>

#include "completion/message.hpp"

namespace quorl::completion {
namespace {

// Each item as a short tag: text:<text>, url:<data>:<media>, base64:<data>:<media>.
std::vector<std::string> tags(const OneOrMany<ToolResultContent>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (const auto* text = std::get_if<Text>(&item.value)) {
      out.push_back("text:" + text->text);
      continue;
    }
    // An item is either text or an image here; std::get throws on another alternative, which fails
    // the test.
    const auto& image = std::get<Image>(item.value);
    std::string media = image.media_type ? debug(*image.media_type) : "none";
    EXPECT_FALSE(image.detail.has_value());
    EXPECT_FALSE(image.additional_params.has_value());
    if (const auto* url = std::get_if<DocumentSourceKind::Url>(&image.data.value)) {
      out.push_back("url:" + url->value + ":" + media);
    } else {
      out.push_back("base64:" + std::get<DocumentSourceKind::Base64>(image.data.value).value + ":" +
                    media);
    }
  }
  return out;
}

TEST(FromToolOutput, RecognisesResponsesAndImages) {
  struct Case {
    std::string output;
    std::vector<std::string> items;  // empty: one text item equal to the output
  };
  const std::string png = R"({"type":"image","data":"https://h/i.png","mimeType":"image/png"})";
  std::vector<Case> cases = {
      {"plain text", {}},
      {"42", {}},
      {"[1,2]", {}},
      {R"("quoted")", {}},
      {R"({"a":1} trailing)", {}},
      {R"({"response":"hi"})", {"text:\"hi\""}},
      {R"({"response":null})", {"text:null"}},
      {R"({"response":{"b":[1, 2]}})", {R"(text:{"b":[1,2]})"}},
      {R"({"parts":[)" + png + "]}", {"url:https://h/i.png:PNG"}},
      {R"({"parts":[{"type":"image","data":"HTTPS://h/i.png","mimeType":"image/png"}]})",
       {"base64:HTTPS://h/i.png:PNG"}},
      {R"({"parts":[]})", {}},
      {R"({"parts":[{"type":"text","text":"inner"}]})", {}},
      {R"({"response":"r","parts":[{"type":"image","data":"QUJD","mimeType":"image/gif"},)"
       R"({"type":"image","data":5,"mimeType":"image/png"},)"
       R"({"type":"Image","data":"x","mimeType":"image/png"},)"
       R"({"type":"image","data":"http://a","mimeType":"image/webp"}]})",
       {"text:\"r\"", "base64:QUJD:GIF", "url:http://a:WEBP"}},
      {R"({"type":"image","data":"QUJD","mimeType":"image/bmp"})", {"base64:QUJD:none"}},
      {R"({"type":"image","data":"QUJD"})", {}},
      {R"({"parts":"no","type":"image","data":"http:/x","mimeType":"image/jpeg"})",
       {"base64:http:/x:JPEG"}},
  };
  for (const auto& c : cases) {
    auto items = tags(ToolResultContent::from_tool_output(c.output));
    auto expected = c.items.empty() ? std::vector<std::string>{"text:" + c.output} : c.items;
    EXPECT_EQ(items, expected) << c.output;
  }
}

TEST(FromToolOutput, InvalidUtf8BecomesReplacementCharacters) {
  auto items = ToolResultContent::from_tool_output("ok \xFF\xFE done");
  auto text = to_json_string(items);
  ASSERT_TRUE(text.has_value());
  // Each of the two invalid bytes turns into its own U+FFFD, encoded as EF BF BD, so the text
  // stays valid UTF-8 and the bytes around them are unchanged.
  EXPECT_EQ(*text, "[{\"type\":\"text\",\"text\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD done\"}]");
}

}  // namespace
}  // namespace quorl::completion
