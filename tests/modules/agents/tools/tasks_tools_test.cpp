// tasks_query and tasks_write through the tool interface, on a real database.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "db/db_state.hpp"
#include "json/dump.hpp"
#include "modules/agents/tools/tasks/tasks_query.hpp"
#include "modules/agents/tools/tasks/tasks_write.hpp"
#include "test_database.hpp"
#include "tool/tool.hpp"
#include "tool_calls.hpp"

namespace korvane::agents::tools::tasks {
namespace {

using nlohmann::ordered_json;
using quorl::tool::make_tool_dyn;
using quorl::tool::ToolDyn;

// GoogleTest builds a new fixture object for each test, so every test, including each
// parameterised error case, gets its own database, app and pair of tools. Rows written by one test
// are never visible in another, which is what lets tests expect exact row counts and a first sort
// order of 1.
class TasksToolsTest : public ::testing::Test {
 protected:
  // The database state has to be in the app before a tool is called. TasksToolsWithoutDatabase
  // leaves this step out, and its calls then answer "DbState unavailable".
  TasksToolsTest() {
    app_.handle().emplace<db::DbState>(database_.connect());
    query_ = make_tool_dyn(TasksQuery(app_.handle()));
    write_ = make_tool_dyn(TasksWrite(app_.handle()));
  }

  // Any name other than "tasks_query" selects the write tool, so a misspelt name does not fail
  // here but sends the call to tasks_write.
  const ToolDyn& tool(const std::string& name) const {
    return name == "tasks_query" ? *query_ : *write_;
  }

  // Takes the arguments as raw JSON text and returns the reply as text, error messages included.
  // Tests use it where exact bytes matter: wrong value types, array-form arguments, error columns
  // and the key order of the output.
  std::string call(const std::string& name, const std::string& arguments) const {
    return test_support::call_text(tool(name), arguments);
  }

  // Takes and returns JSON values, for calls that are expected to succeed. Callers index the reply
  // directly by "kind" and "data".
  ordered_json call_ok(const std::string& name, const ordered_json& arguments) const {
    return test_support::call_ok(tool(name), arguments);
  }

  // Adds the two table counts in one statement. A SELECT made of scalar subqueries yields exactly
  // one row even when both tables are empty, so the result can be unwrapped without a check for a
  // missing row.
  std::int64_t task_rows() const {
    auto conn = app_.handle().state<db::DbState>().lock();
    auto stmt =
        conn->prepare("SELECT (SELECT COUNT(*) FROM tasks) + (SELECT COUNT(*) FROM task_projects)");
    return **stmt->query_row([](const db::Row& r) { return r.int64(0); });
  }

  // Creates a project and returns its id. The JSON value converts implicitly to std::string, and
  // nlohmann throws if the id is not a string, so a malformed reply ends the test here instead of
  // passing a bad id on.
  std::string project() const {
    return call_ok("tasks_write", {{"action", "create_task_project"}, {"name", "P"}})["data"]["id"];
  }

  // Copies the fields because the caller's object is const, then sets the action. The caller must
  // supply task_project_id, naming an existing project, and a title; the tool rejects a task
  // without them.
  std::string create(const ordered_json& fields) const {
    ordered_json args = fields;
    args["action"] = "create_task";
    return call_ok("tasks_write", args)["data"]["id"];
  }

