// The OpenAI Responses model: converts a neutral request into the Responses body and streams
// the answer.
//
// `stream` builds the body (input items from the documents and the history, the request's tools
// then those of the additional parameters then the handle's own, the additional parameters read
// strictly, "include" gaining the encrypted reasoning when reasoning is set, an output schema as
// the JSON-schema text format), forces "stream": true, and returns at once a neutral streamed
// response whose first pull posts the body to "/responses" as an event source. Every failure of
// the request side is returned before anything is sent; failures of the exchange are stream
// items (see streaming/assembly.hpp). The items of the messages a conversation sent before are
// kept as written (see providers/sent_messages.hpp), so a turn converts only the messages it
// adds; a traced call builds the body whole for the trace log.
//
// A model is a cheap value (its client is shared) and may be used from several threads; each
// stream belongs to the thread that pulls it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "completion/completion_error.hpp"
#include "completion/completion_model.hpp"
#include "completion/request.hpp"
#include "providers/openai/client.hpp"
#include "providers/openai/responses_api/request.hpp"
#include "providers/sent_messages.hpp"
#include "streaming/streaming_completion_response.hpp"

namespace quorl::providers::openai::responses_api {

// Where requests go, after the client's base URL.
inline constexpr std::string_view kResponsesPath = "/responses";

// "function", the name and description, the schema sanitised for strict use, strict.
ResponsesToolDefinition tool_definition_from(quorl::completion::ToolDefinition tool);

// The body for `request` under the model name `model` (the request's model override wins), with
// the request's tools and those of its additional parameters. Errors, in the order checked: a
// message that cannot be converted, "OpenAI Responses request input must contain at least one
// item", "Invalid OpenAI Responses tools payload in additional_params: {}", "Invalid OpenAI
// Responses additional_params payload: {}", a tool choice of specific tools.
tl::expected<CompletionRequest, quorl::completion::CompletionError> completion_request_from(
    std::string model, quorl::completion::CompletionRequest request);

class GenericResponsesCompletionModel final : public quorl::completion::CompletionModel {
 public:
  GenericResponsesCompletionModel(ResponsesClient client, std::string model,
                                  std::vector<ResponsesToolDefinition> tools = {})
      : client_(std::move(client)), model_(std::move(model)), tools_(std::move(tools)) {}

  // The model an agent gets: no tools of its own.
  static std::shared_ptr<const GenericResponsesCompletionModel> make(const ResponsesClient& client,
                                                                     std::string model) {
    return std::make_shared<const GenericResponsesCompletionModel>(client, std::move(model));
  }

  const ResponsesClient& client() const { return client_; }
  const std::string& model() const { return model_; }

  // completion_request_from, then the handle's own tools appended.
  tl::expected<CompletionRequest, quorl::completion::CompletionError> create_completion_request(
      quorl::completion::CompletionRequest request) const;

  tl::expected<quorl::streaming::StreamingCompletionResponse, quorl::completion::CompletionError>
  stream(quorl::completion::CompletionRequest request) const override;

 private:
  using WireElements = providers::WireElements;

  // One message's input items, each written as it is in the body.
  static tl::expected<void, quorl::completion::CompletionError> append_wire(
      const quorl::completion::Message& message, WireElements& out);
  // The body text, the messages sent before taken as they were written then.
  tl::expected<std::string, quorl::completion::CompletionError> body_from_sent(
      quorl::completion::CompletionRequest request) const;

  ResponsesClient client_;
  std::string model_;
  std::vector<ResponsesToolDefinition> tools_;
  // Shared by the copies of the model, so each turn writes only the messages it adds.
  std::shared_ptr<providers::SentBodies> body_ = std::make_shared<providers::SentBodies>();
};

}  // namespace quorl::providers::openai::responses_api
