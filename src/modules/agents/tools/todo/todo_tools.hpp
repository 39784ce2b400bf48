#pragma once

// The session checklist tools: `todo_write` replaces the session's whole list, and
// `todo_update_status` changes the status of one item. Both work on the shell's `TodoStore`,
// announce the session's whole list as "chat-todo-update" after every change and answer with it.
// Neither waits: the store's lock is held only while the map is read or changed.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "app/app_handle.hpp"
#include "completion/request.hpp"
#include "json/record.hpp"
#include "modules/agents/tools/todo/todo_store.hpp"
#include "modules/agents/tools/tool_message_error.hpp"

namespace quorl::tool {
class ToolDyn;
}

namespace korvane::agents::tools::todo {

inline constexpr const char* kTodoUpdateEvent = "chat-todo-update";

struct TodoWriteItem {
  std::optional<std::string> id;  // null counts as absent
  std::string content;
  std::string active_form;
  std::optional<std::string> status;
};

struct TodoWriteArgs {
  std::vector<TodoWriteItem> todos;
};

struct TodoUpdateStatusArgs {
  std::string id;
  std::string status;
};

struct TodoListOutput {
  std::vector<TodoItem> todos;
};

constexpr auto json_fields(const TodoWriteItem*) {
  namespace json = quorl::json;
  using I = TodoWriteItem;
  return json::record(
      "TodoWriteItem", json::field("id", &I::id), json::field("content", &I::content),
      json::field("active_form", &I::active_form), json::field("status", &I::status));
}

constexpr auto json_fields(const TodoWriteArgs*) {
  namespace json = quorl::json;
  return json::record("TodoWriteArgs", json::field("todos", &TodoWriteArgs::todos));
}

constexpr auto json_fields(const TodoUpdateStatusArgs*) {
  namespace json = quorl::json;
  using A = TodoUpdateStatusArgs;
  return json::record("TodoUpdateStatusArgs", json::field("id", &A::id),
                      json::field("status", &A::status));
}

constexpr auto json_fields(const TodoListOutput*) {
  namespace json = quorl::json;
  return json::record("TodoListOutput", json::field("todos", &TodoListOutput::todos));
}

using TodoError = ToolMessageError<"todo">;

// The first 8 hexadecimal digits of a fresh random UUID.
std::string short_uuid();

// Emits "chat-todo-update" with {session_id, todos}. A failed emit is one line on standard error
// ("todo: emit failed: ..."), never an error of the call.
void emit_update(const app::AppHandle& app, const std::string& session_id,
                 const std::vector<TodoItem>& items);

class TodoWrite {
 public:
  static constexpr std::string_view NAME = "todo_write";
  using Args = TodoWriteArgs;
  using Output = TodoListOutput;
  using Error = TodoError;
  static const std::string_view kDescription;
  static nlohmann::ordered_json parameters();

  TodoWrite(app::AppHandle app, std::string session_id)
      : app_(std::move(app)), session_id_(std::move(session_id)) {}

  quorl::completion::ToolDefinition definition(std::string /*prompt*/) const {
    return {std::string(NAME), std::string(kDescription), parameters()};
  }
  tl::expected<TodoListOutput, TodoError> call(TodoWriteArgs args, std::stop_token = {}) const;

 private:
  app::AppHandle app_;
  std::string session_id_;
};

class TodoUpdateStatus {
 public:
  static constexpr std::string_view NAME = "todo_update_status";
  using Args = TodoUpdateStatusArgs;
  using Output = TodoListOutput;
  using Error = TodoError;
  static const std::string_view kDescription;
  static nlohmann::ordered_json parameters();

  TodoUpdateStatus(app::AppHandle app, std::string session_id)
      : app_(std::move(app)), session_id_(std::move(session_id)) {}

  quorl::completion::ToolDefinition definition(std::string /*prompt*/) const {
    return {std::string(NAME), std::string(kDescription), parameters()};
  }
  tl::expected<TodoListOutput, TodoError> call(TodoUpdateStatusArgs args,
                                               std::stop_token = {}) const;

 private:
  app::AppHandle app_;
  std::string session_id_;
};

// The tool behind the agent's interface. Defined in the tool's source, which alone compiles its
// argument reader and result writer.
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(TodoWrite tool);
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(TodoUpdateStatus tool);

}  // namespace korvane::agents::tools::todo
