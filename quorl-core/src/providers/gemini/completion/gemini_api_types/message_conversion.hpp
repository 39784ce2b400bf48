// Conversion of the provider-neutral conversation into generate-content contents: one content
// per message, one part per content item, the first item that cannot be converted ending the
// conversion with a "Message conversion error: ..." that names why.
//
// Tool results become function responses named after the result's id: the first text item
// (parsed as JSON when it is JSON, else kept as a string) under "result", the last later one
// under "text", images as response parts. Tool calls carry their signature back as the part's
// thought signature; a reasoning item becomes one thought text part joining its blocks with line
// feeds, signed with the first signed text block. Media go as inline data or file references by
// fixed MIME tables; text documents given as base64 are decoded strictly (standard alphabet,
// canonical "=" padding) and must be UTF-8.
#pragma once

#include <tl/expected.hpp>
#include <utility>

#include "completion/message.hpp"
#include "providers/gemini/completion/gemini_api_types/content.hpp"

namespace quorl::providers::gemini::completion::gemini_api_types {

using quorl::completion::MessageError;

// Content::try_from: System and User messages give role user, Assistant messages role model.
tl::expected<Content, MessageError> content_try_from(quorl::completion::Message message);
tl::expected<Part, MessageError> part_try_from(quorl::completion::UserContent item);
tl::expected<Part, MessageError> part_try_from(quorl::completion::AssistantContent item);
// The shared rule for images: URL as file data, base64 and plain strings as inline data.
tl::expected<PartKind, MessageError> part_kind_try_from(
    quorl::completion::ImageMediaType media_type, quorl::completion::DocumentSourceKind source);

// Standard base64 with canonical padding; the error describes the first fault.
tl::expected<std::string, std::string> decode_base64_strict(std::string_view text);

}  // namespace quorl::providers::gemini::completion::gemini_api_types
