#pragma once

// The task store: task projects, tasks and their labels in the application database.
//
// Every operation takes the open connection first; the caller holds it locked (DbState) for the
// whole call. Statements are prepared per call and take their values as bound parameters only.
// A failure is the database layer's message text, unchanged ("Invalid column type Null at
// index: 2, name: title" for a NULL in a required column). Arguments are neither trimmed nor
// checked here; the tasks tools do that. Labels are only read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

#include "db/connection.hpp"
#include "json/record.hpp"

namespace korvane::tasks::storage {

template <class T>
using Result = tl::expected<T, std::string>;

struct TaskLabel {
  std::string id;
  std::string name;
  std::string color;
  friend bool operator==(const TaskLabel&, const TaskLabel&) = default;
};

struct TaskProject {
  std::string id;
  std::string name;
  std::optional<std::string> color;
  std::optional<std::string> connected_project_id;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const TaskProject&, const TaskProject&) = default;
};

struct TaskSummary {
  std::string id;
  std::string task_project_id;
  std::string title;
  std::string status;
  std::string priority;
  std::optional<std::string> due_date;
  double sort_order = 0;
  std::string updated_at;
  std::vector<TaskLabel> labels;
  friend bool operator==(const TaskSummary&, const TaskSummary&) = default;
};

struct Task {
  std::string id;
  std::string task_project_id;
  std::string title;
  std::string content;
  std::string status;
  std::string priority;
  std::optional<std::string> due_date;
  double sort_order = 0;
  std::string created_at;
  std::string updated_at;
  std::vector<TaskLabel> labels;
  friend bool operator==(const Task&, const Task&) = default;
};

// JSON forms: the fields in order, an absent optional as null.
constexpr auto json_fields(const TaskLabel*) {
  namespace json = quorl::json;
  return json::record("TaskLabel", json::field("id", &TaskLabel::id),
                      json::field("name", &TaskLabel::name),
                      json::field("color", &TaskLabel::color));
}
constexpr auto json_fields(const TaskProject*) {
  namespace json = quorl::json;
  return json::record("TaskProject", json::field("id", &TaskProject::id),
                      json::field("name", &TaskProject::name),
                      json::field("color", &TaskProject::color),
                      json::field("connected_project_id", &TaskProject::connected_project_id),
                      json::field("created_at", &TaskProject::created_at),
                      json::field("updated_at", &TaskProject::updated_at));
}
constexpr auto json_fields(const TaskSummary*) {
  namespace json = quorl::json;
  return json::record("TaskSummary", json::field("id", &TaskSummary::id),
                      json::field("task_project_id", &TaskSummary::task_project_id),
                      json::field("title", &TaskSummary::title),
                      json::field("status", &TaskSummary::status),
                      json::field("priority", &TaskSummary::priority),
                      json::field("due_date", &TaskSummary::due_date),
                      json::field("sort_order", &TaskSummary::sort_order),
                      json::field("updated_at", &TaskSummary::updated_at),
                      json::field("labels", &TaskSummary::labels));
}
constexpr auto json_fields(const Task*) {
  namespace json = quorl::json;
  return json::record(
      "Task", json::field("id", &Task::id), json::field("task_project_id", &Task::task_project_id),
      json::field("title", &Task::title), json::field("content", &Task::content),
      json::field("status", &Task::status), json::field("priority", &Task::priority),
      json::field("due_date", &Task::due_date), json::field("sort_order", &Task::sort_order),
      json::field("created_at", &Task::created_at), json::field("updated_at", &Task::updated_at),
      json::field("labels", &Task::labels));
}

// "backlog" 0, "todo" 1, "in_progress" 2, "in_review" 3, "done" 4, any other text 5; compared
// byte for byte.
std::uint8_t status_rank(std::string_view status);

// The task order: status rank, then `sort_order` ascending (NaN equal to anything), then
// `updated_at` descending by bytes. Equal tasks keep their row order (use a stable sort).
bool task_order_less(const TaskSummary& a, const TaskSummary& b);

// Columns 0..5: id, name, color, connected_project_id, created_at, updated_at.
tl::expected<TaskProject, db::Error> read_task_project(const db::Row& row);

// Oldest `created_at` first.
Result<std::vector<TaskProject>> list_task_projects(db::Connection& conn);
// The project's tasks in the task order, with their labels fetched in one statement. A project
// without tasks is an empty list; its existence is not checked.
Result<std::vector<TaskSummary>> list_tasks_by_project(db::Connection& conn,
                                                       std::string_view task_project_id);
// The task with its labels; nullopt when no task has the id.
Result<std::optional<Task>> get_task(db::Connection& conn, std::string_view id);
// Task id -> its labels by name, ignoring the case of ASCII letters. One statement for the
// whole list, none for an empty one; a task without labels has no entry.
Result<std::unordered_map<std::string, std::vector<TaskLabel>>> fetch_labels_for_tasks(
    db::Connection& conn, const std::vector<std::string>& task_ids);

// The due date of an update: absent keeps it, an inner nullopt clears it, a text sets it.
using DueDateChange = std::optional<std::optional<std::string>>;

struct TaskUpdate {
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::string> status;
  std::optional<std::string> priority;
  DueDateChange due_date;
  std::optional<double> sort_order;
};

// The stored project (new id, column-default times). A failed read-back keeps the row.
Result<TaskProject> create_task_project(db::Connection& conn, std::string_view name,
                                        const std::optional<std::string>& color);
// A new task with empty content, status "backlog" and priority "none" unless given, and a sort
// order one above the largest of its project's tasks in that status (1.0 for the first).
Result<Task> create_task(db::Connection& conn, std::string_view task_project_id,
                         std::string_view title, const std::optional<std::string>& status,
                         const std::optional<std::string>& priority);
// Sets the given fields and `updated_at` in one transaction; with no field given nothing is
// written. An id without a task is "Updated task missing".
Result<Task> update_task(db::Connection& conn, std::string_view id, TaskUpdate changes);

}  // namespace korvane::tasks::storage
