/*
 * Gathers the parts of one model request and turns them into a CompletionRequest, or straight into
 * a response stream. Setters work on an expiring builder and move it on to the next call, so a
 * chain must continue from the returned value. Most parts are stored as given, and build then
 * fixes the message order and merges the provider tools. Since build empties the builder, it is
 * the last call on it.
 */
#include "completion/completion_model.hpp"

namespace quorl::completion {

CompletionRequestBuilder::CompletionRequestBuilder(std::shared_ptr<const CompletionModel> model,
                                                   Message prompt)
    : model_(std::move(model)), prompt_(std::move(prompt)) {}

namespace {
// Takes the source vector by value, so its elements are moved, not copied, when the caller moves
// the vector in.
template <class T>
void append(std::vector<T>& to, std::vector<T> items) {
  for (auto& item : items) to.push_back(std::move(item));
}
}  // namespace

CompletionRequestBuilder CompletionRequestBuilder::preamble(std::string preamble) && {
  preamble_ = std::move(preamble);
  return std::move(*this);
}
CompletionRequestBuilder CompletionRequestBuilder::message(Message message) && {
  chat_history_.push_back(std::move(message));
  return std::move(*this);
}
CompletionRequestBuilder CompletionRequestBuilder::messages(std::vector<Message> messages) && {
  // With nothing held yet the whole vector is taken over, which saves moving its elements one by
  // one.
  if (chat_history_.empty()) {
    chat_history_ = std::move(messages);
  } else {
    append(chat_history_, std::move(messages));
  }
  return std::move(*this);
}
// A second call replaces the span instead of extending it, and build puts it before chat_history_
// whatever the order of the calls.
CompletionRequestBuilder CompletionRequestBuilder::shared_history(MessageSpan history) && {
  shared_history_ = std::move(history);
  return std::move(*this);
}
CompletionRequestBuilder CompletionRequestBuilder::document(request::Document document) && {
  documents_.push_back(std::move(document));
  return std::move(*this);
}
CompletionRequestBuilder CompletionRequestBuilder::documents(
    std::vector<request::Document> documents) && {
  append(documents_, std::move(documents));
  return std::move(*this);
}
CompletionRequestBuilder CompletionRequestBuilder::tool(ToolDefinition tool) && {
  tools_.push_back(std::move(tool));
  return std::move(*this);
}
CompletionRequestBuilder CompletionRequestBuilder::tools(std::vector<ToolDefinition> tools) && {
  append(tools_, std::move(tools));
  return std::move(*this);
}
// Held apart from additional_params_ until build merges the two, so either setter may be called
// first.
CompletionRequestBuilder CompletionRequestBuilder::provider_tools(
    std::vector<ProviderToolDefinition> tools) && {
  append(provider_tools_, std::move(tools));
  return std::move(*this);
}
CompletionRequestBuilder CompletionRequestBuilder::temperature(double temperature) && {
  temperature_ = temperature;
  return std::move(*this);
}
CompletionRequestBuilder CompletionRequestBuilder::max_tokens(std::uint64_t max_tokens) && {
  max_tokens_ = max_tokens;
  return std::move(*this);
}
CompletionRequestBuilder CompletionRequestBuilder::tool_choice(ToolChoice choice) && {
  tool_choice_ = std::move(choice);
  return std::move(*this);
}
CompletionRequestBuilder CompletionRequestBuilder::additional_params(Value params) && {
  additional_params_ = std::move(params);
  return std::move(*this);
}
CompletionRequestBuilder CompletionRequestBuilder::output_schema(Value schema) && {
  output_schema_ = std::move(schema);
  return std::move(*this);
}
CompletionRequestBuilder CompletionRequestBuilder::model_override(std::string model) && {
  model_override_ = std::move(model);
  return std::move(*this);
}

CompletionRequest CompletionRequestBuilder::build() && {
  std::vector<Message> head;
  if (preamble_) head.push_back(Message::system(std::move(*preamble_)));
  // The prompt is appended at build time so that it stays last, however many messages were added
  // after the builder was made.
  chat_history_.push_back(std::move(prompt_));
  // With preamble P, shared history A and B, one added message C and prompt Q, the list reads
  // System(P), A, B, C, Q.
  MessageList history(std::move(head), std::move(shared_history_), std::move(chat_history_));
  // Gives up the builder's share of the model, so a caller that still needs the model must hold
  // its own handle, as stream does.
  model_.reset();
  return CompletionRequest{
      std::move(model_override_),
      std::nullopt,
      std::move(history),
      std::move(documents_),
      std::move(tools_),
      temperature_,
      max_tokens_,
      std::move(tool_choice_),
      merge_provider_tools_into_additional_params(std::move(additional_params_),
                                                  std::move(provider_tools_)),
      std::move(output_schema_),
  };
}

tl::expected<streaming::StreamingCompletionResponse, CompletionError>
CompletionRequestBuilder::stream() && {
  // The copy keeps the model alive: build resets model_, and if that were the last owner, the
  // model would be destroyed before its stream method ran.
  std::shared_ptr<const CompletionModel> model = model_;
  return model->stream(std::move(*this).build());
}

}  // namespace quorl::completion
