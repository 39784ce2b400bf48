/*
 * Runs the read-only task actions against the store and wraps each answer with a kind label. The
 * action picks the branch, which checks the arguments it needs before it touches the database, and
 * the first failure ends the call with its message. Listing the tasks of a project loads them all
 * and then filters them in memory. The tool definition tells the model which argument belongs to
 * which action, while the checks here enforce it.
 */
#include "modules/agents/tools/tasks/tasks_query.hpp"

#include <utility>

#include "modules/agents/tools/schema.hpp"
#include "modules/tasks/storage.hpp"
#include "text/unicode.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools::tasks {
namespace {

namespace store = korvane::tasks::storage;

constexpr std::string_view kTasksQueryDescription =
    "Query the app's task system. Read-only. Use this to list task projects, inspect tasks in a "
    "task project, or open a single task. Do not use it as a reason to suggest creating tasks or "
    "reminders; task management is opt-in and should only enter the conversation when the user "
    "asked to work with tasks.";

// The project id and the filters are checked before the store is read, so a misspelt status is
// reported as an error and not as an empty list.
tl::expected<TasksQueryOutput, std::string> list_tasks(db::Connection& conn,
                                                       const TasksQueryArgs& args) {
  auto project = require_trimmed(args.task_project_id, "task_project_id");
  if (!project) return tl::unexpected(std::move(project.error()));
  auto status = normalize_status(args.status);
  if (!status) return tl::unexpected(std::move(status.error()));
  auto priority = normalize_priority(args.priority);
  if (!priority) return tl::unexpected(std::move(priority.error()));
  std::optional<std::string> title = optional_trimmed(args.title_contains);
  // The needle is lowercased once here and each title in the loop, so "REPORT" finds "Weekly
  // report". A blank needle was dropped by the trimming and filters nothing.
  if (title) title = quorl::text::unicode_lowercase(*title);

  auto tasks = store::list_tasks_by_project(conn, *project);
  if (!tasks) return tl::unexpected(std::move(tasks.error()));
  std::vector<store::TaskSummary> kept;
  for (auto& task : *tasks) {
    // The outer layer holds success or error and was checked above; one star asks whether a filter
    // was given, two stars reach its text.
    if (*status && task.status != **status) continue;
    if (*priority && task.priority != **priority) continue;
    if (title && quorl::text::unicode_lowercase(task.title).find(*title) == std::string::npos)
      continue;
    // Moving is fine because the loaded list is not read again after this loop.
    kept.push_back(std::move(task));
  }
  return kind_data("tasks", kept);
}

}  // namespace

// Arguments that belong to another action are ignored, not rejected: a `status` sent with
// `get_task` is not even validated.
tl::expected<TasksQueryOutput, std::string> execute_tasks_query(db::Connection& conn,
                                                                TasksQueryArgs args) {
  switch (args.action) {
    case TasksQueryAction::ListTaskProjects: {
      auto projects = store::list_task_projects(conn);
      if (!projects) return tl::unexpected(std::move(projects.error()));
      return kind_data("task_projects", *projects);
    }
    case TasksQueryAction::ListTasksByProject:
      return list_tasks(conn, args);
    case TasksQueryAction::GetTask: {
      auto id = require_trimmed(args.task_id, "task_id");
      if (!id) return tl::unexpected(std::move(id.error()));
      auto task = store::get_task(conn, *id);
      if (!task) return tl::unexpected(std::move(task.error()));
      return kind_data("task", *task);
    }
  }
  // Reached only when the action holds a value outside its enumerators; a new enumerator needs its
  // own case above or it ends here.
  return tl::unexpected(std::string("unknown tasks action"));
}

// The schema marks only `action` as required because the ids depend on the action; their need is
// stated in the descriptions and checked when the action runs. The action names here must match
// those its reader accepts.
quorl::completion::ToolDefinition tasks_query_definition() {
  using schema::property;
  return {
      std::string(TasksQuery::NAME), std::string(kTasksQueryDescription),
      schema::object(
          {"action"},
          nlohmann::ordered_json{
              {"action", property("string", "Read-only task query action to perform.",
                                  {"list_task_projects", "list_tasks_by_project", "get_task"})},
              {"task_project_id", property("string", "Required for `list_tasks_by_project`.")},
              {"task_id", property("string", "Required for `get_task`.")},
              {"status", status_property("Optional status filter for `list_tasks_by_project`.")},
              {"priority",
               priority_property("Optional priority filter for `list_tasks_by_project`.")},
              {"title_contains", property("string",
                                          "Optional case-insensitive title substring filter for "
                                          "`list_tasks_by_project`.")}})};
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(TasksQuery tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

}  // namespace korvane::agents::tools::tasks
