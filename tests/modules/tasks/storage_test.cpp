// The task store on a real database file with the application schema.
#include "modules/tasks/storage.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <string>
#include <vector>

#include "statement_counter.hpp"
#include "test_database.hpp"

namespace korvane::tasks::storage {
namespace {

using korvane::testing::StatementCounter;
using korvane::testing::TestDatabase;

// Gives each test its own database and connection with one project, "p", already stored. The
// helpers write rows by SQL instead of through the store, so the reads are tested apart from the
// writes.
class TaskStoreTest : public ::testing::Test {
 protected:
  // Tasks refer to a project by foreign key, so this row must exist before task() can insert.
  // EXPECT is used because the ASSERT macros return from the function, which a constructor does
  // not allow.
  TaskStoreTest() {
    EXPECT_TRUE(conn_.execute("INSERT INTO task_projects (id, name) VALUES ('p', 'Project')"));
  }

  // A task row written directly; `sort_order` is SQL text so that integers and reals can both
  // be stored.
  void task(const std::string& id, const std::string& status, const std::string& sort_order,
            const std::string& updated_at = "2024-01-01 00:00:00") {
    // The values are pasted into the SQL, so ids, statuses and dates must not contain a single
    // quote.
    auto done = conn_.execute_batch(
        "INSERT INTO tasks (id, task_project_id, title, status, priority, sort_order, "
        "updated_at) VALUES ('" +
        id + "', 'p', 'T " + id + "', '" + status + "', 'none', " + sort_order + ", '" +
        updated_at + "')");
    ASSERT_TRUE(done) << done.error().message;
  }

  void label(const std::string& task_id, const std::string& label_id, const std::string& name) {
    // OR IGNORE lets one label be attached to several tasks: a second call with the same id keeps
    // the stored label and only adds the assignment.
    ASSERT_TRUE(
        conn_.execute("INSERT OR IGNORE INTO task_labels (id, name, color) VALUES (?1, ?2, 'red')",
                      label_id, name));
    ASSERT_TRUE(
        conn_.execute("INSERT INTO task_label_assignments (task_id, label_id) VALUES (?1, ?2)",
                      task_id, label_id));
  }

  std::vector<std::string> listed_ids(const std::string& project = "p") {
    auto tasks = list_tasks_by_project(conn_, project);
    // A failed read is recorded here and gives an empty list, so a test that expects no ids still
    // fails.
    EXPECT_TRUE(tasks) << tasks.error();
    std::vector<std::string> ids;
    if (tasks) {
      for (const auto& t : *tasks) ids.push_back(t.id);
    }
    return ids;
  }

  // Counts the statements whose text mentions the assignment table, which is how the tests notice
  // one label query per task.
  static std::size_t label_statements(const StatementCounter& counter) {
    std::size_t n = 0;
    for (const auto& sql : counter.statements()) {
      if (sql.find("task_label_assignments") != std::string::npos) ++n;
    }
    return n;
  }

