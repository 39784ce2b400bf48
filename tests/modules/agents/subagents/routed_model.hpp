#pragma once

// A completion model for concurrent children: each request goes to the script of the task its
// first user message holds, after that task's hold (if any) is released. Lets a test give each
// dispatch its own replies and choose the order in which they finish.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "completion/completion_model.hpp"
#include "scripted_model.hpp"

namespace korvane::agents::subagents::testing {

class RoutedModel : public quorl::completion::CompletionModel {
 public:
  // The script that answers the child whose task is `task`.
  std::shared_ptr<korvane::testing::Script> script(const std::string& task) {
    std::lock_guard lock(mutex_);
    auto& entry = scripts_[task];
    if (!entry) entry = std::make_shared<korvane::testing::Script>();
    return entry;
  }
  // Requests for `task` wait until `release(task)`.
  void hold(const std::string& task) {
    std::lock_guard lock(mutex_);
    held_.insert(task);
  }
  void release(const std::string& task) {
    {
      std::lock_guard lock(mutex_);
      held_.erase(task);
    }
    changed_.notify_all();
  }

  tl::expected<quorl::streaming::StreamingCompletionResponse, quorl::completion::CompletionError>
  stream(quorl::completion::CompletionRequest request) const override {
    std::string task;
    for (const auto& message : request.chat_history) {
      if (std::holds_alternative<quorl::completion::Message::User>(message.value)) {
        task = message.rag_text().value_or("");
        break;
      }
    }
    std::shared_ptr<korvane::testing::Script> script;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !held_.contains(task); });
      auto found = scripts_.find(task);
      if (found == scripts_.end()) {
        return tl::unexpected(
            quorl::completion::CompletionError::provider("no script for task " + task));
      }
      script = found->second;
    }
    return korvane::testing::ScriptedModel(script).stream(std::move(request));
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<korvane::testing::Script>> scripts_;
  std::set<std::string> held_;
};

}  // namespace korvane::agents::subagents::testing
