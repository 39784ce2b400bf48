#pragma once

// A completion model that replays scripted raw items through the real streamed-response
// aggregate and records every request it is sent. One scripted call per model call, in order;
// a call beyond the script fails with a provider error. Tests keep the shared Script to add
// calls and read the requests.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "completion/completion_error.hpp"
#include "completion/completion_model.hpp"
#include "completion/request.hpp"
#include "json/value.hpp"
#include "streaming/raw_streaming_choice.hpp"
#include "streaming/streaming_completion_response.hpp"

namespace korvane::testing {

using quorl::streaming::RawItem;

struct ScriptedCall {
  std::vector<RawItem> items;
  // When set, the model call itself fails with this error and no stream is made.
  std::optional<quorl::completion::CompletionError> refuse;
  // After the items the stream blocks until its stop token is requested.
  bool hang_at_end = false;
};

struct Script {
  void push(ScriptedCall call);
  void push(std::vector<RawItem> items);
  std::vector<quorl::completion::CompletionRequest> requests() const;
  std::size_t calls_made() const;

  mutable std::mutex mutex;
  std::deque<ScriptedCall> pending;
  std::vector<quorl::completion::CompletionRequest> received;
};

class ScriptedModel : public quorl::completion::CompletionModel {
 public:
  explicit ScriptedModel(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  // A model over a new script, and the script.
  static std::pair<std::shared_ptr<const ScriptedModel>, std::shared_ptr<Script>> make();

  // Records the request and replays the next scripted call through the real aggregate.
  tl::expected<quorl::streaming::StreamingCompletionResponse, quorl::completion::CompletionError>
  stream(quorl::completion::CompletionRequest request) const override;

 private:
  std::shared_ptr<Script> script_;
};

// Raw items.
RawItem text(std::string piece);
RawItem tool_call(std::string id, std::string name, quorl::json::Value arguments);
RawItem tool_call_delta(std::string id, std::string internal_call_id, std::string name);
RawItem reasoning(std::optional<std::string> id, std::string text);
RawItem reasoning_delta(std::optional<std::string> id, std::string text);
RawItem message_id(std::string id);
// A final response reporting these token counts (total = input + output).
RawItem final_usage(std::uint64_t input, std::uint64_t output, std::uint64_t cached = 0);

// The final-response record of final_usage.
struct ScriptedFinalResponse : quorl::completion::GetTokenUsage {
  quorl::completion::TokenUsage usage;
  std::optional<quorl::completion::TokenUsage> token_usage() const override { return usage; }
};
RawItem provider_error(std::string text);
// A provider failure of a known kind, as the provider clients report one.
RawItem provider_failure(std::string text, quorl::completion::ProviderFailure failure);
// Shorthands for it: an error status, a transport failure.
RawItem status_failure(std::uint16_t status, std::string text);
RawItem transport_failure(std::string text);

}  // namespace korvane::testing
