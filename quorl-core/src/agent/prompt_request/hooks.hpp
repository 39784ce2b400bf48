#pragma once

// The prompt hook: callbacks through which whoever starts a prompt watches the multi-turn loop
// and steers it. The loop calls them on its own thread, one at a time, and acts on each answer
// before it reads the next provider item, builds the next request or runs the tool. Every
// callback but clone() has a default that answers Continue.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "completion/message.hpp"
#include "completion/message_log.hpp"
#include "streaming/raw_streaming_choice.hpp"

namespace quorl::agent::prompt_request {

struct Continue {
  friend bool operator==(const Continue&, const Continue&) = default;
};
// Refuses one tool call; the reason becomes the tool's result.
struct Skip {
  std::string reason;
  friend bool operator==(const Skip&, const Skip&) = default;
};
// Ends the whole prompt with a cancelled-prompt error carrying the reason.
struct Terminate {
  std::string reason;
  friend bool operator==(const Terminate&, const Terminate&) = default;
};

using HookDecision = std::variant<Continue, Terminate>;
using ToolCallDecision = std::variant<Continue, Skip, Terminate>;

class PromptHook {
 public:
  virtual ~PromptHook() = default;

  // Each prompt request gets its own clone of the agent's hook.
  virtual std::unique_ptr<PromptHook> clone() const = 0;

  // Once per turn, before the turn's request is built: the turn's prompt and the history
  // before it.
  virtual HookDecision on_turn_start(const completion::Message& prompt,
                                     const completion::MessageSpan& history) {
    return Continue{};
  }

  // For every streamed text piece, before it is passed on; `text_since_final` holds every piece
  // since the last passed-on final response, this one included.
  virtual HookDecision on_text_chunk(std::string_view piece, std::string_view text_since_final) {
    return Continue{};
  }

  // False for a hook that never looks at `text_since_final`: the loop then does not keep a
  // second copy of a long answer for it, and passes an empty text.
  virtual bool reads_text_since_final() const { return true; }

  // For every streamed tool-call fragment; fragments are never passed on.
  virtual HookDecision on_tool_call_chunk(std::string_view id, std::string_view internal_call_id,
                                          const streaming::ToolCallDeltaPart& content) {
    return Continue{};
  }

  // Before a tool runs. May wait (for an approval); it returns soon after `stop` is requested.
  virtual ToolCallDecision on_tool_call(std::string_view tool_name,
                                        std::optional<std::string> call_id,
                                        std::string_view internal_call_id,
                                        std::string_view arguments, std::stop_token stop) {
    return Continue{};
  }

  // After a tool ran (not after a skip); `result` is its output or its error's text.
  virtual HookDecision on_tool_result(std::string_view tool_name,
                                      std::optional<std::string> call_id,
                                      std::string_view internal_call_id, std::string_view arguments,
                                      std::string_view result) {
    return Continue{};
  }

  // When a turn's provider final response is passed on (text came since the last one).
  virtual HookDecision on_turn_response(const streaming::FinalResponse& response) {
    return Continue{};
  }
};

}  // namespace quorl::agent::prompt_request
