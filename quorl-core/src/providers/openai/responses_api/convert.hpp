// Conversion of one neutral message into the Responses input items that stand for it.
//
// Parts keep their order and mostly get an item each (three user text parts give three user
// message items), except that an assistant message's reasoning items come first, ahead of its
// other items. A part the API cannot carry fails the whole message with a RequestError (a
// missing call id, raw data, an unsupported data source of an image or PDF) or a ProviderError
// (audio, video, non-text tool-result parts, non-PDF documents that are not inline text,
// assistant images, reasoning without an id); no item of that message is returned.
#pragma once

#include <tl/expected.hpp>
#include <vector>

#include "completion/completion_error.hpp"
#include "completion/message.hpp"
#include "providers/openai/responses_api/request.hpp"

namespace quorl::providers::openai::responses_api {

tl::expected<std::vector<InputItem>, quorl::completion::CompletionError> input_items_from(
    const quorl::completion::Message& message);

// The reasoning as a reasoning item: text and summary blocks become summary parts (signatures
// dropped), the first encrypted or redacted block the encrypted content; no status. Fails
// without an id.
tl::expected<OpenAIReasoning, quorl::completion::MessageError> openai_reasoning_from_core(
    const quorl::completion::Reasoning& reasoning);

}  // namespace quorl::providers::openai::responses_api
