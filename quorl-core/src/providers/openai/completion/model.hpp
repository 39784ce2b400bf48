// The OpenAI-compatible chat-completions model: the only way this system talks to a
// chat-completions provider.
//
// `stream` converts a neutral request into the chat body, asks for streaming with usage
// ("stream": true, "stream_options": {"include_usage": true}, merged last unless the additional
// parameters already set them), and returns at once a neutral streamed response whose first
// pull posts the body to "/chat/completions" as an event source. Failures before any stream
// exists are returned (conversion errors, a body that cannot be written, a request that cannot
// be built); failures after it are stream items: one ProviderError with the transport error's
// text, then any pending tool calls and the final response. The source is closed after the
// first error, so a chat stream never reconnects.
//
// A model is a cheap value (its client is shared) and may be used from several threads; each
// stream belongs to the thread that pulls it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "completion/completion_error.hpp"
#include "completion/completion_model.hpp"
#include "completion/request.hpp"
#include "http_client/timer.hpp"
#include "providers/openai/client.hpp"
#include "providers/openai/completion/streaming/decoder.hpp"
#include "providers/sent_messages.hpp"
#include "streaming/streaming_completion_response.hpp"

namespace quorl::providers::openai::completion {

// Where requests go, after the client's base URL.
inline constexpr std::string_view kChatCompletionsPath = "/chat/completions";

using ChatStreamingResponse = quorl::streaming::StreamingCompletionResponse;

class GenericCompletionModel final : public quorl::completion::CompletionModel {
 public:
  GenericCompletionModel(CompletionsClient client, std::string model,
                         bool strict_tool_schemas = false, bool tool_content_array = false)
      : client_(std::move(client)),
        model_(std::move(model)),
        strict_tool_schemas_(strict_tool_schemas),
        tool_content_array_(tool_content_array) {}

  // The model an agent gets: both flags off.
  static std::shared_ptr<const GenericCompletionModel> make(const CompletionsClient& client,
                                                            std::string model) {
    return std::make_shared<const GenericCompletionModel>(client, std::move(model));
  }

  const CompletionsClient& client() const { return client_; }
  const std::string& model() const { return model_; }

  tl::expected<ChatStreamingResponse, quorl::completion::CompletionError> stream(
      quorl::completion::CompletionRequest request) const override;

 private:
  using WireElements = providers::WireElements;

  // One message's wire elements, each written as it is in the body.
  tl::expected<void, quorl::completion::CompletionError> append_wire(
      const quorl::completion::Message& message, WireElements& out) const;
  // The body text, the messages sent before taken as they were written then.
  tl::expected<std::string, quorl::completion::CompletionError> body_from_sent(
      quorl::completion::CompletionRequest request) const;

  CompletionsClient client_;
  std::string model_;
  bool strict_tool_schemas_;
  bool tool_content_array_;
  // Shared by the copies of the model, so each turn writes only the messages it adds.
  std::shared_ptr<providers::SentBodies> body_ = std::make_shared<providers::SentBodies>();
};

// Wraps an event source over `request` (sent through `client` at the first pull) in the
// decoding stream. Never fails; `timer` paces reconnections of the source.
ChatStreamingResponse send_compatible_streaming_request(
    std::shared_ptr<const http_client::HttpClientExt> client, http_client::Request request,
    std::shared_ptr<const http_client::Timer> timer = http_client::steady_timer());

}  // namespace quorl::providers::openai::completion
