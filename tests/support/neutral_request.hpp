// Requests that hold nothing but their history, the shape most provider tests start from.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "completion/request.hpp"

namespace korvane::test_support {

inline quorl::completion::CompletionRequest request_with_history(
    quorl::completion::OneOrMany<quorl::completion::Message> history) {
  return quorl::completion::CompletionRequest{
      std::nullopt, std::nullopt, std::move(history), {},           {},
      std::nullopt, std::nullopt, std::nullopt,       std::nullopt, std::nullopt};
}

inline quorl::completion::CompletionRequest history_request(
    std::vector<quorl::completion::Message> history) {
  return request_with_history(
      *quorl::completion::OneOrMany<quorl::completion::Message>::many(std::move(history)));
}

inline quorl::completion::CompletionRequest user_request(std::string prompt) {
  return request_with_history(quorl::completion::OneOrMany<quorl::completion::Message>::one(
      quorl::completion::Message::user(std::move(prompt))));
}

// An assistant turn of text (left out when empty) and calls, each (id, provider call id, name,
// arguments), in that order.
struct ScriptedCall {
  std::string id;
  std::optional<std::string> call_id;
  std::string name;
  quorl::completion::Value arguments;
};

inline quorl::completion::Message assistant_turn(std::string text,
                                                 std::vector<ScriptedCall> calls) {
  namespace c = quorl::completion;
  std::vector<c::AssistantContent> items;
  if (!text.empty()) items.push_back(c::AssistantContent::text(std::move(text)));
  for (auto& call : calls) {
    items.push_back({c::ToolCall{std::move(call.id), std::move(call.call_id),
                                 c::ToolFunction{std::move(call.name), std::move(call.arguments)},
                                 std::nullopt, std::nullopt}});
  }
  return c::Message{
      c::Message::Assistant{std::nullopt, *c::OneOrMany<c::AssistantContent>::many(items)}};
}

}  // namespace korvane::test_support
