/*
 * Checks the two ends of a benchmark run without a model in between. prepare_swe_agent turns a
 * task record and a provider database into what the run needs, and finish_swe_agent turns the
 * transcript and the state of the repository into a result or an error. The transcripts are
 * written by hand, so the verdict on a patch can be tested against chosen tool results. Changes
 * are measured from a base that has to be recorded before the files are edited.
 */
#include "benchmark/swe_agent.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "cli_fixture.hpp"
#include "modules/agents/tools/todo/todo_store.hpp"

namespace korvane::benchmark::testing {
namespace {

using agents::chat::ErrorPart;
using agents::chat::TextPart;
using agents::chat::ToolCallPart;
using agents::chat::ToolResultPart;
using agents::chat::TurnPart;

// Compared in full with the error, so a change to the gate's wording has to be made here too.
const char* kGateRefusal =
    "Verification gate: benchmark patch changes code/config files, but no verification command "
    "or successful verify subagent was observed.";

// GoogleTest builds a new fixture object for each test, so edits made in one test do not reach
// another. The repository holds one code file and one documentation file because the gate treats
// the two differently.
class FinishRun : public ::testing::Test {
 protected:
  void SetUp() override {
    make_git_repo(dir_.path(),
                  {{"calc.py", "def add(a, b):\n    return a - b\n"}, {"README.md", "Calc\n"}});
  }
  TempDir dir_;
};

TEST_F(FinishRun, ErrorPartsEndTheRunBeforeThePatchIsTaken) {
  const std::vector<TurnPart> parts = {TextPart{"partial"}, ErrorPart{"x"}, TextPart{"more"},
                                       ErrorPart{"y"}};
  // The path is no repository: had git run, its failure would be the message.
  auto out = finish_swe_agent("i", dir_.path() / "nowhere", parts, "partialmore");
  ASSERT_FALSE(out.has_value());
  // The error parts are joined in order with a newline, and the text around them is left out of
  // the message.
  EXPECT_EQ(out.error(), "agent turn failed: x\ny");
}

TEST_F(FinishRun, PatchIsJudgedByTheGate) {
  // The result belongs to the call through the shared id "c1". What makes it a verification is a
  // test command that ended with exit code 0 and did not time out.
  const std::vector<TurnPart> verified = {
      ToolCallPart{"c1", "call_1", "exec_command", {{"cmd", "python3 -m pytest -q"}}},
      ToolResultPart{"c1",
                     {{"cmd", "python3 -m pytest -q"}, {"exit_code", 0}, {"timed_out", false}}},
      TextPart{"done"}};
  const std::vector<TurnPart> failing_check = {
      ToolCallPart{"c1", "call_1", "exec_command", {{"cmd", "python3 -m pytest -q"}}},
      ToolResultPart{"c1", {{"exit_code", 1}, {"timed_out", false}}}};

  // Taken while the work tree is still untouched. Recorded after the edits below, the base could
  // already contain them and they would be missing from the patch.
  const patch::RunBase base = patch::record_run_base(dir_.path());
  // No change at all: empty patch, whatever the transcript.
  auto clean = finish_swe_agent("i-0", dir_.path(), {}, "nothing", base);
  ASSERT_TRUE(clean.has_value()) << clean.error();
  EXPECT_EQ(clean->instance_id, "i-0");
  EXPECT_EQ(clean->patch, "");
  EXPECT_EQ(clean->final_text, "nothing");

  // Documentation only passes without verification.
  write_file(dir_.path() / "README.md", "Calc, fixed\n");
  auto docs = finish_swe_agent("i-1", dir_.path(), {}, "docs", base);
  ASSERT_TRUE(docs.has_value()) << docs.error();
  EXPECT_NE(docs->patch.find("+Calc, fixed"), std::string::npos);

  // The README edit is still in place, so from here the patch holds documentation and code
  // together; one code file is enough to require verification.
  write_file(dir_.path() / "calc.py", "def add(a, b):\n    return a + b\n");
  auto unverified = finish_swe_agent("i-2", dir_.path(), {TextPart{"fixed"}}, "fixed", base);
  ASSERT_FALSE(unverified.has_value());
  EXPECT_EQ(unverified.error(), kGateRefusal);
  // A check that ran and failed counts no more than none at all: exit code 1 gives the same
  // refusal.
  auto failed = finish_swe_agent("i-3", dir_.path(), failing_check, "fixed", base);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), kGateRefusal);

  // The files are the same as in the two refused calls and only the transcript differs, so it
  // alone turns the verdict.
  auto passed = finish_swe_agent("i-4", dir_.path(), verified, "fixed", base);
  ASSERT_TRUE(passed.has_value()) << passed.error();
  // The patch must equal git's own output byte for byte. Nothing was staged, so a plain git diff
  // shows the README change and the code change.
  EXPECT_EQ(passed->patch, run_ok("git", {"diff", "--binary"}, dir_.path()).out.bytes);
  EXPECT_NE(passed->patch.find("+    return a + b"), std::string::npos);
}

TEST(PrepareRun, LoadsTheProviderBuildsTheShellAndComposesThePreamble) {
  TempDir dir;
  make_git_repo(dir.path() / "repo", {{"a.txt", "a\n"}});
  // The database lies beside the repository, not inside it, so it does not show up there as an
  // untracked file.
  const auto db = dir.path() / "k.db";
  make_database(db, {{"p1", "moonshotai", "Moonshot AI", "key", "http://127.0.0.1:9"}});
  const SweAgentInput input{"inst", (dir.path() / "repo").string(), "Do it."};

  auto run = prepare_swe_agent(input, db, "moonshotai", "kimi-test");
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->project_path, dir.path() / "repo");
  EXPECT_EQ(run->provider.id, "p1");
  EXPECT_TRUE(run->shell.handle().state<agents::tools::todo::TodoStore>().lock()->empty());
  // The environment block names the project, the provider label and the model.
  EXPECT_NE(run->preamble.find((dir.path() / "repo").string()), std::string::npos);
  EXPECT_NE(run->preamble.find("Moonshot AI"), std::string::npos);
  EXPECT_NE(run->preamble.find("kimi-test"), std::string::npos);

  // The only provider stored is of type moonshotai, so the lookup by type finds nothing, and the
  // error names both the type and the database searched.
  auto missing = prepare_swe_agent(input, db, "anthropic", "m");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "provider type `anthropic` not found in " + db.string());
}

}  // namespace
}  // namespace korvane::benchmark::testing
