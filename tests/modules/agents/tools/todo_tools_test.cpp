// The session checklist tools through the tool contract, on the shell's TodoStore.

#include "modules/agents/tools/todo/todo_tools.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "json/dump.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools::todo {
namespace {

using nlohmann::ordered_json;

// Each test gets its own app, and `write` and `update` drive the tools in it through JSON text.
// `stored` reads the resulting list straight from the app's state, and `updates` reads the events,
// so answer, state and event can be checked apart.
class TodoToolsTest : public ::testing::Test {
 protected:
  // The store is put into the app before a test body runs, because `stored` and the tools look it
  // up there. The recorder is attached now so that the first write's event is already captured.
  TodoToolsTest() {
    app_.handle().manage(TodoStore());
    recorder_ = app_.handle().attach_recorder();
  }

  // A new tool object is built for each call, so what a second call knows of the first comes from
  // the app's store and not from the tool. Argument parse errors come back through the same result
  // as the tool's own errors.
  tl::expected<std::string, quorl::tool::ToolError> write(const std::string& args,
                                                          const std::string& session = "s1") {
    return quorl::tool::make_tool_dyn(TodoWrite(app_.handle(), session))->call(args, {});
  }
  tl::expected<std::string, quorl::tool::ToolError> update(const std::string& args,
                                                           const std::string& session = "s1") {
    return quorl::tool::make_tool_dyn(TodoUpdateStatus(app_.handle(), session))->call(args, {});
  }
  // The list is copied out while `lists` holds the lock, so a test can keep it and compare it with
  // a later one. A session without an entry reads as an empty list, the same as one whose list was
  // emptied.
  std::vector<TodoItem> stored(const std::string& session = "s1") {
    auto lists = app_.handle().state<TodoStore>().lock();
    auto it = lists->find(session);
    return it == lists->end() ? std::vector<TodoItem>{} : it->second;
  }
  // Dumping each payload to text makes the comparisons cover the order of members as well as their
  // values.
  std::vector<std::string> updates() {
    std::vector<std::string> out;
    for (const auto& p : recorder_->payloads(kTodoUpdateEvent)) out.push_back(quorl::json::dump(p));
    return out;
  }

  app::App app_;
  // Declared after `app_`, so this pointer is released before the app is destroyed.
  std::shared_ptr<app::EventRecorder> recorder_;
};

TEST_F(TodoToolsTest, WriteStoresTheListEmitsItAndAnswersWithIt) {
  auto result = write(R"({"todos":[
      {"id":"a","content":"Add test","active_form":"Adding test","status":"in_progress"},
      {"id":"b","content":"Fix bug","active_form":"Fixing bug","extra":1}]})");
  ASSERT_TRUE(result) << result.error().to_string();
  // The second item shows two rules at once: its unknown member `extra` is dropped, and its
  // missing status is filled in as "pending". The same text is then expected in the answer and in
  // the event.
  const std::string list =
      R"([{"id":"a","content":"Add test","active_form":"Adding test","status":"in_progress"},)"
      R"({"id":"b","content":"Fix bug","active_form":"Fixing bug","status":"pending"}])";
  EXPECT_EQ(*result, R"({"todos":)" + list + "}");
  // The whole vector is compared, so a second event for this one write would fail here too.
  EXPECT_EQ(updates(), std::vector<std::string>{R"({"session_id":"s1","todos":)" + list + "}"});
  EXPECT_EQ(stored().size(), 2u);

  // An empty list is a valid write that clears the session, and writing it again over the empty
  // list gives the same answer.
  ASSERT_TRUE(write(R"({"todos":[]})"));
  EXPECT_EQ(*write(R"({"todos":[]})"), R"({"todos":[]})");
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(updates().back(), R"({"session_id":"s1","todos":[]})");
}

// One item of a second write and the status it should end up with. `item` is spliced in after a
// comma and before the closing brace, so it must be JSON members without a comma at either end.
struct StatusCase {
  std::string name;
  // GoogleTest finds this by argument-dependent lookup and prints the case by its name instead of
  // dumping the object's bytes.
  friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
  std::string item;      // the item's JSON members after content and active_form
  std::string expected;  // the stored status
};

class TodoWriteStatus : public TodoToolsTest, public ::testing::WithParamInterface<StatusCase> {};

// The previous list holds "done1" as completed and "open1" as pending.
INSTANTIATE_TEST_SUITE_P(
    Cases, TodoWriteStatus,
    ::testing::Values(
        StatusCase{"Absent", R"("id":"new")", "pending"},
        StatusCase{"Null", R"("id":"new","status":null)", "pending"},
        StatusCase{"Unknown", R"("id":"new","status":"done")", "pending"},
        StatusCase{"WrongCase", R"("id":"new","status":"Completed")", "pending"},
        StatusCase{"Padded", R"("id":"new","status":" completed")", "pending"},
        StatusCase{"GivenForNewId", R"("id":"new","status":"completed")", "completed"},
        StatusCase{"PreviousWinsOverGiven", R"("id":"done1","status":"pending")", "completed"},
        StatusCase{"PreviousWithoutGiven", R"("id":"done1")", "completed"},
        StatusCase{"PreviousPending", R"("id":"open1","status":"in_progress")", "pending"}),
    [](const auto& info) { return info.param.name; });

