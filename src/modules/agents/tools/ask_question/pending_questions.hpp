#pragma once

// The map of questions waiting for the user's answer, shared between the `ask_question` tool
// (which inserts a sender and waits on its receiver) and the answering side (which takes the
// sender out by request id and sends). `PendingQuestions` is a shared handle: the shell
// registers one empty map as a state and the agent run receives a copy. The lock is held only
// for one insert, take or remove; never while a value is sent or awaited.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "app/oneshot.hpp"

namespace korvane::agents::tools::ask_question {

// The user answered: question id -> answer text.
struct AskQuestionAnswers {
  std::unordered_map<std::string, std::string> answers;
};
// The user refused to answer.
struct AskQuestionRefusal {
  std::optional<std::string> reason;
};
using AskQuestionResponse = std::variant<AskQuestionAnswers, AskQuestionRefusal>;

using QuestionSender = app::OneshotSender<AskQuestionResponse>;

class PendingQuestions {
 public:
  PendingQuestions() : shared_(std::make_shared<Shared>()) {}

  // Stores `sender` under `request_id`; a sender already stored there is dropped, which closes
  // its channel.
  void insert(const std::string& request_id, QuestionSender sender) const;
  // Takes the sender out of the map, for answering.
  std::optional<QuestionSender> take(const std::string& request_id) const;
  // Drops the sender stored under `request_id`, if any.
  void remove(const std::string& request_id) const;
  std::size_t size() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::unordered_map<std::string, QuestionSender> senders;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace korvane::agents::tools::ask_question
