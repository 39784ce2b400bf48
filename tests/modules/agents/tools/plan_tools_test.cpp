// The plan tools in a temporary project with a real database clock.

#include "modules/agents/tools/plan/plan_tools.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "db/db_state.hpp"
#include "json/dump.hpp"
#include "json/parse.hpp"
#include "modules/agents/tools/plan/plan_file.hpp"
#include "temp_dir.hpp"
#include "test_database.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools::plan {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Result = tl::expected<std::string, quorl::tool::ToolError>;

// Each call builds a new tool, so what one call leaves for the next is in the project files, the
// database and the shared id list. Tests then look at the reply, the file, the recorded events and
// the ids.
class PlanToolsTest : public ::testing::Test {
 protected:
  PlanToolsTest() {
    app_.handle().emplace<db::DbState>(database_.connect());
    // Attached before a tool runs, so that events from the first call onwards are recorded.
    recorder_ = app_.handle().attach_recorder();
  }

  // Arguments go in as raw JSON text through the type-erased tool, so argument parsing and its
  // errors are tested too.
  Result write(const std::string& args, const std::string& session = "s1") {
    return quorl::tool::make_tool_dyn(
               WritePlan(app_.handle(), project_.path().string(), session, ids_))
        ->call(args, {});
  }
  // The update tool is given neither a session nor the id list, so a session in its event has to
  // come from the plan file.
  Result update(const std::string& args) {
    return quorl::tool::make_tool_dyn(UpdatePlanStatus(app_.handle(), project_.path().string()))
        ->call(args, {});
  }
  // value() throws on a failed result, so a test that skipped its check still fails here.
  // ordered_json keeps the keys in the order written.
  static ordered_json parsed(const Result& result) { return ordered_json::parse(result.value()); }
  std::vector<ordered_json> artifacts() const { return recorder_->payloads(kPlanArtifactEvent); }
  fs::path plan_dir() const { return project_.path() / ".korvaneos" / "plan"; }

  test::TempDir project_;
  // Declared before app_ and so destroyed after it: the connection held by the app goes away
  // before its database does.
  korvane::testing::TestDatabase database_;
  app::App app_;
  std::shared_ptr<app::EventRecorder> recorder_;
  // Shared with the write tool, which lets a test read the recorded ids after the tool itself is
  // gone.
  std::shared_ptr<PlanArtifacts> ids_ = std::make_shared<PlanArtifacts>();
};

TEST_F(PlanToolsTest, WriteCreatesTheDirectoryAndANamedFileRecordsTheIdAndAnnouncesIt) {
  auto result = write(R"({"title":"Add OAuth2 login flow!","content":"# Steps\n1. Do it\n"})");
  ASSERT_TRUE(result) << result.error().to_string();
  const ordered_json out = parsed(result);
  const std::string id = out["id"];
  // The fixed 4 and the [89ab] group are the version and variant digits of a random UUID. The id
  // differs on each run, so the expected texts below are built from it.
  ASSERT_TRUE(
      RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << id;
  // The first eight characters of the id follow the slug, which keeps plans with equal titles in
  // separate files.
  const std::string name = "add-oauth2-login-flow-" + id.substr(0, 8) + ".md";
  // Compared as text, because the order of the keys is part of what is checked.
  EXPECT_EQ(*result, R"({"id":")" + id + R"(","path":".korvaneos/plan/)" + name +
                         R"(","title":"Add OAuth2 login flow!","status":"draft"})");

  auto file = Frontmatter::parse(project_.read(".korvaneos/plan/" + name));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->id, id);
  EXPECT_EQ(file->session_id, "s1");
  EXPECT_EQ(file->status, "draft");
  EXPECT_EQ(file->body, "# Steps\n1. Do it\n");
  // A new plan starts with equal creation and update times.
  EXPECT_EQ(file->created_at, file->updated_at);
  EXPECT_EQ(file->created_at.size(), 19u);

  ASSERT_EQ(artifacts().size(), 1u);
  // The event carries more than the reply does: the session, the full content and both times.
  EXPECT_EQ(quorl::json::dump(artifacts()[0]),
            R"({"id":")" + id + R"(","session_id":"s1","path":".korvaneos/plan/)" + name +
                R"(","title":"Add OAuth2 login flow!","status":"draft",)"
                R"("content":"# Steps\n1. Do it\n","created_at":")" +
                file->created_at + R"(","updated_at":")" + file->created_at + R"("})");
  EXPECT_EQ(ids_->ids, std::vector<std::string>{id});
}

