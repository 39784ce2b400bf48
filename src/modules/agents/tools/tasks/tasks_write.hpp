#pragma once

// tasks_write: creates task projects and tasks and edits tasks. Every argument is checked before
// the first write. "create_task" with content, a due date or a sort order is two writes under
// one hold of the DbState lock, without a transaction: a failed second write leaves the task.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <tl/expected.hpp>

#include "app/app_handle.hpp"
#include "completion/request.hpp"
#include "db/connection.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "modules/agents/tools/database_tool.hpp"
#include "modules/agents/tools/tasks/arguments.hpp"
#include "modules/tasks/storage.hpp"

namespace quorl::tool {
class ToolDyn;
}

namespace korvane::agents::tools::tasks {

enum class TasksWriteAction { CreateTaskProject, CreateTask, UpdateTask };

constexpr auto json_variants(const TasksWriteAction*) {
  using A = TasksWriteAction;
  return quorl::json::variants(std::pair{"create_task_project", A::CreateTaskProject},
                               std::pair{"create_task", A::CreateTask},
                               std::pair{"update_task", A::UpdateTask});
}

// A missing `due_date` key keeps the date, null clears it, a string sets it.
quorl::json::Result<korvane::tasks::storage::DueDateChange> read_due_date(
    const quorl::json::Node& node);

struct TasksWriteArgs {
  TasksWriteAction action = TasksWriteAction::CreateTaskProject;
  std::optional<std::string> task_project_id;
  std::optional<std::string> task_id;
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::string> status;
  std::optional<std::string> priority;
  korvane::tasks::storage::DueDateChange due_date;
  std::optional<double> sort_order;
};

constexpr auto json_fields(const TasksWriteArgs*) {
  namespace json = quorl::json;
  // Only `action` is required, in the array form as well.
  return json::record(
      "TasksWriteArgs",
      json::field("action", &TasksWriteArgs::action).read_with(read_action<TasksWriteAction>),
      json::field("task_project_id", &TasksWriteArgs::task_project_id).or_default(),
      json::field("task_id", &TasksWriteArgs::task_id).or_default(),
      json::field("name", &TasksWriteArgs::name).or_default(),
      json::field("color", &TasksWriteArgs::color).or_default(),
      json::field("title", &TasksWriteArgs::title).or_default(),
      json::field("content", &TasksWriteArgs::content).or_default(),
      json::field("status", &TasksWriteArgs::status).or_default(),
      json::field("priority", &TasksWriteArgs::priority).or_default(),
      json::field("due_date", &TasksWriteArgs::due_date).read_with(read_due_date).or_default(),
      json::field("sort_order", &TasksWriteArgs::sort_order).or_default());
}

// Kinds: "task_project" with the project, "task" with the task.
using TasksWriteOutput = KindData;

tl::expected<TasksWriteOutput, std::string> execute_tasks_write(db::Connection& conn,
                                                                TasksWriteArgs args);

// The tool's name, description and schema.
quorl::completion::ToolDefinition tasks_write_definition();

using TasksWrite =
    DatabaseTool<"tasks_write", TasksToolError, tasks_write_definition, execute_tasks_write>;

// The tool behind the agent's interface. Defined in the tool's source, which alone compiles its
// argument reader and result writer.
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(TasksWrite tool);

}  // namespace korvane::agents::tools::tasks