  // Declared first so that it is destroyed last. Members are torn down in reverse order: the
  // tools, then the app holding the database state, then the database itself.
  korvane::testing::TestDatabase database_;
  app::App app_;
  std::unique_ptr<ToolDyn> query_;
  std::unique_ptr<ToolDyn> write_;
};

// One rejected call. The name becomes part of the GoogleTest test name, so it must be unique in
// the suite and hold only letters, digits and underscores. The arguments are kept as text because
// several cases depend on the exact position of a character.
struct ErrorCase {
  std::string name;
  std::string tool;
  std::string arguments;
  std::string error;
  // GoogleTest finds this by argument-dependent lookup when it prints the parameter. Without it,
  // test listings and failures would show the raw bytes of the struct.
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

class TasksToolErrors : public TasksToolsTest, public ::testing::WithParamInterface<ErrorCase> {};

// The row count matters as much as the text: it catches a write that happens before validation
// fails. The fixture's database starts with no tasks or projects, so zero means that the rejected
// call left nothing behind.
TEST_P(TasksToolErrors, AnswerWithExactTextAndWriteNothing) {
  EXPECT_EQ(call(GetParam().tool, GetParam().arguments), GetParam().error);
  EXPECT_EQ(task_rows(), 0);
}

// Prefix of errors raised by the tool itself. Arguments that cannot be decoded into the expected
// shape fail earlier and start with "JsonError: " instead, so those cases do not use it.
const std::string kTasks = "ToolCallError: tasks tool error: ";
// Same values in the same order as the status enum in both schemas, so a new status has to be
// added in all of these places.
const std::string kStatusList = "Expected one of: backlog, todo, in_progress, in_review, done";
const std::string kPriorityList = "Expected one of: none, urgent, high, medium, low";

INSTANTIATE_TEST_SUITE_P(
    Arguments, TasksToolErrors,
    ::testing::Values(
        ErrorCase{"ListWithoutProject", "tasks_query", R"({"action":"list_tasks_by_project"})",
                  kTasks + "missing required field `task_project_id`"},
        ErrorCase{"ListBlankProject", "tasks_query",
                  R"({"action":"list_tasks_by_project","task_project_id":" "})",
                  kTasks + "`task_project_id` must not be empty"},
        ErrorCase{"StatusCaseSensitive", "tasks_query",
                  R"({"action":"list_tasks_by_project","task_project_id":"p","status":" Todo "})",
                  kTasks + "invalid `status`: Todo. " + kStatusList},
        ErrorCase{"PriorityUnknown", "tasks_query",
                  R"({"action":"list_tasks_by_project","task_project_id":"p","priority":"p1"})",
                  kTasks + "invalid `priority`: p1. " + kPriorityList},
        ErrorCase{"GetTaskNullId", "tasks_query", R"({"action":"get_task","task_id":null})",
                  kTasks + "missing required field `task_id`"},
        ErrorCase{"ProjectWithoutName", "tasks_write", R"({"action":"create_task_project"})",
                  kTasks + "missing required field `name`"},
        ErrorCase{"ProjectBlankName", "tasks_write",
                  R"({"action":"create_task_project","name":"\t"})",
                  kTasks + "`name` must not be empty"},
        ErrorCase{"CreateChecksProjectFirst", "tasks_write", R"({"action":"create_task"})",
                  kTasks + "missing required field `task_project_id`"},
        ErrorCase{"CreateBlankTitle", "tasks_write",
                  R"({"action":"create_task","task_project_id":"p","title":" "})",
                  kTasks + "`title` must not be empty"},
        ErrorCase{"CreateCapitalStatus", "tasks_write",
                  R"({"action":"create_task","task_project_id":"p","title":"t","status":"Done"})",
                  kTasks + "invalid `status`: Done. " + kStatusList},
        ErrorCase{"CreateBlankDueDate", "tasks_write",
                  R"({"action":"create_task","task_project_id":"p","title":"t","due_date":" "})",
                  kTasks + "`due_date` must not be blank"},
        ErrorCase{"CreateUnknownProject", "tasks_write",
                  R"({"action":"create_task","task_project_id":"p","title":"t"})",
                  kTasks + "FOREIGN KEY constraint failed"},
        ErrorCase{"UpdateWithoutId", "tasks_write", R"({"action":"update_task","title":"t"})",
                  kTasks + "missing required field `task_id`"},
        ErrorCase{"UpdateNothing", "tasks_write", R"({"action":"update_task","task_id":"t"})",
                  kTasks + "update_task requires at least one editable field to be provided"},
        ErrorCase{
            "UpdateOnlyBlankTitleAndStatus", "tasks_write",
            R"({"action":"update_task","task_id":"t","title":" ","status":"","priority":null})",
            kTasks + "update_task requires at least one editable field to be provided"},
        ErrorCase{"UpdateInvalidPriorityFirst", "tasks_write",
                  R"({"action":"update_task","task_id":"t","priority":"HIGH"})",
                  kTasks + "invalid `priority`: HIGH. " + kPriorityList},
        ErrorCase{"UpdateMissingTask", "tasks_write",
                  R"({"action":"update_task","task_id":"t","title":"x"})",
                  kTasks + "Updated task missing"},
        ErrorCase{"MissingAction", "tasks_query", R"({})",
                  "JsonError: missing field `action` at line 1 column 2"},
        ErrorCase{"SortOrderText", "tasks_write",
                  R"({"action":"update_task","task_id":"t","sort_order":"1"})",
                  "JsonError: invalid type: string \"1\", expected f64 at line 1 column 54"},
        ErrorCase{"DueDateNumber", "tasks_write",
                  R"({"action":"update_task","task_id":"t","due_date":5})",
                  "JsonError: invalid type: integer `5`, expected a string at line 1 column 50"},
        ErrorCase{"QueryActionNumber", "tasks_query", R"({"action":5})",
                  "JsonError: expected value at line 1 column 11"},
        ErrorCase{"WriteActionBoolean", "tasks_write", R"({"title":"t", "action": true})",
                  "JsonError: expected value at line 1 column 25"},
        ErrorCase{"QueryEmptyArray", "tasks_query", R"([])",
                  "JsonError: invalid length 0, expected struct TasksQueryArgs with 6 elements "
                  "at line 1 column 2"},
        ErrorCase{"WriteArrayActionNumber", "tasks_write", R"([7])",
                  "JsonError: expected value at line 1 column 2"}),
    [](const auto& info) { return info.param.name; });

// Arguments may also come as a JSON array, matched by position in the order of the schema's
// properties. Trailing elements can be left out and null stands for an absent field, but the
// action is required. For tasks_write the order begins action, task_project_id, task_id, name,
// color, title, so "Inbox" in fourth place is the name and "Write docs" in sixth place is the
// title.
TEST_F(TasksToolsTest, ShortArrayFormNeedsOnlyTheAction) {
  EXPECT_EQ(call("tasks_query", R"(["list_task_projects"])"),
            R"({"kind":"task_projects","data":[]})");
  const ordered_json made =
      ordered_json::parse(call("tasks_write", R"(["create_task_project", null, null, "Inbox"])"));
  // Stops the test before "data" is read. Looking up a missing key on a const nlohmann object is
  // undefined behaviour, so the shape is asserted first, and the dump shows what came back.
  ASSERT_EQ(made["kind"], "task_project") << made.dump();
  EXPECT_EQ(made["data"]["name"], "Inbox");
  const std::string id = made["data"]["id"];
  // The id is spliced into the JSON text without escaping, which works only while ids hold no
  // quotes or backslashes.
  const ordered_json task = ordered_json::parse(
      call("tasks_write", R"(["create_task", ")" + id + R"(", null, null, null, "Write docs"])"));
  ASSERT_EQ(task["kind"], "task") << task.dump();
  EXPECT_EQ(task["data"]["title"], "Write docs");
  const ordered_json listed =
      ordered_json::parse(call("tasks_query", R"(["list_tasks_by_project", ")" + id + R"("])"));
  ASSERT_EQ(listed["kind"], "tasks") << listed.dump();
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["title"], "Write docs");
  // An unknown task id is a normal answer with null data, not an error. The id is the third
  // element, so the unused project id before it has to be filled with null.
  EXPECT_EQ(call("tasks_query", R"(["get_task", null, "no-such-task"])"),
            R"({"kind":"task","data":null})");
}

// Padding around the project id and title is trimmed, and a blank status or priority counts as not
// given. So " " becomes backlog and "" becomes none, where a non-blank unknown value would be
// rejected.
TEST_F(TasksToolsTest, CreateTaskWithDefaultsMakesOneWrite) {
  const std::string p = project();
  const ordered_json created = call_ok("tasks_write", {{"action", "create_task"},
                                                       {"task_project_id", " " + p + " "},
                                                       {"title", " Milk "},
                                                       {"status", " "},
                                                       {"priority", ""}});
  ASSERT_EQ(created["kind"], "task");
  const ordered_json& task = created["data"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : task.items()) keys.push_back(key);
  // Compares key order as well as key names. This works because ordered_json keeps insertion
  // order, whereas plain nlohmann::json would sort the keys alphabetically.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "task_project_id", "title", "content", "status",
                                            "priority", "due_date", "sort_order", "created_at",
                                            "updated_at", "labels"}));
  EXPECT_EQ(task["task_project_id"], p);
  EXPECT_EQ(task["title"], "Milk");
  EXPECT_EQ(task["status"], "backlog");
  EXPECT_EQ(task["priority"], "none");
  EXPECT_EQ(task["content"], "");
  EXPECT_EQ(task["due_date"], nullptr);
  // The first task of a new project gets 1 when no sort order is passed.
  EXPECT_EQ(task["sort_order"], 1.0);
  EXPECT_EQ(task["labels"], ordered_json::array());

  const std::string id = task["id"];
  // A byte-for-byte comparison: get_task must return the created task with the same values and the
  // same key order. The padded id also shows that task_id is trimmed on reads.
  EXPECT_EQ(call("tasks_query", R"({"action":"get_task","task_id":" )" + id + R"( "})"),
            ordered_json({{"kind", "task"}, {"data", task}}).dump());
  EXPECT_EQ(call("tasks_query", R"({"action":"get_task","task_id":"nope"})"),
            R"({"kind":"task","data":null})");
}