// For PreviousWinsOverGiven the first write stores "done1" as completed, and the second sends
// "done1" as pending with new words. The stored item is still completed but has the new words: for
// an id already in the list the old status wins and the text is replaced.
TEST_P(TodoWriteStatus, StatusIsNormalisedAndAKnownIdKeepsItsPreviousStatus) {
  ASSERT_TRUE(write(R"({"todos":[
      {"id":"done1","content":"Old","active_form":"Old-ing","status":"completed"},
      {"id":"open1","content":"Old","active_form":"Old-ing"}]})"));
  auto result = write(R"({"todos":[{"content":"New words","active_form":"New-ing",)" +
                      GetParam().item + "}]}");
  ASSERT_TRUE(result) << result.error().to_string();
  const auto list = stored();
  // The second write sends one item, so the other seeded id must be gone: a write replaces the
  // list and does not merge into it.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status, GetParam().expected);
  EXPECT_EQ(list[0].content, "New words");
  EXPECT_EQ(list[0].active_form, "New-ing");
}

// A missing id and a null id are both replaced by a generated one, while an empty string counts as
// given and is kept. The last item is an array, read by position as id, content, active_form and
// status.
TEST_F(TodoToolsTest, IdsAreKeptAsGivenOrGeneratedFreshForEachItemWithout) {
  auto result = write(R"({"todos":[
      {"content":"a","active_form":"a"},
      {"id":null,"content":"b","active_form":"b"},
      {"id":"","content":"c","active_form":"c"},
      ["given","d","d","completed"]]})");
  ASSERT_TRUE(result) << result.error().to_string();
  const auto list = stored();
  ASSERT_EQ(list.size(), 4u);
  for (int i : {0, 1}) EXPECT_TRUE(RE2::FullMatch(list[i].id, "[0-9a-f]{8}")) << list[i].id;
  EXPECT_NE(list[0].id, list[1].id);
  EXPECT_EQ(list[2].id, "");
  EXPECT_EQ(list[3].id, "given");
  EXPECT_EQ(list[3].status, "completed");

  std::set<std::string> drawn;
  // Eight hex digits give 2^32 values. Fifty even draws form 1225 pairs, so a chance clash would
  // come about three times in ten million runs.
  for (int i = 0; i < 50; ++i) drawn.insert(short_uuid());
  EXPECT_EQ(drawn.size(), 50u);
}

TEST_F(TodoToolsTest, DuplicateIdsBothTakeThePreviousStatusAndUpdateChangesOnlyTheFirst) {
  ASSERT_TRUE(
      write(R"({"todos":[{"id":"x","content":"a","active_form":"a","status":"completed"}]})"));
  // Neither item has a status, so both look up "x" in the previous list and take its "completed".
  ASSERT_TRUE(write(R"({"todos":[{"id":"x","content":"one","active_form":"one"},
                                 {"id":"x","content":"two","active_form":"two"}]})"));
  auto list = stored();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].status, "completed");
  EXPECT_EQ(list[1].status, "completed");

  // The new status differs from the one both items hold, so the checks below can tell which of
  // them was changed.
  auto result = update(R"({"id":"x","status":"in_progress"})");
  ASSERT_TRUE(result) << result.error().to_string();
  list = stored();
  EXPECT_EQ(list[0].status, "in_progress");
  EXPECT_EQ(list[1].status, "completed");
  EXPECT_EQ(*result,
            R"({"todos":[{"id":"x","content":"one","active_form":"one","status":"in_progress"},)"
            R"({"id":"x","content":"two","active_form":"two","status":"completed"}]})");
  // The event is the answer with the session id put in front: `substr(1)` drops the answer's
  // opening brace, which the literal already supplies.
  EXPECT_EQ(updates().back(), R"({"session_id":"s1",)" + result->substr(1));
}

TEST_F(TodoToolsTest, SessionsNeverMix) {
  ASSERT_TRUE(write(
      R"({"todos":[{"id":"k","content":"a","active_form":"a","status":"completed"}]})", "s1"));
  ASSERT_TRUE(write(R"({"todos":[{"id":"k","content":"b","active_form":"b"}]})", "s2"));
  // Both sessions use the id "k". If the previous status were looked up across sessions, this item
  // would have taken "completed" from s1.
  EXPECT_EQ(stored("s2")[0].status, "pending");
  EXPECT_EQ(stored("s1")[0].status, "completed");
  // Nothing was written for s3, so the update fails although "k" exists in two other sessions.
  EXPECT_FALSE(update(R"({"id":"k","status":"completed"})", "s3"));
}

struct FailureCase {
  std::string name;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
  bool is_update;
  std::string args;
  std::string error;
};

