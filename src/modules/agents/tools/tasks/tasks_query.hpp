#pragma once

// tasks_query: the read-only tool over the task store. One call runs one store read under the
// DbState lock and answers {"kind": ..., "data": ...}; a task that does not exist is a null
// `data`, not an error.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <tl/expected.hpp>

#include "app/app_handle.hpp"
#include "completion/request.hpp"
#include "db/connection.hpp"
#include "json/record.hpp"
#include "modules/agents/tools/database_tool.hpp"
#include "modules/agents/tools/tasks/arguments.hpp"

namespace quorl::tool {
class ToolDyn;
}

namespace korvane::agents::tools::tasks {

enum class TasksQueryAction { ListTaskProjects, ListTasksByProject, GetTask };

constexpr auto json_variants(const TasksQueryAction*) {
  using A = TasksQueryAction;
  return quorl::json::variants(std::pair{"list_task_projects", A::ListTaskProjects},
                               std::pair{"list_tasks_by_project", A::ListTasksByProject},
                               std::pair{"get_task", A::GetTask});
}

struct TasksQueryArgs {
  TasksQueryAction action = TasksQueryAction::ListTaskProjects;
  std::optional<std::string> task_project_id;
  std::optional<std::string> task_id;
  std::optional<std::string> status;
  std::optional<std::string> priority;
  std::optional<std::string> title_contains;
};

constexpr auto json_fields(const TasksQueryArgs*) {
  namespace json = quorl::json;
  // Only `action` is required, in the array form as well.
  return json::record(
      "TasksQueryArgs",
      json::field("action", &TasksQueryArgs::action).read_with(read_action<TasksQueryAction>),
      json::field("task_project_id", &TasksQueryArgs::task_project_id).or_default(),
      json::field("task_id", &TasksQueryArgs::task_id).or_default(),
      json::field("status", &TasksQueryArgs::status).or_default(),
      json::field("priority", &TasksQueryArgs::priority).or_default(),
      json::field("title_contains", &TasksQueryArgs::title_contains).or_default());
}

// Kinds: "task_projects", "tasks", "task".
using TasksQueryOutput = KindData;

// Runs the action's store read on the locked connection; only the fields the action names are
// read. The task filters (status, priority, title substring ignoring case) apply in that order
// and keep the store's order.
tl::expected<TasksQueryOutput, std::string> execute_tasks_query(db::Connection& conn,
                                                                TasksQueryArgs args);

// The tool's name, description and schema.
quorl::completion::ToolDefinition tasks_query_definition();

using TasksQuery =
    DatabaseTool<"tasks_query", TasksToolError, tasks_query_definition, execute_tasks_query>;

// The tool behind the agent's interface. Defined in the tool's source, which alone compiles its
// argument reader and result writer.
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(TasksQuery tool);

}  // namespace korvane::agents::tools::tasks
