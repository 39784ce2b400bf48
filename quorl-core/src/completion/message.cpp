/*
 * Gives message values their text forms and builds the common messages. Media types and image
 * details are looked up in constant tables indexed by enumerator, which yield JSON names, debug
 * names and MIME types; only the lookup from a MIME type to an image type searches by text. The
 * factories wrap a single piece of text as user, assistant or reasoning content. Conversion errors
 * get a display text and a quoted debug text, which CompletionError takes over when it is built
 * from one.
 */
#include "completion/message.hpp"

#include <array>
#include <utility>

#include "json/debug_text.hpp"

namespace quorl::completion {
namespace {

// E marks which enum a table is for but is not part of the array type, so the compiler does not
// tell apart two tables of equal size. Each call must pair a table with its own enum.
template <class E, std::size_t N>
using Names = std::array<std::pair<std::string_view, std::string_view>, N>;

// Variant name, JSON name; indexed by the enumerator.
constexpr Names<ImageMediaType, 7> kImage{{{"JPEG", "jpeg"},
                                           {"PNG", "png"},
                                           {"GIF", "gif"},
                                           {"WEBP", "webp"},
                                           {"HEIC", "heic"},
                                           {"HEIF", "heif"},
                                           {"SVG", "svg"}}};
constexpr Names<AudioMediaType, 9> kAudio{{{"WAV", "wav"},
                                           {"MP3", "mp3"},
                                           {"AIFF", "aiff"},
                                           {"AAC", "aac"},
                                           {"OGG", "ogg"},
                                           {"FLAC", "flac"},
                                           {"M4A", "m4a"},
                                           {"PCM16", "pcm16"},
                                           {"PCM24", "pcm24"}}};
constexpr Names<VideoMediaType, 5> kVideo{
    {{"AVI", "avi"}, {"MP4", "mp4"}, {"MPEG", "mpeg"}, {"MOV", "mov"}, {"WEBM", "webm"}}};
// Row order is shared with kMimes in mime_type below, so a new document type needs a row at the
// same position in both. The debug names are not all upper case, so one column cannot be derived
// from the other.
constexpr Names<DocumentMediaType, 10> kDocument{{{"PDF", "pdf"},
                                                  {"TXT", "txt"},
                                                  {"RTF", "rtf"},
                                                  {"HTML", "html"},
                                                  {"CSS", "css"},
                                                  {"MARKDOWN", "markdown"},
                                                  {"CSV", "csv"},
                                                  {"XML", "xml"},
                                                  {"Javascript", "javascript"},
                                                  {"Python", "python"}}};
constexpr Names<ImageDetail, 3> kDetail{{{"Low", "low"}, {"High", "high"}, {"Auto", "auto"}}};

// E is deduced from the value and N from the table. The index is not range-checked, so the
// enumerators must run from 0 without gaps and each needs a row.
template <class E, std::size_t N>
const std::pair<std::string_view, std::string_view>& entry(const Names<E, N>& names, E v) {
  return names[static_cast<std::size_t>(v)];
}

}  // namespace

// The returned views point at string literals and stay valid for the whole run.
std::string_view json_name(ImageMediaType v) { return entry(kImage, v).second; }
std::string_view json_name(AudioMediaType v) { return entry(kAudio, v).second; }
std::string_view json_name(VideoMediaType v) { return entry(kVideo, v).second; }
std::string_view json_name(DocumentMediaType v) { return entry(kDocument, v).second; }
std::string_view json_name(ImageDetail v) { return entry(kDetail, v).second; }
// The debug forms come from the first column and are returned as owned strings.
std::string debug(ImageMediaType v) { return std::string(entry(kImage, v).first); }
std::string debug(AudioMediaType v) { return std::string(entry(kAudio, v).first); }
std::string debug(VideoMediaType v) { return std::string(entry(kVideo, v).first); }
std::string debug(DocumentMediaType v) { return std::string(entry(kDocument, v).first); }
std::string debug(ImageDetail v) { return std::string(entry(kDetail, v).first); }

namespace {
// Read in both directions: searched by name when parsing and indexed by enumerator in
// to_mime_type. Rows must therefore stay in enumerator order, although the search alone would work
// with any order. SVG shows why the names are spelled out: its MIME type is "image/svg+xml", not
// "image/" plus the JSON name.
constexpr std::array<std::pair<std::string_view, ImageMediaType>, 7> kImageMimes{{
    {"image/jpeg", ImageMediaType::JPEG},
    {"image/png", ImageMediaType::PNG},
    {"image/gif", ImageMediaType::GIF},
    {"image/webp", ImageMediaType::WEBP},
    {"image/heic", ImageMediaType::HEIC},
    {"image/heif", ImageMediaType::HEIF},
    {"image/svg+xml", ImageMediaType::SVG},
}};
}  // namespace

std::string_view mime_type(DocumentMediaType v) {
  // Same order as kDocument: index 1 is TXT there and "text/plain" here. The array is local, but
  // the view returned refers to a literal and outlives the call.
  constexpr std::array<std::string_view, 10> kMimes{"application/pdf",
                                                    "text/plain",
                                                    "text/rtf",
                                                    "text/html",
                                                    "text/css",
                                                    "text/markdown",
                                                    "text/csv",
                                                    "text/xml",
                                                    "application/x-javascript",
                                                    "application/x-python"};
  return kMimes[static_cast<std::size_t>(v)];
}

// The match is exact and case-sensitive, with no trimming of parameters. "image/png" gives PNG,
// while "image/PNG", "image/jpg" and "image/png; q=1" all give nullopt.
std::optional<ImageMediaType> image_media_type_from_mime_type(std::string_view mime) {
  for (const auto& [name, type] : kImageMimes) {
    if (name == mime) return type;
  }
  return std::nullopt;
}

std::string_view to_mime_type(ImageMediaType v) {
  return kImageMimes[static_cast<std::size_t>(v)].first;
}

// Text-like sources return their stored value unchanged, Base64 data included, however long. Raw
// bytes and unknown sources yield a fixed marker, so the result cannot be turned back into the
// source. A new alternative needs an overload here, or std::visit does not compile.
std::string DocumentSourceKind::to_string() const {
  struct Visitor {
    std::string operator()(const Url& v) const { return v.value; }
    std::string operator()(const Base64& v) const { return v.value; }
    std::string operator()(const Raw&) const { return "<binary data>"; }
    std::string operator()(const String& v) const { return v.value; }
    std::string operator()(const Unknown&) const { return "<unknown>"; }
  };
  return std::visit(Visitor{}, value);
}

Reasoning Reasoning::new_(std::string text) {
  return new_with_signature(std::move(text), std::nullopt);
}

// Yields reasoning with exactly one text block. The signature is stored in that block, beside the
// text it came with, and not on the reasoning as a whole; an id is added through with_id.
Reasoning Reasoning::new_with_signature(std::string text, std::optional<std::string> signature) {
  Reasoning r;
  r.content.push_back(
      ReasoningContent{ReasoningContent::Text{std::move(text), std::move(signature)}});
  return r;
}

Reasoning Reasoning::with_id(std::string id) && {
  // The parameter hides the member of the same name, so this-> is needed to reach the member.
  this->id = std::move(id);
  return std::move(*this);
}

Message Message::user(std::string text) {
  return {User{OneOrMany<UserContent>::one(UserContent::text(std::move(text)))}};
}

// The id belongs to the message, not to its text item, and nullopt leaves the message without one.
Message Message::assistant(std::string text, std::optional<std::string> id) {
  return {Assistant{std::move(id),
                    OneOrMany<AssistantContent>::one(AssistantContent::text(std::move(text)))}};
}

// Returns a copy of the first text item of a user message and ignores later ones: an image
// followed by texts "a" and "b" gives "a". Other message kinds, and user messages without text,
// give nullopt. An empty first text still counts and comes back as an empty string.
std::optional<std::string> Message::rag_text() const {
  const auto* user = std::get_if<User>(&value);
  if (!user) return std::nullopt;
  for (const auto& item : user->content) {
    if (const auto* text = std::get_if<Text>(&item.value)) return text->text;
  }
  return std::nullopt;
}

// std::get throws if the error holds another alternative, so a new one must be handled here and in
// debug. Inside a CompletionError this text follows "RequestError: ".
std::string MessageError::to_string() const {
  return "Message conversion error: " + std::get<ConversionError>(value).reason;
}

std::string MessageError::debug() const {
  return "ConversionError(" + json::debug_quote(std::get<ConversionError>(value).reason) + ")";
}

}  // namespace quorl::completion
