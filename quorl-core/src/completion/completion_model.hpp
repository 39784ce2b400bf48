#pragma once

// The interface each provider model offers the framework, and the builder of its requests.
//
//   std::shared_ptr<const CompletionModel> model = ...;   // a provider's model handle
//   auto response = completion_request(model, Message::user("hi"))
//                       .messages(history)
//                       .tools(definitions)
//                       .max_tokens(4096)
//                       .stream();                       // tl::expected<..., CompletionError>
//   while (auto item = response->next(stop)) { ... }     // streaming_completion_response.hpp

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "completion/completion_error.hpp"
#include "completion/message.hpp"
#include "completion/request.hpp"
#include "streaming/streaming_completion_response.hpp"

namespace quorl::completion {

// A provider model: immutable once made and shared between agents and threads.
class CompletionModel {
 public:
  virtual ~CompletionModel() = default;

  // Turns the neutral request into the provider's wire request and returns the response
  // stream over it. Does no network I/O: the request goes out on the stream's first next().
  // Request conversion failures come back here as CompletionError.
  virtual tl::expected<streaming::StreamingCompletionResponse, CompletionError> stream(
      CompletionRequest request) const = 0;
};

// Collects the pieces of one request. Each setter consumes the builder and hands it back;
// list setters add after what is already held; setting an option again replaces it.
class CompletionRequestBuilder {
 public:
  CompletionRequestBuilder(std::shared_ptr<const CompletionModel> model, Message prompt);

  CompletionRequestBuilder preamble(std::string preamble) &&;
  CompletionRequestBuilder message(Message message) &&;
  CompletionRequestBuilder messages(std::vector<Message> messages) &&;
  // Messages shared with the conversation, not copied; they come after the preamble and before
  // the messages added one by one.
  CompletionRequestBuilder shared_history(MessageSpan history) &&;
  CompletionRequestBuilder document(request::Document document) &&;
  CompletionRequestBuilder documents(std::vector<request::Document> documents) &&;
  CompletionRequestBuilder tool(ToolDefinition tool) &&;
  CompletionRequestBuilder tools(std::vector<ToolDefinition> tools) &&;
  CompletionRequestBuilder provider_tools(std::vector<ProviderToolDefinition> tools) &&;
  CompletionRequestBuilder temperature(double temperature) &&;
  CompletionRequestBuilder max_tokens(std::uint64_t max_tokens) &&;
  CompletionRequestBuilder tool_choice(ToolChoice choice) &&;
  CompletionRequestBuilder additional_params(Value params) &&;
  CompletionRequestBuilder output_schema(Value schema) &&;
  CompletionRequestBuilder model_override(std::string model) &&;

  // The history is [System(preamble) if set, shared history..., messages..., prompt]; provider
  // tools are merged
  // into the additional parameters; the request's own preamble stays absent.
  CompletionRequest build() &&;
  // build(), then the model's stream().
  tl::expected<streaming::StreamingCompletionResponse, CompletionError> stream() &&;

 private:
  std::shared_ptr<const CompletionModel> model_;
  Message prompt_;
  std::optional<std::string> preamble_;
  MessageSpan shared_history_;
  std::vector<Message> chat_history_;
  std::vector<request::Document> documents_;
  std::vector<ToolDefinition> tools_;
  std::vector<ProviderToolDefinition> provider_tools_;
  std::optional<double> temperature_;
  std::optional<std::uint64_t> max_tokens_;
  std::optional<ToolChoice> tool_choice_;
  std::optional<Value> additional_params_;
  std::optional<Value> output_schema_;
  std::optional<std::string> model_override_;
};

// A builder holding the model handle and the prompt, everything else at its initial value.
inline CompletionRequestBuilder completion_request(std::shared_ptr<const CompletionModel> model,
                                                   Message prompt) {
  return CompletionRequestBuilder(std::move(model), std::move(prompt));
}

}  // namespace quorl::completion
