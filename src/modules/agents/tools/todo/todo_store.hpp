#pragma once

// The per-session todo lists, kept in memory for the life of the process.
//
// `TodoStore` is a shared handle: the shell registers one empty store as a state, and every copy
// taken from it addresses the same lists. Hold the guard of `lock()` only while the map is read
// or changed; never across an event emit or a wait.

#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/record.hpp"

namespace korvane::agents::tools::todo {

struct TodoItem {
  std::string id;
  std::string content;
  std::string active_form;
  std::string status;  // "pending", "in_progress" or "completed" once stored
  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

constexpr auto json_fields(const TodoItem*) {
  namespace json = quorl::json;
  return json::record(
      "TodoItem", json::field("id", &TodoItem::id), json::field("content", &TodoItem::content),
      json::field("active_form", &TodoItem::active_form), json::field("status", &TodoItem::status));
}

// {"id":…,"content":…,"active_form":…,"status":…}
nlohmann::ordered_json to_json(const TodoItem& item);

using TodoLists = std::unordered_map<std::string, std::vector<TodoItem>>;

class TodoStore {
  struct Shared {
    std::mutex mutex;
    TodoLists lists;
  };

 public:
  TodoStore() : shared_(std::make_shared<Shared>()) {}

  // The lists, locked for as long as the guard lives.
  class Guard {
   public:
    TodoLists& operator*() const { return shared_->lists; }
    TodoLists* operator->() const { return &shared_->lists; }

   private:
    friend class TodoStore;
    explicit Guard(std::shared_ptr<Shared> shared)
        : shared_(std::move(shared)), lock_(shared_->mutex) {}
    std::shared_ptr<Shared> shared_;
    std::unique_lock<std::mutex> lock_;
  };

  Guard lock() const { return Guard(shared_); }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace korvane::agents::tools::todo