// Follows one task through creation and a chain of updates, so each step relies on the state left
// by the one before. An absent field keeps its value, and for due_date an explicit null is a third
// state that clears it.
TEST_F(TasksToolsTest, CreateTaskFollowUpWriteAndThreeStateDueDate) {
  const std::string p = project();
  const ordered_json empty_content =
      call_ok("tasks_write",
              {{"action", "create_task"}, {"task_project_id", p}, {"title", "t"}, {"content", ""}});
  EXPECT_EQ(empty_content["data"]["content"], "");

  const ordered_json full = call_ok("tasks_write", {{"action", "create_task"},
                                                    {"task_project_id", p},
                                                    {"title", "t"},
                                                    {"content", "  body  "},
                                                    {"due_date", " next week "},
                                                    {"sort_order", 2.5},
                                                    {"status", "todo"},
                                                    {"priority", "high"}});
  const std::string id = full["data"]["id"];
  // Content is stored exactly as given, including outer spaces, while the due date below is
  // trimmed. The due date is free text: "next week" is accepted without being read as a date.
  EXPECT_EQ(full["data"]["content"], "  body  ");
  EXPECT_EQ(full["data"]["due_date"], "next week");
  EXPECT_EQ(full["data"]["sort_order"], 2.5);
  EXPECT_EQ(full["data"]["status"], "todo");
  EXPECT_EQ(full["data"]["priority"], "high");

  // No due_date key: kept. null: cleared. Integer sort order stored as a number.
  const ordered_json kept =
      call_ok("tasks_write", {{"action", "update_task"}, {"task_id", id}, {"sort_order", 4}});
  EXPECT_EQ(kept["data"]["due_date"], "next week");
  // nlohmann compares integers and floats by numeric value, so this checks the value, not which
  // number type the reply uses.
  EXPECT_EQ(kept["data"]["sort_order"], 4.0);
  const ordered_json cleared =
      call_ok("tasks_write", {{"action", "update_task"}, {"task_id", id}, {"due_date", nullptr}});
  // Clearing takes null. The content is checked next to it because an update of one field must
  // leave the others alone.
  EXPECT_EQ(cleared["data"]["due_date"], nullptr);
  EXPECT_EQ(cleared["data"]["content"], "  body  ");
  const ordered_json emptied =
      call_ok("tasks_write", {{"action", "update_task"}, {"task_id", id}, {"content", ""}});
  // An empty string is a real value for content and replaces the old text. This differs from title
  // and status, where a blank counts as not given.
  EXPECT_EQ(emptied["data"]["content"], "");
  const ordered_json renamed = call_ok("tasks_write", {{"action", "update_task"},
                                                       {"task_id", id},
                                                       {"title", " New "},
                                                       {"status", " done "},
                                                       {"task_project_id", "ignored"}});
  EXPECT_EQ(renamed["data"]["title"], "New");
  EXPECT_EQ(renamed["data"]["status"], "done");
  // update_task does not move a task between projects: the task_project_id passed above has no
  // effect, and it causes no error although no such project exists.
  EXPECT_EQ(renamed["data"]["task_project_id"], p);
}

