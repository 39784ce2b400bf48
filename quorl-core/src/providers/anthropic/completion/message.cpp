/*
 * Converts provider-neutral messages into Messages API messages and writes messages, system
 * blocks, tools and tool choices as JSON. Message::try_from is the entry point: user items are
 * converted one for one through content_from, while an assistant's items are regrouped by kind in
 * assistant_blocks. Anything that has no counterpart here yields a MessageError, which travels up
 * unchanged and fails the whole message. The conversions take their input by value and move the
 * strings out of it, while the to_json overloads only read.
 */
#include "providers/anthropic/completion/message.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace quorl::providers::anthropic::completion {
namespace {

using neutral::DocumentSourceKind;
using neutral::MessageError;

template <class T>
using Converted = tl::expected<T, MessageError>;

MessageError fail(std::string reason) { return MessageError::conversion(std::move(reason)); }

// Maps the formats both sides know. The default branch gives nullopt for the others, and
// base64_image turns that into an error naming the type.
std::optional<ImageFormat> image_format(neutral::ImageMediaType type) {
  switch (type) {
    case neutral::ImageMediaType::JPEG:
      return ImageFormat::JPEG;
    case neutral::ImageMediaType::PNG:
      return ImageFormat::PNG;
    case neutral::ImageMediaType::GIF:
      return ImageFormat::GIF;
    case neutral::ImageMediaType::WEBP:
      return ImageFormat::WEBP;
    default:
      return std::nullopt;
  }
}

// A base64 image with one of the four formats; `missing_type` is the text when it has none.
Converted<ImageSource> base64_image(std::string data,
                                    const std::optional<neutral::ImageMediaType>& media_type,
                                    const char* missing_type) {
  // The wording comes from the caller, because images in user messages and images in tool results
  // report a missing type differently.
  if (!media_type) return tl::unexpected(fail(missing_type));
  auto format = image_format(*media_type);
  if (!format) {
    return tl::unexpected(
        fail(fmt::format("Unsupported image media type: {}", neutral::debug(*media_type))));
  }
  return ImageSource{ImageSource::Base64{std::move(data), *format}};
}

// A URL image goes through without a look at its media type; a base64 image must name one, since
// ImageSource::Base64 has to carry it.
Converted<ImageSource> image_source(neutral::Image image) {
  auto& source = image.data.value;
  if (auto* url = std::get_if<DocumentSourceKind::Url>(&source)) {
    return ImageSource{ImageSource::Url{std::move(url->value)}};
  }
  if (auto* base64 = std::get_if<DocumentSourceKind::Base64>(&source)) {
    return base64_image(std::move(base64->value), image.media_type,
                        "Image media type is required for Claude API");
  }
  if (std::holds_alternative<DocumentSourceKind::Unknown>(source)) {
    return tl::unexpected(fail("Image content has no body"));
  }
  // Nothing has been moved out of image.data on this path, so it can still be described in the
  // message.
  return tl::unexpected(
      fail(fmt::format("Unsupported document type: {}", neutral::debug(image.data))));
}

// The text a PDF or plain-text document travels as: base64 text, or a string taken as it is.
std::optional<std::string> base64_or_string(DocumentSourceKind& data) {
  // The string is moved out of `data`, so a second call on the same source would find it in a
  // moved-from state. When nullopt is returned, `data` is untouched.
  if (auto* base64 = std::get_if<DocumentSourceKind::Base64>(&data.value)) {
    return std::move(base64->value);
  }
  if (auto* text = std::get_if<DocumentSourceKind::String>(&data.value)) {
    return std::move(text->value);
  }
  return std::nullopt;
}

// The media type picks the block form before the source is looked at, so a document without one is
// refused whatever its source. DocumentSource::Url is not produced here: a document given by URL
// makes base64_or_string return nullopt and fails in either case.
Converted<DocumentSource> document_source(neutral::Document document) {
  if (!document.media_type) return tl::unexpected(fail("Document media type is required"));
  switch (*document.media_type) {
    case neutral::DocumentMediaType::PDF: {
      auto data = base64_or_string(document.data);
      if (!data) {
        return tl::unexpected(fail("Only base64 encoded data is supported for PDF documents"));
      }
      return DocumentSource{DocumentSource::Base64{std::move(*data), DocumentFormat::PDF}};
    }
    case neutral::DocumentMediaType::TXT: {
      auto data = base64_or_string(document.data);
      if (!data) {
        return tl::unexpected(
            fail("Only string or base64 data is supported for plain text documents"));
      }
      return DocumentSource{DocumentSource::Text{std::move(*data), PlainTextMediaType::Plain}};
    }
    default:
      return tl::unexpected(
          fail(fmt::format("Anthropic only supports PDF and plain text documents, got: {}",
                           neutral::mime_type(*document.media_type))));
  }
}

// Maps each kind of reasoning entry to one block and cannot fail. Readable entries become thinking
// blocks, and only Text has a signature to pass on. Encrypted and Redacted both become
// redacted_thinking, with their payload as its data.
Content reasoning_block(neutral::ReasoningContent entry) {
  struct Visitor {
    Content operator()(neutral::ReasoningContent::Text& e) const {
      return {Content::Thinking{std::move(e.text), std::move(e.signature)}};
    }
    Content operator()(neutral::ReasoningContent::Encrypted& e) const {
      return {Content::RedactedThinking{std::move(e.value)}};
    }
    Content operator()(neutral::ReasoningContent::Redacted& e) const {
      return {Content::RedactedThinking{std::move(e.data)}};
    }
    Content operator()(neutral::ReasoningContent::Summary& e) const {
      return {Content::Thinking{std::move(e.value), std::nullopt}};
    }
  };
  return std::visit(Visitor{}, entry.value);
}

// The assistant's blocks: thinking kinds, then text, then tool_use, each group in item order.
Converted<OneOrMany<Content>> assistant_blocks(OneOrMany<neutral::AssistantContent> items) {
  // Items are sorted into three lists and joined at the end. A call, then the text "Hi", then
  // reasoning with two entries comes out as two thinking blocks, the text and the tool_use.
  std::vector<Content> thinking, text, tool_use;
  for (auto& item : std::move(items).into_vec()) {
    if (auto* t = std::get_if<neutral::Text>(&item.value)) {
      // The service refuses text blocks without a visible character; models often send "\n\n"
      // ahead of a call.
      if (t->text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
      // Whitespace matters only for the test above; a text that passes is sent untrimmed.
      text.push_back({Content::Text{std::move(t->text), std::nullopt}});
    } else if (auto* call = std::get_if<neutral::ToolCall>(&item.value)) {
      tool_use.push_back({Content::ToolUse{std::move(call->id), std::move(call->function.name),
                                           std::move(call->function.arguments)}});
    } else if (auto* reasoning = std::get_if<neutral::Reasoning>(&item.value)) {
      // Unlike a blank text, which is skipped, reasoning without entries is an error and fails the
      // message.
      if (reasoning->content.empty()) {
        return tl::unexpected(fail("Cannot convert empty reasoning content to Anthropic format"));
      }
      for (auto& entry : reasoning->content) thinking.push_back(reasoning_block(std::move(entry)));
    } else {
      return tl::unexpected(fail("Anthropic currently doesn't support images."));
    }
  }
  // `thinking` doubles as the result list, so appending text before tool_use is what sets the
  // final order of the groups.
  for (auto& block : text) thinking.push_back(std::move(block));
  for (auto& block : tool_use) thinking.push_back(std::move(block));
  // Gives no value for an empty list. That happens, for example, when the only item was the text
  // "\n\n" and was skipped.
  auto blocks = OneOrMany<Content>::many(std::move(thinking));
  if (!blocks) {
    return tl::unexpected(fail("Assistant message did not contain Anthropic-compatible content"));
  }
  return std::move(*blocks);
}

json::Value typed(std::string_view type) {
  json::Value out = json::Value::object();
  out["type"] = std::string(type);
  return out;
}

}  // namespace

// Stricter about images than image_source: only base64 data is accepted, so an image URL that
// would pass as a user's own block is refused inside a tool result.
Converted<ToolResultContent> tool_result_content_from(neutral::ToolResultContent item) {
  if (auto* text = std::get_if<neutral::Text>(&item.value)) {
    return ToolResultContent{ToolResultContent::Text{std::move(text->text)}};
  }
  auto& image = std::get<neutral::Image>(item.value);
  auto* base64 = std::get_if<DocumentSourceKind::Base64>(&image.data.value);
  if (!base64)
    return tl::unexpected(fail("Only base64 strings can be used with the Anthropic API"));
  auto source =
      base64_image(std::move(base64->value), image.media_type, "Image media type is required");
  if (!source) return tl::unexpected(std::move(source.error()));
  return ToolResultContent{ToolResultContent::Image{std::move(*source)}};
}

// Converts one item of a user message. The overloads take non-const references so that they can
// move the contents out of `item`, which this function owns.
Converted<Content> content_from(neutral::UserContent item) {
  struct Visitor {
    Converted<Content> operator()(neutral::Text& t) const {
      return Content{Content::Text{std::move(t.text), std::nullopt}};
    }
    Converted<Content> operator()(neutral::ToolResult& r) const {
      // One item that cannot be converted fails the entire tool result, and with it the message.
      auto items = std::move(r.content).try_map(&tool_result_content_from);
      if (!items) return tl::unexpected(std::move(items.error()));
      // The result's id becomes tool_use_id, which ties it to the call it answers. The error flag
      // and the cache mark stay unset, so neither key appears in the JSON.
      return Content{
          Content::ToolResult{std::move(r.id), std::move(*items), std::nullopt, std::nullopt}};
    }
    Converted<Content> operator()(neutral::Image& i) const {
      // map runs only on success; an error from image_source is passed on as it is.
      return image_source(std::move(i)).map([](ImageSource source) {
        return Content{Content::Image{std::move(source), std::nullopt}};
      });
    }
    Converted<Content> operator()(neutral::Audio&) const {
      return tl::unexpected(fail("Audio is not supported in Anthropic"));
    }
    Converted<Content> operator()(neutral::Video&) const {
      return tl::unexpected(fail("Video is not supported in Anthropic"));
    }
    Converted<Content> operator()(neutral::Document& d) const {
      return document_source(std::move(d)).map([](DocumentSource source) {
        return Content{Content::Document{std::move(source), std::nullopt}};
      });
    }
  };
  return std::visit(Visitor{}, item.value);
}

Converted<Message> Message::try_from(neutral::Message message) {
  // A system message in the conversation is sent under the user role, as a single text block. Its
  // text is not tested for being blank.
  if (auto* system = std::get_if<neutral::Message::System>(&message.value)) {
    return Message{Role::User, OneOrMany<Content>::one(
                                   {Content::Text{std::move(system->content), std::nullopt}})};
  }
  if (auto* user = std::get_if<neutral::Message::User>(&message.value)) {
    auto blocks = std::move(user->content).try_map(&content_from);
    if (!blocks) return tl::unexpected(std::move(blocks.error()));
    return Message{Role::User, std::move(*blocks)};
  }
  // Relies on Assistant being the only alternative left; std::get would throw for any other.
  auto& assistant = std::get<neutral::Message::Assistant>(message.value);
  auto blocks = assistant_blocks(std::move(assistant.content));
  if (!blocks) return tl::unexpected(std::move(blocks.error()));
  return Message{Role::Assistant, std::move(*blocks)};
}

json::Value to_json(const Message& message) {
  json::Value out = json::Value::object();
  // Any role other than User is written as "assistant", so a new role would need its own case
  // here.
  out["role"] = message.role == Role::User ? "user" : "assistant";
  json::Value blocks = json::Value::array();
  for (const auto& block : message.content) blocks.push_back(to_json(block));
  out["content"] = std::move(blocks);
  return out;
}

json::Value to_json(const SystemContent& block) {
  json::Value out = typed("text");
  out["text"] = block.text;
  if (block.cache_control) out["cache_control"] = to_json(*block.cache_control);
  return out;
}

json::Value to_json(const ToolDefinition& tool) {
  json::Value out = json::Value::object();
  out["name"] = tool.name;
  // The key is written even without a description, then as null, in contrast to cache_control
  // above, which is left out when unset.
  out["description"] = tool.description ? json::Value(*tool.description) : json::Value();
  out["input_schema"] = tool.input_schema;
  return out;
}

// Three of the choices consist of their "type" alone. Tool also names the tool to use: for
// "search" it gives {"type": "tool", "name": "search"}.
json::Value to_json(const ToolChoice& choice) {
  struct Visitor {
    json::Value operator()(const ToolChoice::Auto&) const { return typed("auto"); }
    json::Value operator()(const ToolChoice::Any&) const { return typed("any"); }
    json::Value operator()(const ToolChoice::None&) const { return typed("none"); }
    json::Value operator()(const ToolChoice::Tool& t) const {
      json::Value out = typed("tool");
      out["name"] = t.name;
      return out;
    }
  };
  return std::visit(Visitor{}, choice.value);
}

}  // namespace quorl::providers::anthropic::completion
