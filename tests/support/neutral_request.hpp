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

}  // namespace korvane::test_support