TEST_F(PlanToolsTest, SameTitleTwiceGivesTwoFilesAndBothIdsInCallOrder) {
  auto first = write(R"({"title":"???","content":"a"})");
  auto second = write(R"(["???","b"])");
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(second) << second.error().to_string();
  const std::string id1 = parsed(first)["id"], id2 = parsed(second)["id"];
  EXPECT_NE(id1, id2);
  EXPECT_EQ(ids_->ids, (std::vector<std::string>{id1, id2}));
  EXPECT_EQ(parsed(first)["path"], ".korvaneos/plan/plan-" + id1.substr(0, 8) + ".md");
  EXPECT_TRUE(fs::is_regular_file(plan_dir() / ("plan-" + id2.substr(0, 8) + ".md")));
}

TEST_F(PlanToolsTest, UpdateRewritesStatusAndTimeAndKeepsTheOtherHeaderFields) {
  const std::string id = "0c9e51a7-1111-4222-8333-444455556666";
  // The file name has no link to the title or the id, so the plan can be found only by its header.
  // The old timestamps make a changed update time certain without waiting for the clock to move
  // on.
  project_.write(".korvaneos/plan/hand-made.md",
                 "---\r\nid: " + id +
                     "\r\nsession_id: first-session\r\ntitle: \"Plan: one\"\r\nowner: someone\r\n"
                     "status: draft\r\ncreated_at: 2001-01-01 00:00:00\r\n"
                     "updated_at: 2001-01-01 00:00:00\r\n---\r\n\r\nBody\r\n");
  // Setting the status a plan already has is accepted and still rewrites the file with a new time.
  auto result = update(R"({"plan_id":")" + id + R"(","status":"draft"})");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, R"({"id":")" + id +
                         R"(","path":".korvaneos/plan/hand-made.md","title":"Plan: one",)"
                         R"("status":"draft"})");
  auto file = Frontmatter::parse(project_.read(".korvaneos/plan/hand-made.md"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->session_id, "first-session");
  EXPECT_EQ(file->created_at, "2001-01-01 00:00:00");
  EXPECT_NE(file->updated_at, "2001-01-01 00:00:00");
  EXPECT_EQ(file->title, "Plan: one");
  // The body's leading CR LF is kept on reading and again on writing, although the new header uses
  // plain LF.
  EXPECT_EQ(file->body, "\r\nBody\r\n");
  // The file is rendered again from the known fields, so a header key the parser ignores is lost
  // on update.
  EXPECT_EQ(project_.read(".korvaneos/plan/hand-made.md").find("owner"), std::string::npos);

  ASSERT_EQ(artifacts().size(), 1u);
  const ordered_json event = artifacts()[0];
  EXPECT_EQ(event["session_id"], "first-session");
  EXPECT_EQ(event["created_at"], "2001-01-01 00:00:00");
  EXPECT_EQ(event["updated_at"], file->updated_at);
  EXPECT_EQ(event["content"], "\r\nBody\r\n");
  // Only writing a plan records its id; an update adds none.
  EXPECT_TRUE(ids_->ids.empty());
}

TEST_F(PlanToolsTest, PlanWrittenInOneSessionAndUpdatedElsewhereKeepsItsSession) {
  auto written = write(R"({"title":"T","content":"c"})", "author");
  ASSERT_TRUE(written);
  const std::string id = parsed(written)["id"];
  auto updated = update(R"({"plan_id":")" + id + R"(","status":"implemented"})");
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_EQ(parsed(updated)["path"], parsed(written)["path"]);
  EXPECT_EQ(parsed(updated)["status"], "implemented");
  // The write sent an event as well, so the last one belongs to the update. Its session was read
  // from the file.
  EXPECT_EQ(artifacts().back()["session_id"], "author");
  auto file = Frontmatter::parse(project_.read(parsed(written)["path"].get<std::string>()));
  EXPECT_EQ(file->status, "implemented");
}

struct FailureCase {
  std::string name;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
  bool write_first;  // a plan exists before the call
  bool is_update;
  std::string args;
  std::string error;  // "{dir}" stands for the plan directory
};

// PlanToolsTest is already a gtest Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class PlanToolFailure : public PlanToolsTest, public ::testing::WithParamInterface<FailureCase> {};

// The status is checked before the lookup: PaddedStatus has no plan directory, yet reports the
// status and not a read error. Statuses are compared exactly, with no trimming or change of case.
// In MissingContent the column is that of the closing brace, the 13th character of {"title":"T"}.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanToolFailure,
    ::testing::Values(
        FailureCase{"CapitalisedStatus", true, true, R"({"plan_id":"x","status":"Implemented"})",
                    "ToolCallError: plan error: invalid status: Implemented"},
        FailureCase{"PaddedStatus", false, true, R"({"plan_id":"x","status":" draft"})",
                    "ToolCallError: plan error: invalid status:  draft"},
        FailureCase{"NoPlanDirectory", false, true, R"({"plan_id":"x","status":"draft"})",
                    "ToolCallError: plan error: read {dir}: No such file or directory (os "
                    "error 2)"},
        FailureCase{"UnknownId", true, true, R"({"plan_id":"x","status":"draft"})",
                    "ToolCallError: plan error: plan not found: x"},
        FailureCase{"MissingContent", false, false, R"({"title":"T"})",
                    "JsonError: missing field `content` at line 1 column 13"}),
    [](const auto& info) { return info.param.name; });

