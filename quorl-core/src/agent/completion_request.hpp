#pragma once

// Each turn's completion request, built afresh from an agent's settings, the turn's prompt and
// the conversation before it. The preamble reaches the model exactly once, as the system
// message at the head of the history; the tools follow the tool server's registration order.

#include <vector>

#include "agent/agent.hpp"
#include "completion/message.hpp"
#include "completion/message_log.hpp"
#include "completion/request.hpp"

namespace quorl::agent {

// The builder for one turn: history [system preamble (when present), chat_history...], the
// prompt last once built, the static documents, the settings and the tool definitions. The
// conversation is shared with the request, not copied.
completion::CompletionRequestBuilder build_completion_request(const RequestSettings& settings,
                                                              completion::Message prompt,
                                                              completion::MessageSpan chat_history);

}  // namespace quorl::agent
