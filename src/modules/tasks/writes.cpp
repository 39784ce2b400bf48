/*
 * Writes projects and tasks, then reads the stored row back, so that callers receive the values
 * the database filled in itself. Task writes finish in read_back, which goes through get_task and
 * so returns labels too. The read follows the write as a separate step: an error from it does not
 * mean that nothing was stored.
 */
#include <utility>

#include "base/uuid.hpp"
#include "db/query.hpp"
#include "modules/tasks/storage.hpp"

namespace korvane::tasks::storage {
namespace {

// Separates a failed query, whose message passes through, from an absent row, which becomes the
// caller's `missing` text.
Result<Task> read_back(db::Connection& conn, std::string_view id, const char* missing) {
  auto task = get_task(conn, id);
  if (!task) return tl::unexpected(std::move(task.error()));
  if (!*task) return tl::unexpected(std::string(missing));
  return std::move(**task);
}

}  // namespace

Result<TaskProject> create_task_project(db::Connection& conn, std::string_view name,
                                        const std::optional<std::string>& color) {
  // Generating the id here gives the insert and the read-back the same key.
  const std::string id = base::random_uuid();
  if (auto inserted = db::run(
          conn, "INSERT INTO task_projects (id, name, color) VALUES (?1, ?2, ?3)", id, name, color);
      !inserted) {
    return tl::unexpected(std::move(inserted.error()));
  }
  auto project = db::query_one(conn,
                               "SELECT id, name, color, connected_project_id, created_at, "
                               "updated_at FROM task_projects WHERE id = ?1",
                               read_task_project, id);
  if (!project) return tl::unexpected(std::move(project.error()));
  if (!*project) return tl::unexpected(std::string("Query returned no rows"));
  return std::move(**project);
}

Result<Task> create_task(db::Connection& conn, std::string_view task_project_id,
                         std::string_view title, const std::optional<std::string>& status,
                         const std::optional<std::string>& priority) {
  const std::string id = base::random_uuid();
  // The default is settled before the next query, because the new sort order depends on the
  // status.
  const std::string task_status = status.value_or("backlog");
  const std::string task_priority = priority.value_or("none");
  // MAX over no rows is NULL, which COALESCE turns into 0.0, so the first task gets 1.0. With 1.0
  // and 4.5 stored, the next is 5.5; gaps are not reused.
  auto next = db::query_one(
      conn,
      "SELECT COALESCE(MAX(sort_order), 0.0) + 1.0 FROM tasks WHERE "
      "task_project_id = ?1 AND status = ?2",
      [](const db::Row& row) { return row.real(0); }, task_project_id, task_status);
  if (!next) return tl::unexpected(std::move(next.error()));
  // An aggregate without GROUP BY yields one row even for no tasks, so this only guards the
  // dereference below.
  if (!*next) return tl::unexpected(std::string("Query returned no rows"));
  if (auto inserted = db::run(conn,
                              "INSERT INTO tasks (id, task_project_id, title, content, status, "
                              "priority, sort_order) VALUES (?1, ?2, ?3, '', ?4, ?5, ?6)",
                              id, task_project_id, title, task_status, task_priority, **next);
      !inserted) {
    return tl::unexpected(std::move(inserted.error()));
  }
  return read_back(conn, id, "Inserted task missing");
}

Result<Task> update_task(db::Connection& conn, std::string_view id, TaskUpdate changes) {
  // The statement is assembled from fixed assignments; every value is a bound parameter.
  std::string assignments;
  auto add = [&](const char* assignment) {
    if (!assignments.empty()) assignments += ", ";
    assignments += assignment;
  };
  // Plain "?" markers are numbered from left to right, so these tests and the binds below must
  // keep the same order, with the id last. Title and status together give "title = ?, status = ?",
  // bound as 1 and 2, and the id as 3.
  if (changes.title) add("title = ?");
  if (changes.content) add("content = ?");
  if (changes.status) add("status = ?");
  if (changes.priority) add("priority = ?");
  if (changes.due_date) add("due_date = ?");
  if (changes.sort_order) add("sort_order = ?");

  auto written = db::in_transaction(conn, [&]() -> Result<void> {
    // An empty list would produce "SET , updated_at", which is not valid SQL. Leaving here also
    // keeps updated_at as it was.
    if (assignments.empty()) return {};
    auto stmt = conn.prepare("UPDATE tasks SET " + assignments +
                             ", updated_at = datetime('now') WHERE id = ?");
    if (!stmt) return tl::unexpected(stmt.error().to_string());
    int index = 0;
    // Starts out as success. After the first failed bind the later ones are skipped, so that first
    // error is the one reported.
    tl::expected<void, db::Error> bound;
    auto bind = [&](const auto& value) {
      if (bound) bound = stmt->bind(++index, value);
    };
    if (changes.title) bind(*changes.title);
    if (changes.content) bind(*changes.content);
    if (changes.status) bind(*changes.status);
    if (changes.priority) bind(*changes.priority);
    // Only the outer optional is unwrapped; the inner one is bound as it is, so an empty one
    // clears the column.
    if (changes.due_date) bind(*changes.due_date);
    if (changes.sort_order) bind(*changes.sort_order);
    bind(id);
    if (!bound) return tl::unexpected(bound.error().to_string());
    for (;;) {
      auto more = stmt->step();
      if (!more) return tl::unexpected(more.error().to_string());
      if (!*more) return {};
    }
  });
  if (!written) return tl::unexpected(std::move(written.error()));
  // An UPDATE that matches no row is not an error in SQL, so an unknown id shows up only here,
  // even when no field was given.
  return read_back(conn, id, "Updated task missing");
}

}  // namespace korvane::tasks::storage
