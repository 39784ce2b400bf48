/*
 * Hands one-shot senders from the side that asks to the side that answers, keyed by request id.
 * Copies of the handle share one map and mutex, so the `const` methods still change what every
 * copy sees.
 */
#include "modules/agents/tools/ask_question/pending_questions.hpp"

#include <utility>

namespace korvane::agents::tools::ask_question {

void PendingQuestions::insert(const std::string& request_id, QuestionSender sender) const {
  std::optional<QuestionSender> displaced;
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->senders.find(request_id);
    if (it != shared_->senders.end()) {
      displaced.emplace(std::move(it->second));
      it->second = std::move(sender);
    } else {
      shared_->senders.emplace(request_id, std::move(sender));
    }
  }
  // `displaced` closes its channel here, outside the lock.
}

std::optional<QuestionSender> PendingQuestions::take(const std::string& request_id) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->senders.find(request_id);
  if (it == shared_->senders.end()) return std::nullopt;
  // Moved out and erased under one lock, so of two callers with the same id only the first gets
  // the sender.
  std::optional<QuestionSender> out(std::move(it->second));
  shared_->senders.erase(it);
  return out;
}

void PendingQuestions::remove(const std::string& request_id) const {
  // `take` has unlocked by the time `dropped` is destroyed, so the sender's destructor runs
  // without the lock.
  std::optional<QuestionSender> dropped = take(request_id);
}

std::size_t PendingQuestions::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->senders.size();
}

}  // namespace korvane::agents::tools::ask_question
