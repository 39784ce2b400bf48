#pragma once

// The conversation bookkeeping of the prompt loop.

#include <optional>
#include <string>
#include <vector>

#include "completion/message.hpp"
#include "completion/one_or_many.hpp"

namespace quorl::agent::prompt_request {

// Appends the incoming item's content to the newest block with the same id, or appends it as a
// block of its own (always so for an item without id).
void merge_reasoning_blocks(std::vector<completion::Reasoning>& blocks,
                            const completion::Reasoning& reasoning);

// All text items of the choice joined without separator; the first is moved, not copied.
std::string assistant_text_from_choice(completion::OneOrMany<completion::AssistantContent> choice);

// A user message holding one tool result with one text item, the result unchanged.
completion::Message tool_result_to_user_message(std::string id, std::optional<std::string> call_id,
                                                std::string result);

}  // namespace quorl::agent::prompt_request
