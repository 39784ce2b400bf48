// The Anthropic Messages model: one model name over one Anthropic client.
//
// `stream` builds the Messages body (request_body.hpp), logs it at TRACE when both
// "quorl::providers::anthropic::streaming" and "quorl::completions" admit TRACE, and returns at
// once a neutral streamed response whose first pull posts the body to "/v1/messages" as an
// event source (streaming/stream.hpp). Failures before any stream exists are returned (body
// assembly, a request that cannot be built); failures after it are stream items.
//
// The call joins the current span; without one it opens the INFO span "chat_streaming"
// (target "quorl::completions"), on which the response id, model and usage are recorded.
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
#include "providers/anthropic/client.hpp"
#include "providers/anthropic/completion/request_body.hpp"
#include "providers/sent_messages.hpp"
#include "streaming/streaming_completion_response.hpp"

namespace quorl::providers::anthropic::completion {

// Where requests go, after the client's base URL.
inline constexpr std::string_view kMessagesPath = "/v1/messages";

class GenericCompletionModel final : public quorl::completion::CompletionModel {
 public:
  GenericCompletionModel(AnthropicClient client, BodySettings settings)
      : client_(std::move(client)), settings_(std::move(settings)) {}

  // The model an agent gets: the client's default output-token limit for the name, caching off.
  static std::shared_ptr<const GenericCompletionModel> make(const AnthropicClient& client,
                                                            std::string model) {
    auto limit = client.ext().default_max_tokens(model);
    return std::make_shared<const GenericCompletionModel>(
        client, BodySettings{std::move(model), limit, false, false, std::nullopt});
  }

  const AnthropicClient& client() const { return client_; }
  const BodySettings& settings() const { return settings_; }

  tl::expected<quorl::streaming::StreamingCompletionResponse, quorl::completion::CompletionError>
  stream(quorl::completion::CompletionRequest request) const override;

 private:
  // The body text, the messages sent before taken as they were written then; nullopt when the
  // request has to be built whole (its request then untouched).
  std::optional<tl::expected<std::string, quorl::completion::CompletionError>> body_from_sent(
      quorl::completion::CompletionRequest& request) const;

  AnthropicClient client_;
  BodySettings settings_;
  // Shared by the copies of the model, so each turn writes only the messages it adds.
  std::shared_ptr<providers::SentBodies> body_ = std::make_shared<providers::SentBodies>();
};

}  // namespace quorl::providers::anthropic::completion