// The three tasks are chosen so that each filter leaves a different subset: a and b share a
// status, a and c share a priority and the word "write", and b matches neither of those last two.
TEST_F(TasksToolsTest, ListFiltersKeepStoreOrder) {
  const std::string p = project();
  // The title ends in non-ASCII letters written as UTF-8 bytes. A later filter spells them with
  // different bytes and must still match.
  const std::string a = create({{"task_project_id", p},
                                {"title", "Write \xCE\xA3\xCE\xA5\xCE\x9D"},
                                {"status", "todo"},
                                {"priority", "high"}});
  const std::string b = create({{"task_project_id", p}, {"title", "Read"}, {"status", "todo"}});
  const std::string c = create({{"task_project_id", p},
                                {"title", "write more"},
                                {"status", "backlog"},
                                {"priority", "high"}});

  // Runs one listing with the given filters and returns the ids in reply order, so comparing the
  // vectors checks order as well as membership. Action and project are set here and would override
  // the same keys in the argument.
  auto ids = [&](const ordered_json& args) {
    ordered_json full = args;
    full["action"] = "list_tasks_by_project";
    full["task_project_id"] = p;
    const ordered_json out = call_ok("tasks_query", full);
    EXPECT_EQ(out["kind"], "tasks");
    std::vector<std::string> found;
    for (const auto& t : out["data"]) found.push_back(t["id"]);
    return found;
  };
  EXPECT_EQ(ids(ordered_json::object()), (std::vector<std::string>{c, a, b}));
  EXPECT_EQ(ids({{"status", " todo "}}), (std::vector<std::string>{a, b}));
  // Blank filters are dropped instead of matching nothing or being rejected, so the full list
  // comes back.
  EXPECT_EQ(ids({{"status", " "}, {"priority", ""}, {"title_contains", "  "}}),
            (std::vector<std::string>{c, a, b}));
  EXPECT_EQ(ids({{"priority", "high"}}), (std::vector<std::string>{c, a}));
  // The filter text is trimmed and compared without regard to case, so " WRITE " finds both "Write
  // ..." and "write more".
  EXPECT_EQ(ids({{"title_contains", " WRITE "}}), (std::vector<std::string>{c, a}));
  // Lowering ASCII letters alone would not match here, since even the lead bytes differ between
  // title and filter for some letters. Case folding has to work on Unicode characters.
  EXPECT_EQ(ids({{"title_contains", "\xCF\x83\xCF\x85\xCE\xBD"}}), std::vector<std::string>{a});
  EXPECT_EQ(ids({{"title_contains", "write"}, {"status", "todo"}}), std::vector<std::string>{a});

  // An unknown project gives an empty list, not an error, unlike creating a task in one, which
  // fails on the foreign key.
  EXPECT_EQ(call("tasks_query", R"({"action":"list_tasks_by_project","task_project_id":"nope"})"),
            R"({"kind":"tasks","data":[]})");
  // The filter is not read for the projects listing.
  const ordered_json projects =
      call_ok("tasks_query", {{"action", "list_task_projects"}, {"status", "nonsense"}});
  EXPECT_EQ(projects["kind"], "task_projects");
  // Must hold before element 0 is read, because indexing past the end of a const nlohmann array is
  // undefined.
  ASSERT_EQ(projects["data"].size(), 1u);
  EXPECT_EQ(projects["data"][0]["id"], p);
}

