/*
 * Makes tool call records with fresh internal ids and moves them into the neutral completion
 * types. Both factories get the id from one place, and the conversions consume the record they are
 * called on.
 */
#include "streaming/raw_streaming_choice.hpp"

#include <random>
#include <string_view>

namespace quorl::streaming {

std::string new_internal_call_id() {
  static constexpr std::string_view kAlphabet =
      "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device entropy;
  std::string id(21, '_');
  // The mask keeps the low six bits, 0 to 63, which matches the 64 characters, so no index is out
  // of range and none is favoured: 0x45 gives 5, the character 3.
  for (char& c : id) c = kAlphabet[entropy() & 0x3F];
  return id;
}

RawStreamingToolCall RawStreamingToolCall::new_(std::string id, std::string name,
                                                completion::Value arguments) {
  // Starting from empty() is what gives the call its internal id.
  RawStreamingToolCall call = empty();
  call.id = std::move(id);
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  return call;
}

RawStreamingToolCall RawStreamingToolCall::empty() {
  RawStreamingToolCall call;
  call.internal_call_id = new_internal_call_id();
  return call;
}

RawStreamingToolCall RawStreamingToolCall::with_signature(std::optional<std::string> signature) && {
  // The parameter hides the member of the same name, hence `this->`.
  this->signature = std::move(signature);
  return std::move(*this);
}

completion::ToolCall RawStreamingToolCall::into_tool_call() && {
  // The fields are moved out, so the record should not be read afterwards.
  return completion::ToolCall{std::move(id), std::move(call_id),
                              completion::ToolFunction{std::move(name), std::move(arguments)},
                              std::move(signature), std::move(additional_params)};
}

RawStreamingChoice::Reasoning RawStreamingChoice::Reasoning::text(
    std::optional<std::string> id, std::string text, std::optional<std::string> signature) {
  return Reasoning{std::move(id), completion::ReasoningContent{completion::ReasoningContent::Text{
                                      std::move(text), std::move(signature)}}};
}

}  // namespace quorl::streaming
