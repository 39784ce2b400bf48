// The Gemini model handle: the only way this system talks to a generate-content provider.
//
// `stream` resolves the model name (the request's override wins), assembles the body, traces it
// indented at TRACE on `quorl::streaming`, and returns at once a neutral streamed response whose
// first pull posts the compact body to "{base}/v1beta/models/{model}:streamGenerateContent?alt=
// sse&key=..." as an event source. Failures before the stream exists are returned (assembly
// errors, "JsonError: ..." for a body that cannot be written, "HttpError: Http error: ..." for a
// request that cannot be built); failures after it are stream items. The call runs inside the
// current span, or inside a "chat_streaming" span of its own when none is current.
//
// The contents of the messages a conversation sent before are kept as written (see
// providers/sent_messages.hpp), so a turn converts only the messages it adds; a traced call
// builds the body whole for the trace log.
//
// A model is a cheap value (its client is shared) and may be used from several threads; each
// stream belongs to the thread that pulls it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "completion/completion_model.hpp"
#include "http_client/timer.hpp"
#include "providers/gemini/client.hpp"
#include "providers/sent_messages.hpp"

namespace quorl::providers::gemini::completion {

// "/v1beta/models/{model}:streamGenerateContent", the name inserted unchanged.
std::string streaming_endpoint(std::string_view model);

class CompletionModel final : public quorl::completion::CompletionModel {
 public:
  CompletionModel(Client client, std::string model,
                  std::shared_ptr<const http_client::Timer> timer = http_client::steady_timer())
      : client_(std::move(client)), model_(std::move(model)), timer_(std::move(timer)) {}

  static std::shared_ptr<const CompletionModel> make(const Client& client, std::string model) {
    return std::make_shared<const CompletionModel>(client, std::move(model));
  }

  const Client& client() const { return client_; }
  const std::string& model() const { return model_; }

  tl::expected<quorl::streaming::StreamingCompletionResponse, quorl::completion::CompletionError>
  stream(quorl::completion::CompletionRequest request) const override;

 private:
  // The compact body, the contents of the messages sent before taken as they were written then;
  // nullopt when a message cannot be converted or written (the whole build reports it). Takes
  // the settings out of `request` only once every message is converted.
  std::optional<tl::expected<std::string, quorl::completion::CompletionError>> body_from_sent(
      quorl::completion::CompletionRequest& request) const;

  Client client_;
  std::string model_;
  std::shared_ptr<const http_client::Timer> timer_;
  // Shared by the copies of the model, so each turn writes only the messages it adds.
  std::shared_ptr<providers::SentBodies> body_ = std::make_shared<providers::SentBodies>();
};

}  // namespace quorl::providers::gemini::completion