// Color is optional, so a blank one is stored as null, while a blank project name is an error.
// Both are trimmed when they hold text.
TEST_F(TasksToolsTest, ProjectColorBlankIsNone) {
  const ordered_json blank =
      call_ok("tasks_write", {{"action", "create_task_project"}, {"name", " P "}, {"color", "  "}});
  EXPECT_EQ(blank["kind"], "task_project");
  EXPECT_EQ(blank["data"]["name"], "P");
  EXPECT_EQ(blank["data"]["color"], nullptr);
  EXPECT_EQ(blank["data"]["connected_project_id"], nullptr);
  const ordered_json red = call_ok(
      "tasks_write", {{"action", "create_task_project"}, {"name", "Q"}, {"color", " red "}});
  EXPECT_EQ(red["data"]["color"], "red");
}

// The update_task call has no task_id, which would normally be reported as a missing field. Here
// it reports the absent state instead, so the database is looked up before the fields are checked.
TEST(TasksToolsWithoutDatabase, ReadableCallsSayDbStateUnavailable) {
  app::App app;
  auto query = make_tool_dyn(TasksQuery(app.handle()));
  auto write = make_tool_dyn(TasksWrite(app.handle()));
  // std::pair deduces the literals as const char*, giving both pairs the same type although the
  // texts differ in length; the braced list needs that to form one range. The pointers are
  // borrowed from the unique_ptrs above, which outlive the loop.
  for (const auto& [tool, arguments] :
       {std::pair{query.get(), R"({"action":"list_task_projects"})"},
        std::pair{write.get(), R"({"action":"update_task"})"}}) {
    auto result = tool->call(arguments, {});
    // Reading error() is only valid once the call is known to have failed, so this stops the test
    // on success.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "ToolCallError: tasks tool error: DbState unavailable");
  }
}

