/*
 * Turns one neutral message into a list of Responses input items, or into the first error met.
 * input_items_from picks the branch by role: system text becomes one item, user parts go one at a
 * time through user_part_items to a helper for their kind, and assistant parts are gathered by
 * assistant_items, which calls openai_reasoning_from_core for reasoning. Each helper returns a
 * whole list or an error, and callers append a list only after checking it. Nothing is kept
 * between calls.
 */
#include "providers/openai/responses_api/convert.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace quorl::providers::openai::responses_api {
namespace {

namespace neutral = quorl::completion;
using neutral::CompletionError;
using Kind = neutral::DocumentSourceKind;
using Items = tl::expected<std::vector<InputItem>, CompletionError>;

constexpr const char* kRawData = "Raw file data not supported, encode as base64 first";
constexpr const char* kOnlyText = "This thing only supports text!";

std::string missing_call_id(std::string_view what) {
  return std::string(what) + " `call_id` is required for OpenAI Responses API";
}

InputItem user_item(UserContent part) {
  return InputItem{Role::User,
                   {Message{Message::User{neutral::OneOrMany<UserContent>::one(std::move(part)),
                                          std::nullopt}}}};
}

CompletionError unsupported(const neutral::UserContent& part) {
  return CompletionError::provider("Unsupported message: " + neutral::debug(part));
}

Items one(InputItem item) { return std::vector<InputItem>{std::move(item)}; }

// Gives each text of the result its own item under the same call id, so a result with call id "c1"
// and the texts "a" and "b" becomes two items for "c1". A non-text part anywhere drops the items
// already built.
Items tool_result_items(const neutral::ToolResult& result) {
  if (!result.call_id) {
    // Without a call id the result fails either way; the first part only decides which error comes
    // back, a request error for text and a provider error for anything else.
    if (std::holds_alternative<neutral::Text>(result.content.first().value)) {
      return tl::unexpected(CompletionError::request(missing_call_id("Tool result")));
    }
    return tl::unexpected(CompletionError::provider(kOnlyText));
  }
  std::vector<InputItem> out;
  for (const auto& content : result.content) {
    const auto* text = std::get_if<neutral::Text>(&content.value);
    if (!text) return tl::unexpected(CompletionError::provider(kOnlyText));
    out.push_back(
        InputItem{std::nullopt, {ToolResult{*result.call_id, text->text, ToolStatus::Completed}}});
  }
  return out;
}

// The source kind picks the form: a URL is passed on as it is, base64 data is packed into a data
// URL, and raw bytes or other sources fail as request errors. Detail falls back to Auto when the
// image names none.
Items image_items(const neutral::Image& image) {
  const auto detail = image.detail.value_or(neutral::ImageDetail::Auto);
  if (const auto* url = std::get_if<Kind::Url>(&image.data.value)) {
    return one(user_item({UserContent::InputImage{url->value, detail}}));
  }
  if (const auto* b64 = std::get_if<Kind::Base64>(&image.data.value)) {
    std::string mime =
        image.media_type ? std::string(neutral::to_mime_type(*image.media_type)) : "";
    // With media type image/png and the data "QUJD" the URL reads "data:image/png;base64,QUJD".
    return one(
        user_item({UserContent::InputImage{"data:" + mime + ";base64," + b64->value, detail}}));
  }
  if (std::holds_alternative<Kind::Raw>(image.data.value)) {
    return tl::unexpected(CompletionError::request(kRawData));
  }
  return tl::unexpected(
      CompletionError::request("Unsupported document type: " + image.data.to_string()));
}

// A PDF travels as a file item with either the URL or the inline data filled in and the other left
// unset. `part` is the message part that holds `document` and is needed only for the text of the
// last error.
Items document_items(const neutral::Document& document, const neutral::UserContent& part) {
  if (document.media_type == neutral::DocumentMediaType::PDF) {
    if (const auto* url = std::get_if<Kind::Url>(&document.data.value)) {
      return one(user_item({UserContent::InputFile{url->value, std::nullopt, "document.pdf"}}));
    }
    if (const auto* b64 = std::get_if<Kind::Base64>(&document.data.value)) {
      return one(user_item({UserContent::InputFile{
          std::nullopt, "data:application/pdf;base64," + b64->value, "document.pdf"}}));
    }
    if (std::holds_alternative<Kind::Raw>(document.data.value)) {
      return tl::unexpected(CompletionError::request(kRawData));
    }
    // For a PDF this covers a String source too, which only the branch for other media types
    // accepts.
    return tl::unexpected(
        CompletionError::request("Unsupported document type: " + document.data.to_string()));
  }
  if (const auto* b64 = std::get_if<Kind::Base64>(&document.data.value)) {
    return one(user_item({UserContent::InputText{b64->value}}));
  }
  if (const auto* text = std::get_if<Kind::String>(&document.data.value)) {
    return one(user_item({UserContent::InputText{text->value}}));
  }
  return tl::unexpected(unsupported(part));
}

Items user_part_items(const neutral::UserContent& part) {
  if (const auto* text = std::get_if<neutral::Text>(&part.value)) {
    return one(user_item({UserContent::InputText{text->text}}));
  }
  if (const auto* result = std::get_if<neutral::ToolResult>(&part.value)) {
    return tool_result_items(*result);
  }
  if (const auto* image = std::get_if<neutral::Image>(&part.value)) return image_items(*image);
  if (const auto* document = std::get_if<neutral::Document>(&part.value)) {
    return document_items(*document, part);
  }
  return tl::unexpected(unsupported(part));  // audio, video
}

// Sorts the parts into two lists and joins them at the end, keeping the order within each: text,
// reasoning, tool call comes out as reasoning, text, tool call.
Items assistant_items(const neutral::Message::Assistant& assistant) {
  std::vector<InputItem> reasoning;
  std::vector<InputItem> others;
  for (const auto& part : assistant.content) {
    if (const auto* text = std::get_if<neutral::Text>(&part.value)) {
      // Each text becomes a message item of its own. All of them carry the same message id, or an
      // empty one when the message has none.
      others.push_back(
          InputItem{Role::Assistant,
                    {Message{Message::Assistant{neutral::OneOrMany<AssistantContentType>::one(
                                                    {AssistantContent{neutral::Text{text->text}}}),
                                                assistant.id.value_or(""), std::nullopt,
                                                ToolStatus::Completed}}}});
    } else if (const auto* call = std::get_if<neutral::ToolCall>(&part.value)) {
      // Only `call_id` is compulsory here, because a tool result item refers to its call by that
      // id; `call->id` becomes the item's own id.
      if (!call->call_id) {
        return tl::unexpected(CompletionError::request(missing_call_id("Assistant tool call")));
      }
      others.push_back(
          InputItem{std::nullopt,
                    {OutputFunctionCall{call->id, call->function.arguments, *call->call_id,
                                        call->function.name, ToolStatus::Completed}}});
    } else if (const auto* r = std::get_if<neutral::Reasoning>(&part.value)) {
      auto item = openai_reasoning_from_core(*r);
      // The conversion reports a MessageError, so its text is carried over into a provider error
      // to fit this function's error type.
      if (!item) return tl::unexpected(CompletionError::provider(item.error().to_string()));
      reasoning.push_back(InputItem{std::nullopt, {std::move(*item)}});
    } else {
      return tl::unexpected(CompletionError::provider(
          "Assistant image content is not supported in OpenAI Responses API"));
    }
  }
  for (auto& item : others) reasoning.push_back(std::move(item));
  return reasoning;
}

}  // namespace

