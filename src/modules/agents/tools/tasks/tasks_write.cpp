/*
 * Creates task projects and creates or edits tasks on behalf of the model. The action selects one
 * handler, which moves the strings out of the arguments, normalises them and calls the store only
 * after the checks have passed. Creating a task can take two store calls, as the create call
 * accepts only some of the fields and an update carries the others. The due date keeps three
 * states from its reader through to the store, so that clearing it differs from leaving it alone.
 */
#include "modules/agents/tools/tasks/tasks_write.hpp"

#include <utility>

#include "modules/agents/tools/schema.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools::tasks {
namespace {

namespace store = korvane::tasks::storage;

constexpr std::string_view kTasksWriteDescription =
    "Create task projects and create or edit tasks. Only call this when the user explicitly "
    "asked to create a task project, create a task, or edit task details in the current "
    "request. Do not proactively suggest task creation or status, priority, content, or "
    "due-date changes.";

template <class T>
using Out = tl::expected<T, std::string>;

// Gives the result of a store update the same labelled form as a direct answer, passing a failure
// text on unchanged.
Out<KindData> task_output(store::Result<store::Task> task) {
  if (!task) return tl::unexpected(std::move(task.error()));
  return kind_data("task", *task);
}

Out<KindData> create_task_project(db::Connection& conn, TasksWriteArgs& args) {
  auto name = require_trimmed(std::move(args.name), "name");
  if (!name) return tl::unexpected(std::move(name.error()));
  // A blank color counts as none, so it does not fail the call as a blank name does.
  const auto color = optional_trimmed(std::move(args.color));
  auto project = store::create_task_project(conn, *name, color);
  if (!project) return tl::unexpected(std::move(project.error()));
  return kind_data("task_project", *project);
}

// All the arguments are checked before the first store call, so a bad due date, for example, is
// refused before a task has been created.
Out<KindData> create_task(db::Connection& conn, TasksWriteArgs& args) {
  auto project = require_trimmed(std::move(args.task_project_id), "task_project_id");
  if (!project) return tl::unexpected(std::move(project.error()));
  auto title = require_trimmed(std::move(args.title), "title");
  if (!title) return tl::unexpected(std::move(title.error()));
  auto status = normalize_status(std::move(args.status));
  if (!status) return tl::unexpected(std::move(status.error()));
  auto priority = normalize_priority(std::move(args.priority));
  if (!priority) return tl::unexpected(std::move(priority.error()));
  auto due_date = normalize_due_date(std::move(args.due_date));
  if (!due_date) return tl::unexpected(std::move(due_date.error()));

  auto task = store::create_task(conn, *project, *title, *status, *priority);
  if (!task) return tl::unexpected(std::move(task.error()));
  // The plain create is enough when none of the remaining fields was given. An explicit null due
  // date does count as given here, since only the outer optional is tested, and so leads to the
  // follow-up update.
  if (!args.content && !*due_date && !args.sort_order) return kind_data("task", *task);
  store::TaskUpdate follow_up;
  // Content is passed on as it came, without trimming, so an empty text is still a given value.
  // Title, status and priority stay unset in this update because the create call has already
  // received them.
  follow_up.content = std::move(args.content);
  follow_up.due_date = std::move(*due_date);
  follow_up.sort_order = args.sort_order;
  return task_output(store::update_task(conn, task->id, std::move(follow_up)));
}

// Collects the given fields into one change set, where an unset field means no change was asked
// for. A blank title, status or priority counts as not given, so it cannot be used to empty that
// field.
Out<KindData> update_task(db::Connection& conn, TasksWriteArgs& args) {
  auto id = require_trimmed(std::move(args.task_id), "task_id");
  if (!id) return tl::unexpected(std::move(id.error()));
  store::TaskUpdate changes;
  changes.title = optional_trimmed(std::move(args.title));
  auto status = normalize_status(std::move(args.status));
  if (!status) return tl::unexpected(std::move(status.error()));
  auto priority = normalize_priority(std::move(args.priority));
  if (!priority) return tl::unexpected(std::move(priority.error()));
  auto due_date = normalize_due_date(std::move(args.due_date));
  if (!due_date) return tl::unexpected(std::move(due_date.error()));
  changes.content = std::move(args.content);
  changes.status = std::move(*status);
  changes.priority = std::move(*priority);
  changes.due_date = std::move(*due_date);
  changes.sort_order = args.sort_order;
  // This test has to follow the normalising: a call with only a task id and the title "  " has
  // nothing left to change and is refused here. A lone null due date passes, because its outer
  // optional is set.
  if (!changes.title && !changes.content && !changes.status && !changes.priority &&
      !changes.sort_order && !changes.due_date) {
    return tl::unexpected(
        std::string("update_task requires at least one editable field to be provided"));
  }
  return task_output(store::update_task(conn, *id, std::move(changes)));
}

}  // namespace

quorl::json::Result<store::DueDateChange> read_due_date(const quorl::json::Node& node) {
  // The inner optional is built explicitly so that the outer one is set and empty inside, which
  // means clear. Returning a bare nullopt would leave the outer one empty, which means not given.
  if (node.is_null()) return store::DueDateChange(std::optional<std::string>());
  auto text = quorl::json::read<std::string>(node);
  if (!text) return tl::unexpected(std::move(text.error()));
  // A blank text is let through at this point and refused later by the due date normaliser, which
  // has the message for it.
  return store::DueDateChange(std::move(*text));
}

// The arguments are taken by value because the handlers move their strings out; a field must not
// be read again after its handler has used it.
tl::expected<TasksWriteOutput, std::string> execute_tasks_write(db::Connection& conn,
                                                                TasksWriteArgs args) {
  switch (args.action) {
    case TasksWriteAction::CreateTaskProject:
      return create_task_project(conn, args);
    case TasksWriteAction::CreateTask:
      return create_task(conn, args);
    case TasksWriteAction::UpdateTask:
      return update_task(conn, args);
  }
  return tl::unexpected(std::string("unknown tasks action"));
}

// Only `action` is marked as required; the fields each action needs are named in their
// descriptions and checked by its handler. The due date lists null beside string as a type, since
// null is how an update clears it.
quorl::completion::ToolDefinition tasks_write_definition() {
  using schema::property;
  return {
      std::string(TasksWrite::NAME), std::string(kTasksWriteDescription),
      schema::object(
          {"action"},
          nlohmann::ordered_json{
              {"action", property("string", "Mutating task action to perform.",
                                  {"create_task_project", "create_task", "update_task"})},
              {"task_project_id", property("string", "Required for `create_task`.")},
              {"task_id", property("string", "Required for `update_task`.")},
              {"name", property("string", "Required for `create_task_project`.")},
              {"color", property("string", "Optional color for `create_task_project`.")},
              {"title",
               property("string", "Required for `create_task`; optional for `update_task`.")},
              {"content",
               property("string", "Optional task content for `create_task` or `update_task`.")},
              {"status", status_property("Optional status for `create_task` or `update_task`.")},
              {"priority",
               priority_property("Optional priority for `create_task` or `update_task`.")},
              {"due_date", property(nlohmann::ordered_json::array({"string", "null"}),
                                    "Optional due date for `create_task` or `update_task`. Pass "
                                    "null to clear on update.")},
              {"sort_order",
               property("number", "Optional sort order for `create_task` or `update_task`.")}})};
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(TasksWrite tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

}  // namespace korvane::agents::tools::tasks
