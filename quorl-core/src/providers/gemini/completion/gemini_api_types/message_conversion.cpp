/*
 * Turns a neutral message into a Content by moving its pieces down through three layers.
 * content_try_from picks the role and passes the items of user and assistant messages to
 * content_of, which calls part_try_from for each; that visits the item and hands it to the helper
 * for its kind. Arguments are taken by value, so helpers may empty them as they go. A failure
 * starts in refuse, passes upward unchanged, and discards the parts built so far. Apart from a
 * trace event for tool text that is not JSON, nothing is shared or recorded between calls.
 */
#include "providers/gemini/completion/gemini_api_types/message_conversion.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "json/parse.hpp"
#include "telemetry/trace.hpp"
#include "text/utf8.hpp"

namespace quorl::providers::gemini::completion::gemini_api_types {
namespace {

namespace neutral = quorl::completion;
using neutral::DocumentSourceKind;

constexpr std::string_view kTypesTarget = "quorl::providers::gemini::completion::gemini_api_types";
constexpr std::string_view kYoutubePrefix = "https://www.youtube.com";

constexpr std::array<std::string_view, 9> kAudioMime = {"audio/wav", "audio/mp3",   "audio/aiff",
                                                        "audio/aac", "audio/ogg",   "audio/flac",
                                                        "audio/m4a", "audio/pcm16", "audio/pcm24"};
constexpr std::array<std::string_view, 5> kVideoMime = {"video/avi", "video/mp4", "video/mpeg",
                                                        "video/mov", "video/webm"};
// The enumerator's number is the index, so a table must list its names in the enum's order and
// have one for each enumerator. Adding or reordering enumerators means changing the table too, as
// nothing here checks the range.
template <class E, std::size_t N>
std::string mime(const std::array<std::string_view, N>& table, E v) {
  return std::string(table[static_cast<std::size_t>(v)]);
}

// Returns the bare unexpected instead of a full result, which lets the same call serve functions
// that yield a Part and those that yield a PartKind.
tl::unexpected<MessageError> refuse(std::string reason) {
  return tl::unexpected(MessageError::conversion(std::move(reason)));
}

// A plain part: not a thought, no signature, no additional parameters. Callers that need one of
// these build the Part themselves.
Part part_of(PartKind kind) { return Part{false, std::nullopt, std::move(kind), std::nullopt}; }

Part text_part(std::string text) { return part_of(PartKind{PartKind::Text{std::move(text)}}); }

// Rust's Utf8Error wording for the first bad sequence; nullopt when the bytes are UTF-8.
std::optional<std::string> utf8_fault(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    // The decoder moves i forward on failure as well, which is why start is saved first: i - start
    // is then the length of the bad sequence.
    if (quorl::text::decode_utf8(s, i)) continue;
    // A sequence that was valid as far as the text goes is incomplete, not invalid.
    const auto lead = static_cast<unsigned char>(s[start]);
    // 0xC2 to 0xF4 are the bytes that can begin a multi-byte sequence. A stray 0x80 as the last
    // byte also ends with i at the end of the text, but is reported as invalid because of this
    // range.
    if (lead >= 0xC2 && lead <= 0xF4 && i == s.size()) {
      return fmt::format("incomplete utf-8 byte sequence from index {}", start);
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", i - start, start);
  }
  return std::nullopt;
}

// Gives the six-bit value of a symbol, for example 'c' is 2 + 26 = 28. Anything else gives -1,
// including '=', which decode_base64_strict has to handle itself.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Never fails: the text 42 becomes a number, while the text sunny does not parse and is kept as a
// string. The text may be moved only after parsing has failed, since the fallback needs it whole.
neutral::Value tool_result_value(std::string text) {
  auto parsed = json::parse(text);
  if (parsed) return std::move(*parsed);
  // Tested first so that the error text is not built when tracing is off.
  if (telemetry::enabled(telemetry::Level::Trace, kTypesTarget)) {
    telemetry::event(telemetry::Level::Trace, kTypesTarget,
                     "Tool result is not a valid JSON, treat it as normal string",
                     {{"error", parsed.error().to_string()}});
  }
  return neutral::Value(std::move(text));
}

tl::expected<Part, MessageError> tool_result_part(neutral::ToolResult result) {
  std::optional<neutral::Value> response;
  std::optional<std::vector<FunctionResponsePart>> parts;
  for (auto& item : std::move(result.content).into_vec()) {
    if (auto* text = std::get_if<neutral::Text>(&item.value)) {
      neutral::Value value = tool_result_value(std::move(text->text));
      // An empty response marks that no text has been seen yet. Images do not touch it, so the
      // first text gets "result" even when images come before it, and a result made of images
      // alone leaves the response absent.
      if (!response) {
        response = neutral::Value::object();
        (*response)["result"] = std::move(value);
      } else {
        (*response)["text"] = std::move(value);
      }
      continue;
    }
    auto& image = std::get<neutral::Image>(item.value);
    FunctionResponsePart part;
    // Inline data cannot go out without a media type, but a URL can: in that branch a missing type
    // is passed on as absent.
    if (auto* b64 = std::get_if<DocumentSourceKind::Base64>(&image.data.value)) {
      if (!image.media_type) return refuse("Image media type is required for Gemini tool results");
      part.inline_data =
          FunctionResponseInlineData{std::string(neutral::to_mime_type(*image.media_type)),
                                     std::move(b64->value), std::nullopt};
    } else if (auto* url = std::get_if<DocumentSourceKind::Url>(&image.data.value)) {
      std::optional<std::string> type;
      if (image.media_type) type = std::string(neutral::to_mime_type(*image.media_type));
      part.file_data = FileData{std::move(type), std::move(url->value)};
    } else {
      return refuse("Unsupported image source kind for tool results");
    }
    // Created on the first image, so a result with text only has no parts list at all, as opposed
    // to an empty one.
    if (!parts) parts.emplace();
    parts->push_back(std::move(part));
  }
  return part_of(PartKind{FunctionResponse{std::move(result.id), std::move(response),
                                           std::move(parts), std::move(result.call_id)}});
}

// GIF and SVG are refused here and not in part_kind_try_from. The rule therefore covers user and
// assistant images, but not images inside tool results, which tool_result_part converts by itself.
tl::expected<Part, MessageError> image_part(neutral::Image image) {
  if (!image.media_type) return refuse("Media type for image is required for Gemini");
  if (*image.media_type == neutral::ImageMediaType::GIF ||
      *image.media_type == neutral::ImageMediaType::SVG) {
    return refuse("Unsupported image media type " + neutral::debug(*image.media_type));
  }
  auto kind = part_kind_try_from(*image.media_type, std::move(image.data));
  if (!kind) return tl::unexpected(std::move(kind.error()));
  return part_of(std::move(*kind));
}

// The media type is tested before the source, so audio lacking both a type and a body is reported
// as lacking the type. The visitor has an overload for each source kind, and a new kind will not
// compile until it is given one.
tl::expected<Part, MessageError> audio_part(neutral::Audio audio) {
  if (!audio.media_type) return refuse("A mime type is required for audio inputs to Gemini");
  std::string type = mime(kAudioMime, *audio.media_type);
  struct Visitor {
    // Refers to the local string of audio_part, which outlives the visit. Only one overload runs,
    // so the string is moved from at most once.
    std::string& type;
    tl::expected<Part, MessageError> operator()(DocumentSourceKind::Url& v) const {
      return part_of(PartKind{FileData{std::move(type), std::move(v.value)}});
    }
    tl::expected<Part, MessageError> operator()(DocumentSourceKind::Base64& v) const {
      return part_of(PartKind{Blob{std::move(type), std::move(v.value)}});
    }
    tl::expected<Part, MessageError> operator()(DocumentSourceKind::Raw&) const {
      return refuse("Raw files not supported, encode as base64 first");
    }
    tl::expected<Part, MessageError> operator()(DocumentSourceKind::String&) const {
      return refuse("Strings cannot be used as audio files!");
    }
    tl::expected<Part, MessageError> operator()(DocumentSourceKind::Unknown&) const {
      return refuse("Content has no body");
    }
  };
  return std::visit(Visitor{type}, audio.data.value);
}

tl::expected<Part, MessageError> video_part(neutral::Video video) {
  std::optional<std::string> type;
  if (video.media_type) type = mime(kVideoMime, *video.media_type);
  // Starts out as the failure, so a source that matches none of the branches below ends in "Video
  // has no body".
  tl::expected<PartKind, MessageError> kind = refuse("Video has no body");
  if (auto* url = std::get_if<DocumentSourceKind::Url>(&video.data.value)) {
    if (!type && !url->value.starts_with(kYoutubePrefix)) {
      return refuse("A mime type is required for non-Youtube video file inputs to Gemini");
    }
    kind = PartKind{FileData{std::move(type), std::move(url->value)}};
  } else if (auto* b64 = std::get_if<DocumentSourceKind::Base64>(&video.data.value)) {
    if (!type) return refuse("A media type is expected for base64 encoded strings");
    kind = PartKind{Blob{std::move(*type), std::move(b64->value)}};
  } else if (std::holds_alternative<DocumentSourceKind::Raw>(video.data.value)) {
    return refuse("Raw file data not supported, encode as base64 first");
  } else if (std::holds_alternative<DocumentSourceKind::String>(video.data.value)) {
    return refuse("Strings cannot be used as video files!");
  }
  if (!kind) return tl::unexpected(std::move(kind.error()));
  // Only video keeps its additional parameters, flattened into the part.
  return Part{false, std::nullopt, std::move(*kind), std::move(video.additional_params)};
}

// A URL is passed on as a file reference whatever the document type. For content held in the
// message the type decides: PDF stays inline data, and every other type becomes a text part, which
// carries no MIME type.
tl::expected<Part, MessageError> document_part(neutral::Document document) {
  if (!document.media_type) {
    return refuse("A mime type is required for document inputs to Gemini");
  }
  const bool pdf = *document.media_type == neutral::DocumentMediaType::PDF;
  std::string type = std::string(neutral::mime_type(*document.media_type));
  auto& source = document.data.value;
  if (auto* url = std::get_if<DocumentSourceKind::Url>(&source)) {
    return part_of(PartKind{FileData{std::move(type), std::move(url->value)}});
  }
  if (auto* b64 = std::get_if<DocumentSourceKind::Base64>(&source)) {
    // PDF data is forwarded still encoded, so a fault in its base64 is not noticed here.
    if (pdf) return part_of(PartKind{Blob{std::move(type), std::move(b64->value)}});
    auto decoded = decode_base64_strict(b64->value);
    if (!decoded) return refuse("Failed to decode base64: " + decoded.error());
    // The decoded bytes are about to become a text part, so they must be valid UTF-8. The fault
    // text gives the byte index within the decoded document, not within the base64.
    if (auto fault = utf8_fault(*decoded)) return refuse("Invalid UTF-8 in document: " + *fault);
    return text_part(std::move(*decoded));
  }
  if (auto* text = std::get_if<DocumentSourceKind::String>(&source)) {
    // The string goes into the blob as it stands; no encoding is applied on the way.
    if (pdf) return part_of(PartKind{Blob{std::move(type), std::move(text->value)}});
    return text_part(std::move(text->value));
  }
  if (std::holds_alternative<DocumentSourceKind::Raw>(source)) {
    return refuse("Raw files not supported, encode as base64 first");
  }
  return refuse("Document has no body");
}

Part reasoning_part(neutral::Reasoning reasoning) {
  std::string text;
  bool first = true;
  std::optional<std::string> signature;
  for (auto& block : reasoning.content) {
    const std::string* piece = nullptr;
    if (auto* t = std::get_if<neutral::ReasoningContent::Text>(&block.value)) {
      piece = &t->text;
      // Only text blocks can supply the signature, and once one is found later ones are ignored.
      if (!signature && t->signature) signature = t->signature;
    } else if (auto* r = std::get_if<neutral::ReasoningContent::Redacted>(&block.value)) {
      piece = &r->data;
    } else if (auto* s = std::get_if<neutral::ReasoningContent::Summary>(&block.value)) {
      piece = &s->value;
    }
    // A block of another kind is skipped before the separator is added, so it leaves no blank line
    // behind.
    if (!piece) continue;
    // A flag is used because testing for empty text would lose a separator: the blocks "" and "b"
    // must give a line feed followed by b.
    if (!first) text.push_back('\n');
    first = false;
    text += *piece;
  }
  return Part{true, std::move(signature), PartKind{PartKind::Text{std::move(text)}}, std::nullopt};
}

// Serves both user and assistant items, with the item type selecting the part_try_from overload.
// Parts keep the order of the items.
template <class Item>
tl::expected<Content, MessageError> content_of(neutral::OneOrMany<Item> items, Role role) {
  Content out{{}, role};
  for (auto& item : std::move(items).into_vec()) {
    auto part = part_try_from(std::move(item));
    if (!part) return tl::unexpected(std::move(part.error()));
    out.parts.push_back(std::move(*part));
  }
  return out;
}

}  // namespace

// Works in groups of four symbols, each giving up to three bytes. Empty text passes the length
// test and decodes to an empty string.
tl::expected<std::string, std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return tl::unexpected(std::string("Invalid input length"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int values[4];
    std::size_t padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // '=' counts as padding only in the last two places of the final group. Its value of 0 keeps
      // the bit arithmetic below uniform.
      if (c == '=' && last && k >= 2) {
        values[k] = 0;
        ++padding;
        continue;
      }
      // Once padding has begun, any symbol other than '=' is a fault even if it is in the
      // alphabet: "ab=c" gives "Invalid symbol 99, offset 3.". A misplaced '=', as in "a===", is
      // reported as invalid padding instead.
      values[k] = padding > 0 ? -1 : base64_value(c);
      if (values[k] < 0) {
        if (c == '=') return tl::unexpected(std::string("Invalid padding"));
        return tl::unexpected(
            fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(c), i + k));
      }
    }
    // Four six-bit values make 24 bits. For "aGk=" they are 26, 6, 36 and 0, which give 0x686900;
    // with one padding sign the bytes 0x68 and 0x69 are kept, the text "hi".
    const std::uint32_t bits = (static_cast<std::uint32_t>(values[0]) << 18) |
                               (static_cast<std::uint32_t>(values[1]) << 12) |
                               (static_cast<std::uint32_t>(values[2]) << 6) |
                               static_cast<std::uint32_t>(values[3]);
    // Canonical: the bits below the last kept byte must be zero.
    if ((padding == 1 && (bits & 0xFF) != 0) || (padding == 2 && (bits & 0xFFFF) != 0)) {
      // Points at the last symbol before the padding. "aGl=" gives 0x686940, whose low byte is not
      // zero, so the error names symbol 108 at offset 2.
      const std::size_t at = i + 3 - padding;
      return tl::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                        static_cast<unsigned char>(text[at]), at));
    }
    out.push_back(static_cast<char>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

// Does not judge the media type, so callers that accept only some image types must check before
// calling. Base64 and String sources both enter the blob unchanged.
tl::expected<PartKind, MessageError> part_kind_try_from(neutral::ImageMediaType media_type,
                                                        DocumentSourceKind source) {
  std::string type = std::string(neutral::to_mime_type(media_type));
  if (auto* url = std::get_if<DocumentSourceKind::Url>(&source.value)) {
    return PartKind{FileData{std::move(type), std::move(url->value)}};
  }
  if (auto* b64 = std::get_if<DocumentSourceKind::Base64>(&source.value)) {
    return PartKind{Blob{std::move(type), std::move(b64->value)}};
  }
  if (auto* text = std::get_if<DocumentSourceKind::String>(&source.value)) {
    return PartKind{Blob{std::move(type), std::move(text->value)}};
  }
  if (std::holds_alternative<DocumentSourceKind::Raw>(source.value)) {
    return refuse("Raw files not supported, encode as base64 first");
  }
  return refuse("Can't convert an unknown document source");
}

// The item is this function's own copy, and visiting it as an lvalue lets each overload move the
// contents out. An item kind without an overload is a compile error.
tl::expected<Part, MessageError> part_try_from(neutral::UserContent item) {
  struct Visitor {
    tl::expected<Part, MessageError> operator()(neutral::Text& v) const {
      return text_part(std::move(v.text));
    }
    tl::expected<Part, MessageError> operator()(neutral::ToolResult& v) const {
      return tool_result_part(std::move(v));
    }
    tl::expected<Part, MessageError> operator()(neutral::Image& v) const {
      return image_part(std::move(v));
    }
    tl::expected<Part, MessageError> operator()(neutral::Audio& v) const {
      return audio_part(std::move(v));
    }
    tl::expected<Part, MessageError> operator()(neutral::Video& v) const {
      return video_part(std::move(v));
    }
    tl::expected<Part, MessageError> operator()(neutral::Document& v) const {
      return document_part(std::move(v));
    }
  };
  return std::visit(Visitor{}, item.value);
}

tl::expected<Part, MessageError> part_try_from(neutral::AssistantContent item) {
  struct Visitor {
    tl::expected<Part, MessageError> operator()(neutral::Text& v) const {
      return text_part(std::move(v.text));
    }
    tl::expected<Part, MessageError> operator()(neutral::ToolCall& v) const {
      // The part is not marked as a thought even though it may carry a signature; only
      // reasoning_part sets that flag.
      return Part{false, std::move(v.signature),
                  PartKind{FunctionCall{std::move(v.function.name), std::move(v.function.arguments),
                                        std::move(v.call_id)}},
                  std::nullopt};
    }
    tl::expected<Part, MessageError> operator()(neutral::Reasoning& v) const {
      return reasoning_part(std::move(v));
    }
    tl::expected<Part, MessageError> operator()(neutral::Image& v) const {
      // Images from the assistant obey the same media type rules as those from the user.
      return image_part(std::move(v));
    }
  };
  return std::visit(Visitor{}, item.value);
}

tl::expected<Content, MessageError> content_try_from(neutral::Message message) {
  if (auto* system = std::get_if<neutral::Message::System>(&message.value)) {
    // System text is a single string and not a list of items, so it is made into a one-part
    // content directly and cannot fail.
    return Content{{text_part(std::move(system->content))}, Role::User};
  }
  if (auto* user = std::get_if<neutral::Message::User>(&message.value)) {
    return content_of(std::move(user->content), Role::User);
  }
  // Assistant is the alternative left over after the two tests above. If the message gained a
  // further one, std::get would throw here instead of returning an error.
  auto& assistant = std::get<neutral::Message::Assistant>(message.value);
  return content_of(std::move(assistant.content), Role::Model);
}

}  // namespace quorl::providers::gemini::completion::gemini_api_types