TEST_P(PlanToolFailure, FailsWithItsMessageAndTouchesNoFile) {
  const FailureCase& c = GetParam();
  std::string path, before;
  if (c.write_first) {
    auto written = write(R"({"title":"T","content":"c"})");
    ASSERT_TRUE(written);
    path = parsed(written)["path"];
    before = project_.read(path);
  }
  // Counted after the optional first write, whose own event must not be taken for one from the
  // failing call.
  const std::size_t events = recorder_->events().size();
  auto result = c.is_update ? update(c.args) : write(c.args);
  ASSERT_FALSE(result);
  std::string expected = c.error;
  // The temporary directory is not known when the table is built, so its path goes in here; 5 is
  // the length of "{dir}".
  if (auto at = expected.find("{dir}"); at != std::string::npos) {
    expected.replace(at, 5, plan_dir().string());
  }
  EXPECT_EQ(result.error().to_string(), expected);
  EXPECT_EQ(recorder_->events().size(), events);
  if (c.write_first) {
    EXPECT_EQ(project_.read(path), before);
  } else {
    // A failed call must not even leave the plan directory behind.
    EXPECT_FALSE(fs::exists(project_.path() / ".korvaneos"));
  }
}

TEST_F(PlanToolsTest, PlanDirectoryLeadingOutOfTheProjectIsRefused) {
  test::TempDir outside;
  fs::create_symlink(outside.path(), project_.path() / ".korvaneos");
  auto result = write(R"({"title":"T","content":"c"})");
  ASSERT_FALSE(result);
  // Only the start is compared, since the reason after it comes from the system.
  EXPECT_EQ(
      result.error().to_string().rfind("ToolCallError: plan error: mkdir .korvaneos/plan: ", 0), 0u)
      << result.error().to_string();
  // Nothing may be created through the link, neither the plan directory nor a file.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(ids_->ids.empty());
}

TEST_F(PlanToolsTest, WithoutTheDatabaseNothingIsWrittenOrRecorded) {
  app::App bare;
  auto result =
      quorl::tool::make_tool_dyn(WritePlan(bare.handle(), project_.path().string(), "s1", ids_))
          ->call(R"({"title":"T","content":"c"})", {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "ToolCallError: plan error: DbState unavailable");
  // is_empty throws if the path does not exist, so this also shows the order of steps: the
  // directory is made first, then the time is read, and the file would come last.
  EXPECT_TRUE(fs::is_empty(plan_dir()));
  EXPECT_TRUE(ids_->ids.empty());
}

TEST_F(PlanToolsTest, FailedEmitIsOneLineOnStandardErrorAndBothToolsStillAnswer) {
  // From here on each emit fails with this text.
  recorder_->refuse("no window");
  ::testing::internal::CaptureStderr();
  auto written = write(R"({"title":"T","content":"c"})");
  auto updated = update(R"({"plan_id":")" + parsed(written)["id"].get<std::string>() +
                        R"(","status":"rejected"})");
  // Capturing ends before the assertions, so an early return from one cannot leave standard error
  // redirected.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(written);
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_EQ(err,
            "write_plan: emit failed: no window\nupdate_plan_status: emit failed: no window\n");
  // The id is recorded even though the event could not be sent.
  EXPECT_EQ(ids_->ids.size(), 1u);
}

TEST(PlanToolDefinitions, SchemasInTheirOrder) {
  app::App app;
  // The null id list is enough here because the tool is only described, not called.
  auto write_def = WritePlan(app.handle(), "/p", "s", nullptr).definition("ignored");
  EXPECT_EQ(write_def.name, "write_plan");
  // The full text is compared, so a change in key order or in a description shows up as well.
  EXPECT_EQ(quorl::json::dump(write_def.parameters),
            R"({"type":"object","required":["title","content"],"properties":{"title":{"type":)"
            R"("string","description":"Short plan title (used for the filename and card )"
            R"(header)."},"content":{"type":"string","description":"Plan body in markdown. )"
            R"(Include context, steps, files to change, and verification."}},)"
            R"("additionalProperties":false})");
  auto update_def = UpdatePlanStatus(app.handle(), "/p").definition("");
  EXPECT_EQ(update_def.name, "update_plan_status");
  EXPECT_EQ(quorl::json::dump(update_def.parameters["properties"]["status"]),
            R"({"type":"string","enum":["draft","implemented","rejected"],)"
            R"("description":"New status value."})");
  EXPECT_EQ(update_def.description.rfind("Update the status field of an existing plan", 0), 0u);
}

}  // namespace
}  // namespace korvane::agents::tools::plan