class TodoFailure : public TodoToolsTest, public ::testing::WithParamInterface<FailureCase> {};

// InvalidStatus also uses an id that is not in the list, which pins the order of the checks: the
// status is judged before the id. The JSON columns point at the closing brace of the incomplete
// item: 10 characters up to the list, 33 for the first item, a comma and 15 for the second make
// 59.
INSTANTIATE_TEST_SUITE_P(
    Cases, TodoFailure,
    ::testing::Values(FailureCase{"InvalidStatus", true, R"({"id":"nope","status":"done"})",
                                  "ToolCallError: todo error: invalid status: done"},
                      FailureCase{"UnknownId", true, R"({"id":"nope","status":"completed"})",
                                  "ToolCallError: todo error: todo id not found: nope"},
                      FailureCase{
                          "MissingActiveForm", false,
                          R"({"todos":[{"content":"a","active_form":"a"},{"content":"b"}]})",
                          "JsonError: missing field `active_form` at line 1 column 59"},
                      FailureCase{"MissingContent", false, R"({"todos":[{"active_form":"a"}]})",
                                  "JsonError: missing field `content` at line 1 column 29"}),
    [](const auto& info) { return info.param.name; });

TEST_P(TodoFailure, FailsWithItsMessageLeavesTheListAndEmitsNothing) {
  const FailureCase& c = GetParam();
  ASSERT_TRUE(write(R"({"todos":[{"id":"k","content":"a","active_form":"a"}]})"));
  // Both snapshots are taken after the seeding write, so they hold one item and its event. In
  // MissingActiveForm the first item is complete, so an unchanged list also shows that no part of
  // a bad call is stored.
  const auto before = stored();
  const std::size_t events = recorder_->events().size();
  auto result = c.is_update ? update(c.args) : write(c.args);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), c.error);
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(recorder_->events().size(), events);
}

TEST(TodoTools, WithoutTheStoreTheStatusIsCheckedFirstThenTheStoreIsMissed) {
  app::App app;
  TodoUpdateStatus update(app.handle(), "s1");
  EXPECT_EQ(update.call({"k", "done"}).error().to_string(), "todo error: invalid status: done");
  EXPECT_EQ(update.call({"k", "pending"}).error().to_string(), "todo error: TodoStore unavailable");
  EXPECT_EQ(TodoWrite(app.handle(), "s1").call({}).error().to_string(),
            "todo error: TodoStore unavailable");
}

TEST_F(TodoToolsTest, FailedEmitIsReportedOnStandardErrorAndTheCallSucceeds) {
  recorder_->refuse("no window");
  ::testing::internal::CaptureStderr();
  auto written = write(R"({"todos":[{"id":"k","content":"a","active_form":"a"}]})");
  auto updated = update(R"({"id":"k","status":"completed"})");
  // The capture ends before the first ASSERT, which could otherwise return from the test with
  // standard error still captured.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(written);
  ASSERT_TRUE(updated);
  EXPECT_EQ(err, "todo: emit failed: no window\ntodo: emit failed: no window\n");
  EXPECT_EQ(stored()[0].status, "completed");
}

TEST(TodoToolDefinitions, NamesSchemasAndDescriptions) {
  // The temporary app is gone after this statement while the definition is read further on, so the
  // definition has to hold its own data.
  auto write_def = TodoWrite(app::App().handle(), "s").definition("ignored");
  EXPECT_EQ(write_def.name, "todo_write");
  EXPECT_EQ(write_def.parameters["required"], ordered_json::array({"todos"}));
  const auto& items = write_def.parameters["properties"]["todos"]["items"];
  EXPECT_EQ(quorl::json::dump(items["required"]), R"(["content","active_form"])");
  std::vector<std::string> keys;
  for (const auto& [key, value] : items["properties"].items()) keys.push_back(key);
  // Comparing vectors checks the order of the properties too, not just that they are present.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "content", "active_form", "status"}));
  EXPECT_EQ(quorl::json::dump(items["properties"]["status"]["enum"]),
            R"(["pending","in_progress","completed"])");
  // 744 characters: one three-byte dash among ASCII.
  EXPECT_EQ(write_def.description.size(), 744u + 2u);
  EXPECT_NE(write_def.description.find(
                "Pass the FULL desired list every call \u2014 this tool overwrites the existing "
                "list."),
            std::string::npos);

  auto update_def = TodoUpdateStatus(app::App().handle(), "s").definition("");
  EXPECT_EQ(update_def.name, "todo_update_status");
  EXPECT_EQ(quorl::json::dump(update_def.parameters),
            R"({"type":"object","required":["id","status"],"properties":{"id":{"type":"string",)"
            R"("description":"Todo item id (from the output of todo_write)."},"status":{"type":)"
            R"("string","enum":["pending","in_progress","completed"],"description":"New )"
            R"(status."}},"additionalProperties":false})");
}

}  // namespace
}  // namespace korvane::agents::tools::todo
