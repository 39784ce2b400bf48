/*
 * Turns a neutral message into the chat-completions messages it becomes, then writes such messages
 * as JSON. The conversion half starts at messages_from, which chooses by role: user items go
 * through tool_message_from or user_content_from, and assistant items are gathered into a single
 * message. It stops at the first item that has no wire form, so a caller gets either the complete
 * list or one error. The to_json half has no error result: it takes records that are already
 * converted and only decides their shape, such as plain string or list of parts. No state is kept
 * between calls.
 */
#include "providers/openai/completion/message.hpp"

#include <nlohmann/json.hpp>

#include "json/json_utils.hpp"

namespace quorl::providers::openai::completion {
namespace {

using neutral::MessageError;
template <class T>
using Converted = tl::expected<T, MessageError>;

// Gives the bare error; callers wrap it in tl::unexpected, so one helper serves every
// Converted<T>.
MessageError fail(std::string reason) { return MessageError::conversion(std::move(reason)); }

// Joins several lambdas into one callable for std::visit. The using declaration puts their call
// operators into one overload set. A visit that leaves an alternative unhandled does not compile,
// so a kind added to a variant shows up at the visits over it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} deduce its parameters, since the types of lambdas cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using Kind = neutral::DocumentSourceKind;

// The two accepted sources differ in strictness: a URL without a detail falls back to Auto, while
// base64 data must state both its media type and its detail.
Converted<UserContent> image_part(const neutral::Image& image) {
  return std::visit(
      Overloaded{
          [&](const Kind::Url& url) -> Converted<UserContent> {
            return UserContent{UserContent::Image{
                ImageUrl{url.value, image.detail.value_or(neutral::ImageDetail::Auto)}}};
          },
          [&](const Kind::Base64& data) -> Converted<UserContent> {
            // Checked before the detail, so an image lacking both reports the media type. The
            // dereferences below depend on both checks.
            if (!image.media_type)
              return tl::unexpected(fail("OpenAI Image URI must have media type"));
            if (!image.detail)
              return tl::unexpected(fail("OpenAI image URI must have image detail"));
            // The image travels inside the URL field as a data URI: for the MIME type image/png
            // and the data AAAA the result is "data:image/png;base64,AAAA". The data is inserted
            // as given, so it must already be encoded.
            std::string url = "data:" + std::string(neutral::to_mime_type(*image.media_type)) +
                              ";base64," + data.value;
            return UserContent{UserContent::Image{ImageUrl{std::move(url), *image.detail}}};
          },
          [](const Kind::Raw&) -> Converted<UserContent> {
            return tl::unexpected(fail("Raw files not supported, encode as base64 first"));
          },
          [&](const Kind::String&) -> Converted<UserContent> {
            return tl::unexpected(fail("Unsupported document type: " + neutral::debug(image.data)));
          },
          [](const Kind::Unknown&) -> Converted<UserContent> {
            return tl::unexpected(fail("Document has no body"));
          },
      },
      image.data.value);
}

// Base64 is the one source with a form here; each other kind fails with its own text.
Converted<UserContent> audio_part(const neutral::Audio& audio) {
  return std::visit(
      Overloaded{
          [](const Kind::Url&) -> Converted<UserContent> {
            return tl::unexpected(fail("URLs are not supported for audio"));
          },
          [&](const Kind::Base64& data) -> Converted<UserContent> {
            // A missing media type is not an error, unlike for base64 images: the format becomes
            // MP3.
            return UserContent{UserContent::Audio{
                InputAudio{data.value, audio.media_type.value_or(neutral::AudioMediaType::MP3)}}};
          },
          [](const Kind::Raw&) -> Converted<UserContent> {
            return tl::unexpected(fail("Raw files are not supported for audio"));
          },
          [&](const Kind::String&) -> Converted<UserContent> {
            return tl::unexpected(fail("Unsupported audio type: " + neutral::debug(audio.data)));
          },
          [](const Kind::Unknown&) -> Converted<UserContent> {
            return tl::unexpected(fail("Audio has no body"));
          },
      },
      audio.data.value);
}

// UserContent has no document alternative, so an accepted document becomes a text part. Base64
// data is passed on in its encoded form, and a string is copied unchanged.
Converted<UserContent> document_part(const neutral::Document& document) {
  if (const auto* b64 = std::get_if<Kind::Base64>(&document.data.value)) {
    return UserContent{UserContent::Text{b64->value}};
  }
  if (const auto* text = std::get_if<Kind::String>(&document.data.value)) {
    return UserContent{UserContent::Text{text->value}};
  }
  return tl::unexpected(fail("Documents must be base64 or a string"));
}

// Text and summary blocks give their text, redacted ones their data; encrypted ones nothing.
std::string reasoning_text(const neutral::Reasoning& reasoning) {
  std::string out;
  bool first = true;
  for (const auto& block : reasoning.content) {
    // A pointer avoids copying the text and keeps two cases apart: null means the block has
    // nothing to show, while an empty string is still a piece.
    const std::string* piece = std::visit(
        Overloaded{
            [](const neutral::ReasoningContent::Text& t) -> const std::string* { return &t.text; },
            [](const neutral::ReasoningContent::Summary& s) -> const std::string* {
              return &s.value;
            },
            [](const neutral::ReasoningContent::Redacted& r) -> const std::string* {
              return &r.data;
            },
            [](const neutral::ReasoningContent::Encrypted&) -> const std::string* {
              return nullptr;
            },
        },
        block.value);
    // Skipping ahead of the separator keeps an encrypted block from leaving an empty line: "a",
    // encrypted, "b" gives "a\nb".
    if (!piece) continue;
    // The flag, not the emptiness of out, decides on the separator, so an empty first piece still
    // counts: "" and "b" give "\nb".
    if (!first) out.push_back('\n');
    out += *piece;
    first = false;
  }
  return out;
}

// Sorts the items into text, tool calls and reasoning. Order is kept within each group but not
// between them: text, call, text becomes two text parts and one call.
Converted<std::vector<Message>> assistant_messages(const neutral::Message::Assistant& assistant) {
  Message::Assistant out;
  std::string reasoning;
  for (const auto& item : assistant.content) {
    if (const auto* text = std::get_if<neutral::Text>(&item.value)) {
      out.content.push_back(AssistantContent{AssistantContent::Text{text->text}});
    } else if (const auto* call = std::get_if<neutral::ToolCall>(&item.value)) {
      out.tool_calls.push_back(tool_call_from(*call));
    } else if (const auto* r = std::get_if<neutral::Reasoning>(&item.value)) {
      // Line feeds join the blocks inside one reasoning item; separate items are appended
      // directly, so "a" and "b" give "ab".
      reasoning += reasoning_text(*r);
    } else {
      return tl::unexpected(
          fail("The OpenAI Completions API doesn't support image content in assistant messages!"));
    }
  }
  // An empty list is a success, and the caller simply has nothing to send. Reasoning alone does
  // not keep the message and is dropped here, whereas a text item with an empty string does keep
  // it.
  if (out.content.empty() && out.tool_calls.empty()) return std::vector<Message>();
  // Left unset when empty, so the JSON writer omits the member instead of sending an empty string.
  if (!reasoning.empty()) out.reasoning_content = std::move(reasoning);
  return std::vector<Message>{Message{std::move(out)}};
}

// The one shape for text, shared by the system, user, assistant and tool-result writers.
json::Value text_part(const std::string& text) {
  json::Value part = json::Value::object();
  part["type"] = "text";
  part["text"] = text;
  return part;
}

json::Value to_json(const UserContent& part) {
  json::Value out = json::Value::object();
  // The text case replaces the whole object, while the other cases fill in the one created above.
  std::visit(Overloaded{
                 [&](const UserContent::Text& t) { out = text_part(t.text); },
                 [&](const UserContent::Image& i) {
                   out["type"] = "image_url";
                   out["image_url"] = to_json(i.image_url);
                 },
                 [&](const UserContent::Audio& a) {
                   out["type"] = "audio";
                   out["input_audio"] = to_json(a.input_audio);
                 },
             },
             part.value);
  return out;
}

json::Value to_json(const AssistantContent& part) {
  json::Value out = json::Value::object();
  std::visit(Overloaded{
                 [&](const AssistantContent::Text& t) { out = text_part(t.text); },
                 [&](const AssistantContent::Refusal& r) {
                   out["type"] = "refusal";
                   out["refusal"] = r.refusal;
                 },
             },
             part.value);
  return out;
}

// The form held decides the form written: a string gives a bare JSON string, a list gives an array
// of text parts, and an empty list gives an empty array.
json::Value to_json(const ToolResultContentValue& content) {
  if (const auto* text = std::get_if<std::string>(&content.value)) return *text;
  json::Value parts = json::Value::array();
  for (const auto& part : std::get<std::vector<ToolResultContent>>(content.value)) {
    parts.push_back(text_part(part.text));
  }
  return parts;
}

}  // namespace

ToolResultContentValue ToolResultContentValue::to_array() const {
  if (const auto* text = std::get_if<std::string>(&value)) {
    // An empty text still yields one part, so this branch never produces an empty list.
    return {std::vector<ToolResultContent>{ToolResultContent{*text}}};
  }
  return *this;
}

// The arguments stay a JSON value at this stage; they are turned into a string only when the call
// is written by to_json.
ToolCall tool_call_from(const neutral::ToolCall& call) {
  return ToolCall{call.id, Function{call.function.name, call.function.arguments}};
}

// One non-text item fails the entire result, even when texts came before it. The texts "a" and "b"
// become the single string "a\nb", not a list of parts.
Converted<Message> tool_message_from(const neutral::ToolResult& result) {
  std::string text;
  bool first = true;
  for (const auto& item : result.content) {
    const auto* piece = std::get_if<neutral::Text>(&item.value);
    if (!piece) {
      return tl::unexpected(
          fail("OpenAI does not support images in tool results. Tool results must be text."));
    }
    if (!first) text.push_back('\n');
    text += piece->text;
    first = false;
  }
  return Message{Message::ToolResult{result.id, ToolResultContentValue{std::move(text)}}};
}

// The tool-result case concerns direct callers: messages_from returns its tool messages before it
// reaches this function, so it never passes a result in.
Converted<UserContent> user_content_from(const neutral::UserContent& item) {
  return std::visit(Overloaded{
                        [](const neutral::Text& t) -> Converted<UserContent> {
                          return UserContent{UserContent::Text{t.text}};
                        },
                        [](const neutral::Image& i) { return image_part(i); },
                        [](const neutral::Audio& a) { return audio_part(a); },
                        [](const neutral::Video&) -> Converted<UserContent> {
                          return tl::unexpected(fail("Video is in unsupported format"));
                        },
                        [](const neutral::Document& d) { return document_part(d); },
                        [](const neutral::ToolResult&) -> Converted<UserContent> {
                          return tl::unexpected(fail("Tool result is in unsupported format"));
                        },
                    },
                    item.value);
}

Converted<std::vector<Message>> messages_from(const neutral::Message& message) {
  return std::visit(
      Overloaded{
          [](const neutral::Message::System& s) -> Converted<std::vector<Message>> {
            // The text becomes a list of exactly one part, and the name stays unset.
            return std::vector<Message>{Message{Message::System{
                neutral::OneOrMany<SystemContent>::one(SystemContent{s.content}), std::nullopt}}};
          },
          [](const neutral::Message::User& u) -> Converted<std::vector<Message>> {
            // A first pass looks only for tool results, because their presence changes what the
            // whole message becomes.
            std::vector<Message> tools;
            for (const auto& item : u.content) {
              if (const auto* result = std::get_if<neutral::ToolResult>(&item.value)) {
                auto tool = tool_message_from(*result);
                if (!tool) return tl::unexpected(std::move(tool.error()));
                tools.push_back(std::move(*tool));
              }
            }
            // With any result present, the other items are not even converted: a video beside a
            // tool result is dropped without an error, though a video in a message without results
            // fails.
            if (!tools.empty()) return tools;
            std::vector<UserContent> parts;
            for (const auto& item : u.content) {
              auto part = user_content_from(item);
              if (!part) return tl::unexpected(std::move(part.error()));
              parts.push_back(std::move(*part));
            }
            // Each failed conversion has already returned, so parts holds one entry per item, in
            // the original order.
            auto content = neutral::OneOrMany<UserContent>::many(std::move(parts));
            return std::vector<Message>{Message{Message::User{std::move(*content), std::nullopt}}};
          },
          [](const neutral::Message::Assistant& a) { return assistant_messages(a); },
      },
      message.value);
}

json::Value to_json(const ImageUrl& image_url) {
  json::Value out = json::Value::object();
  out["url"] = image_url.url;
  // Written even when it is Auto, so the member is always present.
  out["detail"] = std::string(neutral::json_name(image_url.detail));
  return out;
}

json::Value to_json(const InputAudio& input_audio) {
  json::Value out = json::Value::object();
  out["data"] = input_audio.data;
  out["format"] = std::string(neutral::json_name(input_audio.format));
  return out;
}

json::Value to_json(const ToolCall& call) {
  json::Value function = json::Value::object();
  function["name"] = call.function.name;
  // The API expects the arguments as a string containing JSON, not as a nested object, hence the
  // serialize step.
  function["arguments"] = json::stringified_json::serialize(call.function.arguments);
  json::Value out = json::Value::object();
  out["id"] = call.id;
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

// The role is fixed by the alternative held, and optional members appear only when set. The
// statements follow the wire order promised in the header, so keep their sequence when adding a
// member.
json::Value to_json(const Message& message) {
  json::Value out = json::Value::object();
  std::visit(Overloaded{
                 [&](const Message::System& s) {
                   out["role"] = "system";
                   json::Value parts = json::Value::array();
                   // System content is always an array, even for one text, unlike user content
                   // below.
                   for (const auto& part : s.content) parts.push_back(text_part(part.text));
                   out["content"] = std::move(parts);
                   if (s.name) out["name"] = *s.name;
                 },
                 [&](const Message::User& u) {
                   out["role"] = "user";
                   const auto* only_text = std::get_if<UserContent::Text>(&u.content.first().value);
                   // Only a lone text is shortened to a plain string. Two texts, a text with an
                   // image, or a single image are written as an array of parts.
                   if (u.content.len() == 1 && only_text) {
                     out["content"] = only_text->text;
                   } else {
                     json::Value parts = json::Value::array();
                     for (const auto& part : u.content) parts.push_back(to_json(part));
                     out["content"] = std::move(parts);
                   }
                   if (u.name) out["name"] = *u.name;
                 },
                 [&](const Message::Assistant& a) {
                   out["role"] = "assistant";
                   // A message with only tool calls has no content member at all, neither null nor
                   // an empty array.
                   if (!a.content.empty()) {
                     json::Value parts = json::Value::array();
                     for (const auto& part : a.content) parts.push_back(to_json(part));
                     out["content"] = std::move(parts);
                   }
                   if (a.refusal) out["refusal"] = *a.refusal;
                   // The doubled braces make an object with the single member "id", not an array
                   // of two strings.
                   if (a.audio) out["audio"] = json::Value{{"id", a.audio->id}};
                   if (a.name) out["name"] = *a.name;
                   // The member is left out when there are no calls, so an empty array is never
                   // sent.
                   if (!a.tool_calls.empty()) {
                     json::Value calls = json::Value::array();
                     for (const auto& call : a.tool_calls) calls.push_back(to_json(call));
                     out["tool_calls"] = std::move(calls);
                   }
                   if (a.reasoning_content) out["reasoning_content"] = *a.reasoning_content;
                 },
                 [&](const Message::ToolResult& t) {
                   out["role"] = "tool";
                   out["tool_call_id"] = t.tool_call_id;
                   // Messages built by tool_message_from hold a string here; the list form comes
                   // from to_array.
                   out["content"] = to_json(t.content);
                 },
             },
             message.value);
  return out;
}

json::Value to_json(const std::vector<Message>& messages) {
  // Created explicitly as an array so that no messages gives [] and not null.
  json::Value out = json::Value::array();
  for (const auto& m : messages) out.push_back(to_json(m));
  return out;
}

}  // namespace quorl::providers::openai::completion
