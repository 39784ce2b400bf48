/*
 * Stands in for a completion model by replaying calls that a test has queued. The test pushes
 * `ScriptedCall`s into a `Script` it shares with the model; `stream` records the request, takes
 * the oldest call and either refuses it or hands its items to a `ReplayStream`. The script's mutex
 * guards both the queue and the received requests. The free functions at the end build the items,
 * failures among them.
 */
#include "scripted_model.hpp"

#include <condition_variable>
#include <stop_token>

namespace korvane::testing {

using quorl::completion::CompletionError;
using quorl::streaming::RawStreamingChoice;

namespace {

// Replays one scripted call, then ends or waits for the stop request.
class ReplayStream : public quorl::streaming::RawStream {
 public:
  explicit ReplayStream(ScriptedCall call) : call_(std::move(call)) {}

  std::optional<RawItem> next(std::stop_token stop) override {
    // Items are handed out even after a stop request, and an error item does not end the replay:
    // the items after it still follow if the reader asks for more.
    if (index_ < call_.items.size()) return call_.items[index_++];
    if (call_.hang_at_end) {
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      // The predicate never holds, so only the stop request ends the wait, at once if it was made
      // before. The mutex is local because the wait needs a lock but shares no data.
      never.wait(lock, stop, [] { return false; });
    }
    return std::nullopt;
  }

 private:
  ScriptedCall call_;
  std::size_t index_ = 0;
};

}  // namespace

void Script::push(ScriptedCall call) {
  std::lock_guard lock(mutex);
  pending.push_back(std::move(call));
}

// Leaves the locking to the other overload, which it calls with everything but the items at its
// default.
void Script::push(std::vector<RawItem> items) {
  ScriptedCall call;
  call.items = std::move(items);
  push(std::move(call));
}

std::vector<quorl::completion::CompletionRequest> Script::requests() const {
  std::lock_guard lock(mutex);
  return received;
}

// Counts requests received, including those refused or arriving when no call was left.
std::size_t Script::calls_made() const {
  std::lock_guard lock(mutex);
  return received.size();
}

// Model and caller hold the same script, so calls can be pushed and requests read while the model
// is in use, though the model itself is const.
std::pair<std::shared_ptr<const ScriptedModel>, std::shared_ptr<Script>> ScriptedModel::make() {
  auto script = std::make_shared<Script>();
  return {std::make_shared<const ScriptedModel>(script), script};
}

tl::expected<quorl::streaming::StreamingCompletionResponse, CompletionError> ScriptedModel::stream(
    quorl::completion::CompletionRequest request) const {
  ScriptedCall call;
  {
    std::lock_guard lock(script_->mutex);
    // Recorded before the queue is checked, so a test can still see the request that came too
    // many.
    script_->received.push_back(std::move(request));
    if (script_->pending.empty()) {
      return tl::unexpected(CompletionError::provider("scripted model has no call left"));
    }
    call = std::move(script_->pending.front());
    script_->pending.pop_front();
  }
  // A refusal uses up its call and fails `stream` itself, unlike an error item, which appears only
  // while the stream is being read.
  if (call.refuse) return tl::unexpected(std::move(*call.refuse));
  return quorl::streaming::StreamingCompletionResponse::stream(
      std::make_unique<ReplayStream>(std::move(call)));
}

RawItem text(std::string piece) {
  return RawStreamingChoice{RawStreamingChoice::Text{std::move(piece)}};
}

RawItem tool_call(std::string id, std::string name, quorl::json::Value arguments) {
  return RawStreamingChoice{
      RawStreamingChoice::ToolCall{quorl::streaming::RawStreamingToolCall::new_(
          std::move(id), std::move(name), std::move(arguments))}};
}

// Carries only the name part of a call, under both ids; `tool_call` gives a complete call in one
// item.
RawItem tool_call_delta(std::string id, std::string internal_call_id, std::string name) {
  return RawStreamingChoice{RawStreamingChoice::ToolCallDelta{
      std::move(id), std::move(internal_call_id),
      quorl::streaming::ToolCallDeltaPart{
          quorl::streaming::ToolCallDeltaPart::Name{std::move(name)}}}};
}

RawItem reasoning(std::optional<std::string> id, std::string text) {
  return RawStreamingChoice{
      RawStreamingChoice::Reasoning::text(std::move(id), std::move(text), std::nullopt)};
}

RawItem reasoning_delta(std::optional<std::string> id, std::string text) {
  return RawStreamingChoice{RawStreamingChoice::ReasoningDelta{std::move(id), std::move(text)}};
}

RawItem message_id(std::string id) {
  return RawStreamingChoice{RawStreamingChoice::MessageId{std::move(id)}};
}

// The total is input plus output, with cached tokens noted apart: `final_usage(100, 20, 30)` gives
// 120. Each call makes a record of its own.
RawItem final_usage(std::uint64_t input, std::uint64_t output, std::uint64_t cached) {
  auto record = std::make_shared<ScriptedFinalResponse>();
  record->usage.input_tokens = input;
  record->usage.output_tokens = output;
  record->usage.total_tokens = input + output;
  record->usage.cached_input_tokens = cached;
  return RawStreamingChoice{RawStreamingChoice::FinalResponse{std::move(record)}};
}

// The error is an item like any other, so its place in the list decides how much of the answer
// arrives before it.
RawItem provider_error(std::string text) {
  return tl::unexpected(CompletionError::provider(std::move(text)));
}

RawItem provider_failure(std::string text, quorl::completion::ProviderFailure failure) {
  return tl::unexpected(CompletionError::failed(std::move(text), std::move(failure)));
}

RawItem status_failure(std::uint16_t status, std::string text) {
  return provider_failure(std::move(text),
                          quorl::completion::ProviderFailure::of(
                              quorl::completion::ProviderFailure::Kind::Status, status));
}

// Differs from `status_failure` in its kind and in carrying no status number.
RawItem transport_failure(std::string text) {
  return provider_failure(
      std::move(text),
      quorl::completion::ProviderFailure::of(quorl::completion::ProviderFailure::Kind::Transport));
}

}  // namespace korvane::testing
