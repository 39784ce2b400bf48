/*
 * Reads projects, tasks and labels, turning each row into a struct by column position, so every
 * SELECT list must keep the order its reader expects. Tasks are loaded first without labels;
 * fetch_labels_for_tasks then collects the labels for their ids, and the callers move them into
 * the tasks. Nothing is kept between calls, and the first database error ends a read.
 */
#include "modules/tasks/storage.hpp"

#include <algorithm>
#include <utility>

#include "db/query.hpp"

namespace korvane::tasks::storage {
namespace {

// The order matches indexes 0 to 5 in read_task_project. create_task_project spells out the same
// list, so a column change has to be made in both places.
constexpr std::string_view kProjectColumns =
    "SELECT id, name, color, connected_project_id, created_at, updated_at FROM task_projects";

// Takes the eight columns selected by list_tasks_by_project, in that order. The labels stay empty
// until that function fills them in.
tl::expected<TaskSummary, db::Error> read_summary(const db::Row& row) {
  TaskSummary t;
  if (auto ok = db::read_columns(row, 0, t.id, t.task_project_id, t.title, t.status, t.priority,
                                 t.due_date, t.sort_order, t.updated_at);
      !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  return t;
}

// Takes the ten columns selected by get_task, which has content and created_at on top of the
// summary's columns.
tl::expected<Task, db::Error> read_task(const db::Row& row) {
  Task t;
  if (auto ok = db::read_columns(row, 0, t.id, t.task_project_id, t.title, t.content, t.status,
                                 t.priority, t.due_date, t.sort_order, t.created_at, t.updated_at);
      !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  return t;
}

// One query returns the labels of many tasks, so each row carries the id of the task its label
// belongs to.
struct LabelRow {
  std::string task_id;
  TaskLabel label;
};

tl::expected<LabelRow, db::Error> read_label_row(const db::Row& row) {
  LabelRow r;
  if (auto ok = db::read_columns(row, 0, r.task_id, r.label.id, r.label.name, r.label.color); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  return r;
}

}  // namespace

std::uint8_t status_rank(std::string_view status) {
  if (status == "backlog") return 0;
  if (status == "todo") return 1;
  if (status == "in_progress") return 2;
  if (status == "in_review") return 3;
  if (status == "done") return 4;
  return 5;
}

bool task_order_less(const TaskSummary& a, const TaskSummary& b) {
  const auto rank_a = status_rank(a.status);
  const auto rank_b = status_rank(b.status);
  if (rank_a != rank_b) return rank_a < rank_b;
  // Comparisons with NaN are false both ways, so NaN counts as equal here.
  if (a.sort_order < b.sort_order) return true;
  // Without this line a task with the larger sort_order could still come first by having the later
  // time.
  if (b.sort_order < a.sort_order) return false;
  // std::string compares as unsigned bytes; the later time comes first.
  return a.updated_at > b.updated_at;
}

tl::expected<TaskProject, db::Error> read_task_project(const db::Row& row) {
  TaskProject p;
  if (auto ok = db::read_columns(row, 0, p.id, p.name, p.color, p.connected_project_id,
                                 p.created_at, p.updated_at);
      !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  return p;
}

Result<std::vector<TaskProject>> list_task_projects(db::Connection& conn) {
  return db::query_all(conn, std::string(kProjectColumns) + " ORDER BY created_at ASC",
                       read_task_project);
}

Result<std::vector<TaskSummary>> list_tasks_by_project(db::Connection& conn,
                                                       std::string_view task_project_id) {
  auto tasks = db::query_all(conn,
                             "SELECT id, task_project_id, title, status, priority, due_date, "
                             "sort_order, updated_at FROM tasks WHERE task_project_id = ?1",
                             read_summary, task_project_id);
  if (!tasks) return tasks;
  std::stable_sort(tasks->begin(), tasks->end(), task_order_less);
  std::vector<std::string> ids;
  ids.reserve(tasks->size());
  for (const auto& t : *tasks) ids.push_back(t.id);
  auto labels = fetch_labels_for_tasks(conn, ids);
  // A failure to read labels fails the whole list, rather than returning tasks that wrongly appear
  // to have none.
  if (!labels) return tl::unexpected(std::move(labels.error()));
  for (auto& t : *tasks) {
    if (auto found = labels->find(t.id); found != labels->end()) {
      t.labels = std::move(found->second);
      // The labels have been moved out, so their emptied entry goes too.
      labels->erase(found);
    }
  }
  return tasks;
}

Result<std::optional<Task>> get_task(db::Connection& conn, std::string_view id) {
  auto task = db::query_one(conn,
                            "SELECT id, task_project_id, title, content, status, priority, "
                            "due_date, sort_order, created_at, updated_at FROM tasks WHERE id = ?1",
                            read_task, id);
  // Covers both a database error and an absent task. Either is returned as it stands, before the
  // id below is dereferenced.
  if (!task || !*task) return task;
  auto labels = fetch_labels_for_tasks(conn, {(*task)->id});
  if (!labels) return tl::unexpected(std::move(labels.error()));
  if (auto found = labels->find((*task)->id); found != labels->end()) {
    (*task)->labels = std::move(found->second);
  }
  return task;
}

// Builds an IN list with one placeholder per id, binds the ids, then groups the joined rows by
// task. An id given twice does not double its labels, because IN only tests membership.
Result<std::unordered_map<std::string, std::vector<TaskLabel>>> fetch_labels_for_tasks(
    db::Connection& conn, const std::vector<std::string>& task_ids) {
  std::unordered_map<std::string, std::vector<TaskLabel>> out;
  if (task_ids.empty()) return out;
  // The placeholders are fixed text; the ids travel as bound parameters.
  std::string sql =
      "SELECT a.task_id, l.id, l.name, l.color FROM task_label_assignments a JOIN task_labels l "
      "ON l.id = a.label_id WHERE a.task_id IN (";
  // Three ids give "?,?,?", with no comma before the first.
  for (std::size_t i = 0; i < task_ids.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ") ORDER BY l.name COLLATE NOCASE ASC";
  auto stmt = conn.prepare(sql);
  if (!stmt) return tl::unexpected(stmt.error().to_string());
  for (std::size_t i = 0; i < task_ids.size(); ++i) {
    // SQL parameters are numbered from 1, hence i + 1.
    if (auto bound = stmt->bind(static_cast<int>(i + 1), task_ids[i]); !bound) {
      return tl::unexpected(bound.error().to_string());
    }
  }
  // Each step reports an error, a row or the end. An error midway discards the labels gathered so
  // far.
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return tl::unexpected(has_row.error().to_string());
    if (!*has_row) break;
    auto row = read_label_row(stmt->row());
    if (!row) return tl::unexpected(row.error().to_string());
    // The first label of a task creates its entry. Rows arrive sorted by name across all tasks, so
    // appending leaves each task's own list sorted as well.
    out[row->task_id].push_back(std::move(row->label));
  }
  return out;
}

}  // namespace korvane::tasks::storage