  // Must stay declared before conn_, whose initialiser uses it. Members are destroyed in reverse,
  // so the connection also closes first.
  TestDatabase database_;
  db::Connection conn_ = database_.connect();
};

TEST(TaskStatusRank, FixedOrderOthersLast) {
  // Matching is exact: a capital, a leading space or an empty string puts a status in the last
  // rank, 5, together with unknown ones.
  const std::pair<const char*, int> cases[] = {
      {"backlog", 0}, {"todo", 1}, {"in_progress", 2}, {"in_review", 3}, {"done", 4}, {"Done", 5},
      {" todo", 5},   {"", 5},     {"blocked", 5},
  };
  for (const auto& [status, rank] : cases) EXPECT_EQ(status_rank(status), rank) << status;
}

TEST(TaskOrder, UnorderedSortValuesCountAsEqual) {
  // NaN is neither less nor greater than 1, so the sort orders decide nothing and "2" as the later
  // update puts "one" first.
  TaskSummary nan{.id = "n", .status = "todo", .sort_order = std::nan(""), .updated_at = "1"};
  TaskSummary one{.id = "o", .status = "todo", .sort_order = 1, .updated_at = "2"};
  // Equal sort orders, so the later update decides.
  EXPECT_TRUE(task_order_less(one, nan));
  // Both directions are checked, because a sort needs a comparison that never puts each of two
  // tasks before the other.
  EXPECT_FALSE(task_order_less(nan, one));
  TaskSummary prefix{.id = "p", .status = "todo", .sort_order = 1, .updated_at = "2024"};
  TaskSummary longer{.id = "l", .status = "todo", .sort_order = 1, .updated_at = "2024-"};
  // Update times compare as text: "2024-" is longer than its prefix "2024", so it counts as later
  // and comes first.
  EXPECT_TRUE(task_order_less(longer, prefix));
}

struct OrderCase {
  std::string name;
  std::vector<std::vector<std::string>> rows;  // id, status, sort_order, updated_at
  std::vector<std::string> order;
  // GoogleTest finds this by argument lookup and prints the case name instead of a dump of the
  // struct.
  friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
};

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class TaskOrderTest : public TaskStoreTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(TaskOrderTest, ListsInTaskOrder) {
  // Rows go in exactly as listed, which the case with full ties depends on.
  for (const auto& r : GetParam().rows) task(r[0], r[1], r[2], r[3]);
  EXPECT_EQ(listed_ids(), GetParam().order);
}

const char* kT1 = "2024-01-01 00:00:01";
const char* kT2 = "2024-01-01 00:00:02";

INSTANTIATE_TEST_SUITE_P(
    Orders, TaskOrderTest,
    ::testing::Values(
        OrderCase{"StatusRankBeforeSortOrder",
                  {{"d", "done", "0", kT1},
                   {"x", "blocked", "-5", kT1},
                   {"b", "backlog", "9", kT1},
                   {"t", "todo", "100", kT1},
                   {"r", "in_review", "1", kT1},
                   {"p", "in_progress", "1", kT1}},
                  {"b", "t", "p", "r", "d", "x"}},
        OrderCase{
            "UnknownAndCapitalisedStatusesLast",
            {{"sp", " todo", "1", kT1}, {"cap", "Done", "0", kT1}, {"done", "done", "9", kT1}},
            {"done", "cap", "sp"}},
        OrderCase{
            "IntegerAndRealCompareNumerically",
            {{"two", "todo", "2", kT1}, {"half", "todo", "1.5", kT1}, {"ten", "todo", "10", kT1}},
            {"half", "two", "ten"}},
        OrderCase{"LaterUpdateFirstOnEqualSortOrder",
                  {{"old", "todo", "1", kT1}, {"new", "todo", "1.0", kT2}},
                  {"new", "old"}},
        OrderCase{"StableForFullTies",
                  {{"c", "todo", "1", kT1}, {"a", "todo", "1", kT1}, {"b", "todo", "1", kT1}},
                  {"c", "a", "b"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(TaskStoreTest, LabelsFetchedOnceAndOrderedByName) {
  task("t1", "todo", "1");
  task("t2", "todo", "2");
  task("t3", "todo", "3");
  // Neither the insertion order nor the ids give the expected result: by id "l2" would come first,
  // by name "Alpha" does.
  label("t1", "lb", "beta");
  label("t1", "la", "Alpha");
  label("t1", "l2", "alpha2");
  label("t3", "lb", "beta");

  // Created after the rows are in place, so the inserts into the assignment table are not counted.
  StatementCounter counter(conn_);
  auto tasks = list_tasks_by_project(conn_, "p");
  ASSERT_TRUE(tasks) << tasks.error();
  EXPECT_EQ(label_statements(counter), 1u);
  ASSERT_EQ(tasks->size(), 3u);
  EXPECT_EQ((*tasks)[0].labels,
            (std::vector<TaskLabel>{
                {"la", "Alpha", "red"}, {"l2", "alpha2", "red"}, {"lb", "beta", "red"}}));
  EXPECT_TRUE((*tasks)[1].labels.empty());
  EXPECT_EQ((*tasks)[2].labels, (std::vector<TaskLabel>{{"lb", "beta", "red"}}));

  auto one = get_task(conn_, "t3");
  // The outer value says that the read worked, the inner one that the task exists.
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->labels, (std::vector<TaskLabel>{{"lb", "beta", "red"}}));
}

TEST_F(TaskStoreTest, EmptyProjectRunsNoLabelStatement) {
  StatementCounter counter(conn_);
  EXPECT_TRUE(listed_ids("nope").empty());
  // The task query is the only statement: with no tasks found, the label query is skipped.
  EXPECT_EQ(counter.count(), 1u);
  EXPECT_EQ(label_statements(counter), 0u);
}

TEST_F(TaskStoreTest, GetTaskReadsWholeTaskOrAbsent) {
  auto missing = get_task(conn_, "nope");
  // An unknown id is a successful read with no task in it, not an error.
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);

  task("t", "todo", "3");
  auto found = get_task(conn_, "t");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->title, "T t");
  EXPECT_EQ((*found)->content, "");
  EXPECT_EQ((*found)->due_date, std::nullopt);
  EXPECT_EQ((*found)->sort_order, 3.0);
  EXPECT_TRUE((*found)->labels.empty());
}

TEST_F(TaskStoreTest, NullInRequiredColumnFailsWithColumnTypeText) {
  // The application's schema forbids it; a looser table shows what the reads do with it.
  ASSERT_TRUE(conn_.execute_batch(
      "PRAGMA foreign_keys = OFF; DROP TABLE task_label_assignments; DROP TABLE tasks; "
      "CREATE TABLE tasks (id TEXT PRIMARY KEY, task_project_id TEXT, title TEXT, content TEXT, "
      "status TEXT, priority TEXT, due_date TEXT, sort_order REAL, created_at TEXT, "
      "updated_at TEXT); "
      "INSERT INTO tasks VALUES ('t', 'p', NULL, '', 'todo', 'none', NULL, 1, 'c', 'u');"));
  auto listed = list_tasks_by_project(conn_, "p");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Invalid column type Null at index: 2, name: title");
  auto got = get_task(conn_, "t");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Invalid column type Null at index: 2, name: title");

  // With the title filled in, the read gets past index 2 and stops at the next bad column.
  ASSERT_TRUE(conn_.execute_batch("UPDATE tasks SET title = 'x', sort_order = NULL"));
  listed = list_tasks_by_project(conn_, "p");
  ASSERT_FALSE(listed);
  // The index counts the columns of the query, not of the table, where sort_order stands at 7.
  // Adding a column to the listing query ahead of it changes this text.
  EXPECT_EQ(listed.error(), "Invalid column type Null at index: 6, name: sort_order");
}

TEST_F(TaskStoreTest, CreateProjectAndTaskWithDefaults) {
  auto project = create_task_project(conn_, "Home", std::nullopt);
  ASSERT_TRUE(project) << project.error();
  // The shape of a random UUID: the third group starts with the version digit 4, the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(RE2::FullMatch(
      project->id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(project->color, std::nullopt);
  EXPECT_EQ(project->connected_project_id, std::nullopt);
  EXPECT_TRUE(RE2::FullMatch(project->created_at, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"));
  auto colored = create_task_project(conn_, "Work", std::string("#f00"));
  ASSERT_TRUE(colored);
  EXPECT_EQ(colored->color, "#f00");
  auto projects = list_task_projects(conn_);
  ASSERT_TRUE(projects);
  // The two projects made here and the one from the fixture.
  EXPECT_EQ(projects->size(), 3u);

  auto t = create_task(conn_, project->id, "Buy milk", std::nullopt, std::nullopt);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->status, "backlog");
  EXPECT_EQ(t->priority, "none");
  EXPECT_EQ(t->content, "");
  EXPECT_EQ(t->due_date, std::nullopt);
  EXPECT_EQ(t->sort_order, 1.0);
  EXPECT_EQ(t->task_project_id, project->id);

  auto orphan = create_task(conn_, "no-such-project", "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(orphan);
  // The database's own message is passed on, which also shows that foreign keys are enforced on
  // this connection.
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
}

TEST_F(TaskStoreTest, NewTasksGoAfterTheirStatusGroup) {
  // Returns an empty task on failure, since an ASSERT cannot leave a lambda that returns a value.
  auto create = [&](const std::string& status) {
    auto t = create_task(conn_, "p", "t", status, std::nullopt);
    EXPECT_TRUE(t) << t.error();
    return t ? *t : Task{};
  };
  EXPECT_EQ(create("todo").sort_order, 1.0);
  EXPECT_EQ(create("todo").sort_order, 2.0);
  EXPECT_EQ(create("done").sort_order, 1.0);
  EXPECT_EQ(create("blocked").sort_order, 1.0);

  // With 1.5 and 7 stored, the next value is 7 + 1 = 8; counting the rows would give 3.
  task("half", "in_review", "1.5");
  task("seven", "in_review", "7");
  const Task next = create("in_review");
  EXPECT_EQ(next.sort_order, 8.0);
  TaskUpdate raise;
  // Raising the stored 8 to 20 makes the next one 21, so the highest value is read afresh for each
  // new task.
  raise.sort_order = 20;
  ASSERT_TRUE(update_task(conn_, next.id, raise));
  EXPECT_EQ(create("in_review").sort_order, 21.0);
}

TEST_F(TaskStoreTest, UpdateWritesOnlyGivenFields) {
  task("t", "todo", "1", "2000-01-01 00:00:00");
  // Not a date on purpose: due_date is kept as plain text, and the title update below must leave
  // it alone.
  ASSERT_TRUE(conn_.execute("UPDATE tasks SET due_date = 'friday' WHERE id = 't'"));

  StatementCounter counter(conn_);
  TaskUpdate title;
  title.title = "New title";
  auto renamed = update_task(conn_, "t", title);
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->title, "New title");
  EXPECT_EQ(renamed->status, "todo");
  EXPECT_EQ(renamed->due_date, "friday");
  EXPECT_GT(renamed->updated_at, "2000-01-01 00:00:00");
  // Compares the exact SQL with its placeholders. Only the given column and updated_at may appear,
  // so rewording the statement means changing this text as well.
  EXPECT_NE(std::find(counter.statements().begin(), counter.statements().end(),
                      "UPDATE tasks SET title = ?, updated_at = datetime('now') WHERE id = ?"),
            counter.statements().end());

  TaskUpdate two;
  two.status = "done";
  two.sort_order = 3;
  auto moved = update_task(conn_, "t", two);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, "done");
  EXPECT_EQ(moved->sort_order, 3.0);
  EXPECT_NE(std::find(counter.statements().begin(), counter.statements().end(),
                      "UPDATE tasks SET status = ?, sort_order = ?, updated_at = datetime('now') "
                      "WHERE id = ?"),
            counter.statements().end());

  TaskUpdate clear;
  // Setting due_date to an empty optional clears the column, unlike leaving the field untouched,
  // which kept "friday" through the first update.
  clear.due_date = std::optional<std::string>();
  clear.content = "";
  auto cleared = update_task(conn_, "t", clear);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->due_date, std::nullopt);

  // The updates above moved the time, so it is put back to an old value that any further write
  // would visibly change.
  ASSERT_TRUE(conn_.execute("UPDATE tasks SET updated_at = '2000-01-01 00:00:00'"));
  // Earlier UPDATE statements are still in the counter's list, so the scan below starts from this
  // position.
  const std::size_t before = counter.count();
  auto unchanged = update_task(conn_, "t", TaskUpdate{});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->updated_at, "2000-01-01 00:00:00");
  for (std::size_t i = before; i < counter.count(); ++i) {
    EXPECT_FALSE(counter.statements()[i].starts_with("UPDATE")) << counter.statements()[i];
  }

  auto missing = update_task(conn_, "nope", title);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Updated task missing");
  // Even an update without fields looks the task up, so an unknown id is reported there too.
  EXPECT_EQ(update_task(conn_, "nope", TaskUpdate{}).error(), "Updated task missing");
}

TEST_F(TaskStoreTest, FailedUpdateLeavesTaskAsItWas) {
  task("t", "todo", "1");
  // The trigger refuses any update that would make the status "done", which makes a valid change
  // fail inside the database.
  ASSERT_TRUE(
      conn_.execute_batch("CREATE TRIGGER refuse BEFORE UPDATE ON tasks WHEN new.status = 'done' "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  TaskUpdate change;
  change.title = "changed";
  change.status = "done";
  auto failed = update_task(conn_, "t", change);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "refused");
  // The title came in the same update as the refused status, so neither of the two may have been
  // stored.
  EXPECT_EQ((*get_task(conn_, "t"))->title, "T t");
  // No transaction was left open.
  change.status = "todo";
  EXPECT_TRUE(update_task(conn_, "t", change));
}

}  // namespace
}  // namespace korvane::tasks::storage