// Definitions can be read from an app that has no database state, so a tool can be described
// before it is usable.
TEST(TasksToolDefinitions, NamesDescriptionsAndSchemas) {
  app::App app;
  const auto query = make_tool_dyn(TasksQuery(app.handle()))->definition("x");
  EXPECT_EQ(query.name, "tasks_query");
  // Only the length of the description is pinned, in bytes. An edit that changes the length has to
  // update this number, and one that keeps it passes unnoticed.
  EXPECT_EQ(query.description.size(), 298u);
  // The schema is compared as text, so property order counts too. That order is also the
  // positional order of the array form of the arguments. The adjacent literals are joined with
  // nothing between them, so spaces at the breaks must be inside the quotes.
  EXPECT_EQ(
      quorl::json::dump(query.parameters),
      R"({"type":"object","required":["action"],"properties":{"action":{"type":"string","enum":)"
      R"(["list_task_projects","list_tasks_by_project","get_task"],"description":)"
      R"("Read-only task query action to perform."},"task_project_id":{"type":"string",)"
      R"("description":"Required for `list_tasks_by_project`."},"task_id":{"type":"string",)"
      R"("description":"Required for `get_task`."},"status":{"type":"string","enum":["backlog",)"
      R"("todo","in_progress","in_review","done"],"description":"Optional status filter for )"
      R"(`list_tasks_by_project`."},"priority":{"type":"string","enum":["none","urgent","high",)"
      R"("medium","low"],"description":"Optional priority filter for `list_tasks_by_project`."},)"
      R"("title_contains":{"type":"string","description":"Optional case-insensitive title )"
      R"(substring filter for `list_tasks_by_project`."}},"additionalProperties":false})");

  const auto write = make_tool_dyn(TasksWrite(app.handle()))->definition("");
  EXPECT_EQ(write.name, "tasks_write");
  EXPECT_EQ(write.description.size(), 270u);
  // Here due_date is the one property whose type admits null, which tells the model that null
  // clears it on update. sort_order is a "number", so an integer such as 4 fits the schema as well
  // as 2.5.
  EXPECT_EQ(
      quorl::json::dump(write.parameters),
      R"({"type":"object","required":["action"],"properties":{"action":{"type":"string","enum":)"
      R"(["create_task_project","create_task","update_task"],"description":"Mutating task )"
      R"(action to perform."},"task_project_id":{"type":"string","description":"Required for )"
      R"(`create_task`."},"task_id":{"type":"string","description":"Required for `update_task`."},)"
      R"("name":{"type":"string","description":"Required for `create_task_project`."},"color":)"
      R"({"type":"string","description":"Optional color for `create_task_project`."},"title":)"
      R"({"type":"string","description":"Required for `create_task`; optional for `update_task`."},)"
      R"("content":{"type":"string","description":"Optional task content for `create_task` or )"
      R"(`update_task`."},"status":{"type":"string","enum":["backlog","todo","in_progress",)"
      R"("in_review","done"],"description":"Optional status for `create_task` or `update_task`."},)"
      R"("priority":{"type":"string","enum":["none","urgent","high","medium","low"],)"
      R"("description":"Optional priority for `create_task` or `update_task`."},"due_date":)"
      R"({"type":["string","null"],"description":"Optional due date for `create_task` or )"
      R"(`update_task`. Pass null to clear on update."},"sort_order":{"type":"number",)"
      R"("description":"Optional sort order for `create_task` or `update_task`."}},)"
      R"("additionalProperties":false})");
}

}  // namespace
}  // namespace korvane::agents::tools::tasks