tl::expected<OpenAIReasoning, neutral::MessageError> openai_reasoning_from_core(
    const neutral::Reasoning& reasoning) {
  if (!reasoning.id) {
    return tl::unexpected(neutral::MessageError::conversion(
        "An OpenAI-generated ID is required when using OpenAI reasoning items"));
  }
  OpenAIReasoning out{*reasoning.id, {}, std::nullopt, std::nullopt};
  for (const auto& block : reasoning.content) {
    if (const auto* text = std::get_if<neutral::ReasoningContent::Text>(&block.value)) {
      out.summary.push_back(ReasoningSummary{text->text});
    } else if (const auto* summary =
                   std::get_if<neutral::ReasoningContent::Summary>(&block.value)) {
      out.summary.push_back(ReasoningSummary{summary->value});
    } else if (out.encrypted_content) {
      // Reached by encrypted and redacted blocks once one has been stored. The test must stand
      // before the two branches below, or a later block would replace the first: Encrypted "a",
      // Text "b", Redacted "c" gives the encrypted content "a" and the summary "b".
      continue;
    } else if (const auto* enc = std::get_if<neutral::ReasoningContent::Encrypted>(&block.value)) {
      out.encrypted_content = enc->value;
    } else {
      // std::get throws on any other alternative, so this relies on Redacted being the only kind
      // left. A new kind of block needs a branch of its own above.
      out.encrypted_content = std::get<neutral::ReasoningContent::Redacted>(block.value).data;
    }
  }
  return out;
}

Items input_items_from(const neutral::Message& message) {
  if (const auto* system = std::get_if<neutral::Message::System>(&message.value)) {
    return one(
        InputItem{Role::System,
                  {Message{Message::System{
                      neutral::OneOrMany<SystemContent>::one({system->content}), std::nullopt}}}});
  }
  if (const auto* user = std::get_if<neutral::Message::User>(&message.value)) {
    std::vector<InputItem> out;
    for (const auto& part : user->content) {
      auto items = user_part_items(part);
      // Items of earlier parts are discarded with `out`, so the caller never gets half a message.
      if (!items) return items;
      for (auto& item : *items) out.push_back(std::move(item));
    }
    return out;
  }
  // Assistant is taken as the only role left; std::get would throw for a newly added one.
  return assistant_items(std::get<neutral::Message::Assistant>(message.value));
}

}  // namespace quorl::providers::openai::responses_api
