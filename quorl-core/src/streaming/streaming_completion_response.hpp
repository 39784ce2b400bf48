#pragma once

// The streamed-response aggregate over any provider's raw stream.
//
//   auto response = model->stream(std::move(request));   // no I/O yet
//   while (auto item = response->next(stop)) {
//     if (!*item) { report((*item).error()); continue; }  // errors do not end the stream
//     handle((*item)->value);                               // Text, ToolCall, Final, ...
//   }
//   use(response->choice(), response->response(), response->id());
//
// It passes each raw item on as StreamedAssistantContent and assembles the assistant's
// answer: consecutive text pieces join into one text part, consecutive reasoning deltas into
// one reasoning part, each complete tool call or whole reasoning block becomes its own part.
// Only the first final response is passed on and kept; message ids are kept, never passed on.
// When the raw stream ends, the parts become choice() (one empty text part if there were
// none). When `stop` is requested the stream ends quietly, without an error item: the raw
// stream is not pulled again, whatever it gave on the way out is dropped, and the parts
// assembled so far become choice(). While the pause switch is set, next() pulls nothing and
// waits for it to be cleared (or for `stop`).
// Used from one thread at a time; next() is not called again after it returned the end.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "completion/completion_error.hpp"
#include "completion/message.hpp"
#include "streaming/pause_control.hpp"
#include "streaming/raw_streaming_choice.hpp"

namespace quorl::streaming {

using StreamItem = tl::expected<StreamedAssistantContent, completion::CompletionError>;

class StreamingCompletionResponse {
 public:
  static StreamingCompletionResponse stream(std::unique_ptr<RawStream> inner);

  // Blocks until the next item or error; nullopt at the end.
  std::optional<StreamItem> next(std::stop_token stop = {});

  // Read after the end.
  const completion::OneOrMany<completion::AssistantContent>& choice() const { return choice_; }
  // Moves the answer out (a long text is not copied); choice() is then one empty text part.
  completion::OneOrMany<completion::AssistantContent> take_choice();
  const std::optional<FinalResponse>& response() const { return response_; }
  const std::optional<std::string>& id() const { return id_; }
  const PauseControl& pause_control() const { return pause_control_; }

 private:
  explicit StreamingCompletionResponse(std::unique_ptr<RawStream> inner);
  void append_text_chunk(const std::string& text);
  void append_reasoning_chunk(const std::optional<std::string>& id, const std::string& text);
  void finish();

  std::unique_ptr<RawStream> inner_;
  PauseControl pause_control_;
  std::vector<completion::AssistantContent> assistant_items_;
  std::optional<std::size_t> text_item_index_;
  std::optional<std::size_t> reasoning_item_index_;
  completion::OneOrMany<completion::AssistantContent> choice_;
  std::optional<FinalResponse> response_;
  std::optional<std::string> id_;
  bool ended_ = false;
};

}  // namespace quorl::streaming
