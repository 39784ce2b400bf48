#pragma once

// Turns the items of an agent run's prompt stream into the run's transcript, its chat events and
// its diagnostic lines. One handler serves the whole run; it runs on the run's thread, one item
// at a time. Error elements and the cancel flag are the stream's business (stream_attempts.hpp).
//
// Every emit failure ends the handling at once with the failure's text: pieces of the same
// flush that were not emitted yet stay in the transcript unannounced.

#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "agent/prompt_request/streaming.hpp"
#include "app/app_handle.hpp"
#include "completion/request.hpp"
#include "modules/agents/chat/run_diagnostics.hpp"
#include "modules/agents/chat/turn_collector.hpp"

namespace korvane::agents::chat {

class StreamItemHandler {
 public:
  // Every reference must outlive the handler. `usage` receives the summed usage of each final
  // response.
  StreamItemHandler(const app::AppHandle& app, const std::string& session_id,
                    TurnCollector& collector, std::optional<quorl::completion::TokenUsage>& usage,
                    const RunDiagnostics& diagnostics)
      : app_(app),
        session_id_(session_id),
        collector_(collector),
        usage_(usage),
        diagnostics_(diagnostics) {}

  tl::expected<void, std::string> handle(quorl::agent::prompt_request::MultiTurnStreamItem item);

  // Resolves what the think-tag splitting holds back and emits the pieces; what every item but a
  // text chunk starts with.
  tl::expected<void, std::string> text_flush();

  // Records a stream failure for good: the text flush, an `ErrorPart`, then "chat-error".
  tl::expected<void, std::string> record_error(const std::string& text);

  TurnCollector& collector() const { return collector_; }
  const RunDiagnostics& diagnostics() const { return diagnostics_; }

 private:
  tl::expected<void, std::string> assistant(quorl::streaming::StreamedAssistantContent content);
  tl::expected<void, std::string> reasoning(const quorl::completion::Reasoning& reasoning);
  tl::expected<void, std::string> emit_pieces(std::vector<StreamTextPiece> pieces);

  const app::AppHandle& app_;
  const std::string& session_id_;
  TurnCollector& collector_;
  // Where the transcript stood when the answer being read began: an answer asked again drops
  // back to it.
  TurnCollector::Mark answer_start_ = collector_.mark();
  std::optional<quorl::completion::TokenUsage>& usage_;
  const RunDiagnostics& diagnostics_;
};

}  // namespace korvane::agents::chat
