/*
 * Checks the gate that refuses a patch touching code unless the transcript shows that it was
 * verified. Two things count as proof: an `exec_command` call that matches a verification pattern
 * and whose result, joined by id, has the integer exit code 0 and no timeout, or a `verify`
 * subagent with status `ok` and a passing verdict. The table drives `assess_patch_text`, which
 * takes the paths from the patch's header lines, while `assess_patch` is given the paths. The
 * remaining tests take the helpers one at a time: evidence lookup, path rule, argument reading and
 * verdict reading. The tests share constants only and can run in any order.
 */
#include "modules/agents/verification_gate.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace korvane::agents::verification_gate {
namespace {

using chat::SubagentPart;
using chat::TextPart;
using chat::ToolCallPart;
using chat::ToolResultPart;
using chat::TurnPart;
using nlohmann::ordered_json;

// A patch to one `.rs` file, which always needs verification, so the cases that use it are decided
// by their transcript alone.
const std::string kCodePatch =
    "diff --git a/src/lib.rs b/src/lib.rs\nindex 1..2 100644\n--- a/src/lib.rs\n+++ "
    "b/src/lib.rs\n@@ -1 +1 @@\n-a\n+b\n";

// Call and result both carry `c1`, which is how the gate finds the command that a result belongs
// to. The call's second field differs on purpose of the pairing: `p1` plays no part in it.
std::vector<TurnPart> exec(ordered_json arguments, ordered_json output) {
  return {ToolCallPart{"c1", "p1", "exec_command", std::move(arguments)},
          ToolResultPart{"c1", std::move(output)}};
}

// The default text holds a passing verdict, so a case that sets only type and status fails because
// of those and not for want of a verdict.
SubagentPart subagent(std::string type, std::string status,
                      std::string result = "**Verdict**: PASS\n**Checked**: cargo test (exit 0)") {
  SubagentPart part;
  part.subagent_type = std::move(type);
  part.status = std::move(status);
  part.result = std::move(result);
  return part;
}

struct GateCase {
  const char* name;
  std::string patch;
  std::vector<TurnPart> transcript;
  bool passes;
};

// Tests are listed by the case's name, not by its bytes.
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class GateTable : public ::testing::TestWithParam<GateCase> {};

// No value means that the patch may pass; a refusal is the message itself.
TEST_P(GateTable, Assess) {
  const GateCase& c = GetParam();
  auto verdict = assess_patch_text(c.transcript, c.patch);
  if (c.passes) {
    EXPECT_EQ(verdict, std::nullopt);
  } else {
    // The message is spelled out here instead of taken from `kRefusal`, so a change of its wording
    // fails this test.
    EXPECT_EQ(verdict, std::optional<std::string>(
                           "Verification gate: benchmark patch changes code/config files, but no "
                           "verification command or successful verify subagent was observed."));
  }
}

// The usual good result. `timed_out` may also be missing, as the case with the command in capitals
// shows, but it must not be true.
const ordered_json kPassed = {{"exit_code", 0}, {"timed_out", false}, {"stdout", "ok"}};

// Paths count by extension whatever its case, so `MAIN.RS` is code, while `.html` and `.lock`
// files are not. An exit code must be an integer: 0.0 and null are refused. Commands are matched
// as substrings without regard to case, so `npx etsc --noEmit` passes. Arguments may come as an
// object or as a string of JSON. Each subagent is judged by itself, so a later PASS makes up for
// an earlier FAIL, whereas an `ok` status without a verdict proves nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, GateTable,
    ::testing::Values(
        GateCase{"empty_patch", "", {}, true}, GateCase{"whitespace_patch", " \n\t\r\n", {}, true},
        GateCase{"docs_only",
                 "diff --git a/README.MD b/README.MD\ndiff --git a/notes.Txt b/notes.Txt\n"
                 "diff --git a/logo.SVG b/logo.SVG\n",
                 {},
                 true},
        GateCase{"other_extensions",
                 "diff --git a/index.html b/index.html\r\n"
                 "diff --git a/Cargo.lock b/Cargo.lock",
                 {},
                 true},
        GateCase{
            "capital_extension_is_code", "diff --git a/src/MAIN.RS b/src/MAIN.RS\n", {}, false},
        GateCase{"double_a_prefix", "diff --git a/a/x.rs b/a/x.rs\n", {}, false},
        GateCase{"last_line_without_newline_counts", "diff --git a/x.py b/x.py", {}, false},
        GateCase{"crlf_line_is_read", "diff --git a/x.go b/x.go\r\n", {}, false},
        GateCase{"header_with_too_few_words_is_skipped", "diff --git    \n", {}, true},
        GateCase{"header_without_space_is_not_a_header", "diff --gitx a/x.rs b/x.rs\n", {}, true},
        GateCase{"passing_command_in_capitals_with_spaces", kCodePatch,
                 exec({{"cmd", "  CARGO TEST  "}}, {{"exit_code", 0}}), true},
        GateCase{"failing_command", kCodePatch, exec({{"cmd", "cargo test"}}, {{"exit_code", 1}}),
                 false},
        GateCase{"timed_out_command", kCodePatch,
                 exec({{"cmd", "cargo test"}}, {{"exit_code", 0}, {"timed_out", true}}), false},
        GateCase{"float_exit_code", kCodePatch, exec({{"cmd", "cargo test"}}, {{"exit_code", 0.0}}),
                 false},
        GateCase{"null_exit_code", kCodePatch,
                 exec({{"cmd", "cargo test"}}, {{"exit_code", nullptr}}), false},
        GateCase{"result_not_an_object", kCodePatch, exec({{"cmd", "cargo test"}}, "exit 0"),
                 false},
        GateCase{"non_verification_command", kCodePatch, exec({{"cmd", "ls -la"}}, kPassed), false},
        GateCase{"pattern_inside_a_word", kCodePatch, exec({{"cmd", "npx etsc --noEmit"}}, kPassed),
                 true},
        GateCase{"command_in_a_json_string", kCodePatch,
                 exec(ordered_json(R"({"cmd":"python -m pytest tests/"})"), kPassed), true},
        GateCase{"unparseable_argument_string", kCodePatch, exec(ordered_json("pytest"), kPassed),
                 false},
        GateCase{"result_without_its_call", kCodePatch,
                 std::vector<TurnPart>{ToolResultPart{"orphan", kPassed}}, false},
        GateCase{"call_of_another_tool", kCodePatch,
                 std::vector<TurnPart>{ToolCallPart{"c1", "c1", "read_file", {{"cmd", "pytest"}}},
                                       ToolResultPart{"c1", kPassed}},
                 false},
        GateCase{"verify_subagent_ok", kCodePatch, std::vector<TurnPart>{subagent("verify", "ok")},
                 true},
        GateCase{"verify_subagent_ok_with_fail_verdict", kCodePatch,
                 std::vector<TurnPart>{subagent("verify", "ok", "**Verdict**: FAIL\nIssues: x")},
                 false},
        GateCase{"verify_subagent_ok_with_partial_verdict", kCodePatch,
                 std::vector<TurnPart>{subagent("verify", "ok", "**Verdict**: PARTIAL")}, false},
        GateCase{"verify_subagent_ok_without_verdict", kCodePatch,
                 std::vector<TurnPart>{subagent("verify", "ok", "All good, tests pass.")}, false},
        GateCase{"verify_subagent_fail_then_pass", kCodePatch,
                 std::vector<TurnPart>{subagent("verify", "ok", "**Verdict**: FAIL"),
                                       subagent("verify", "ok", "**Verdict**: PASS")},
                 true},
        GateCase{"explore_subagent_with_pass_verdict", kCodePatch,
                 std::vector<TurnPart>{subagent("explore", "ok", "**Verdict**: PASS")}, false},
        GateCase{"verify_subagent_error", kCodePatch,
                 std::vector<TurnPart>{subagent("verify", "error")}, false},
        GateCase{"verify_subagent_timeout", kCodePatch,
                 std::vector<TurnPart>{subagent("verify", "timeout")}, false},
        GateCase{"other_subagent_ok", kCodePatch,
                 std::vector<TurnPart>{subagent("explore", "ok"), TextPart{"done"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VerificationGate, LaterCallWithTheSameIdReplacesTheCommand) {
  std::vector<TurnPart> transcript{
      ToolCallPart{"c1", "c1", "exec_command", {{"cmd", "cargo test"}}},
      ToolCallPart{"c1", "c1", "exec_command", {{"cmd", "echo hi"}}},
      ToolResultPart{"c1", kPassed}};
  // The second call takes over the id `c1`, so the good result is credited to `echo hi`, which
  // verifies nothing.
  EXPECT_FALSE(has_verification_command(transcript));
}

TEST(VerificationGate, PathsRequiringVerification) {
  struct Case {
    const char* path;
    bool expected;
  };
  // What follows the last dot decides, and a path without a dot is judged whole: `c` and `h` count
  // as code, `noext` does not. In `dir.rs/file` that part is `rs/file`, which matches nothing, and
  // in `a.rs.md` it is `md`.
  const Case cases[] = {
      {"src/a.c", true},   {"inc/a.H", true},    {"x.tsx", true},    {"pkg.json", true},
      {"ci.yaml", true},   {"App.Swift", true},  {"c", true},        {"h", true},
      {"Makefile", false}, {"README.md", false}, {".md", false},     {"docs/a.TXT", false},
      {"icon.svg", false}, {"page.html", false}, {"a.rs.md", false}, {"dir.rs/file", false},
      {"noext", false},    {"x.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_requires_verification(c.path), c.expected) << c.path;
  }
}

TEST(VerificationGate, CommandFromArguments) {
  EXPECT_EQ(command_from_arguments({{"cmd", "ls"}}), std::optional<std::string>("ls"));
  // A number is not turned into text; only a string counts as a command.
  EXPECT_EQ(command_from_arguments({{"cmd", 3}}), std::nullopt);
  EXPECT_EQ(command_from_arguments(ordered_json::object()), std::nullopt);
  // A string is first parsed as JSON and then read like an object.
  EXPECT_EQ(command_from_arguments(ordered_json(R"({"cmd":"go test ./..."})")),
            std::optional<std::string>("go test ./..."));
  // Broken JSON gives no command and must not throw, since the arguments come from a transcript.
  EXPECT_EQ(command_from_arguments(ordered_json("{broken")), std::nullopt);
  // An array that merely contains the word `cmd` has no such key.
  EXPECT_EQ(command_from_arguments(ordered_json::array({"cmd"})), std::nullopt);
  EXPECT_EQ(command_from_arguments(nullptr), std::nullopt);
}

// With the paths git lists, names that the patch's header lines garble are judged by their real
// extension, and the patch text only decides whether there is a patch at all.
TEST(VerificationGate, AssessPatchJudgesTheListedPaths) {
  // Split at blanks, the header gives `a/my` and `b/my` as the paths' first words, and the
  // extension is lost.
  const std::string spaced =
      "diff --git a/my file.py b/my file.py\nindex 1..2 100644\n--- a/my file.py\n+++ b/my "
      "file.py\n@@ -1 +1 @@\n-a\n+b\n";
  // Git puts a name with non-ASCII bytes in quotes and writes the bytes in octal. The name then
  // ends in `.py"`, quote included, which is not a known extension.
  const std::string quoted =
      "diff --git \"a/\\303\\244.py\" \"b/\\303\\244.py\"\nindex 1..2 100644\n";
  // The header lines alone let both through.
  EXPECT_EQ(assess_patch_text({}, spaced), std::nullopt);
  EXPECT_EQ(assess_patch_text({}, quoted), std::nullopt);

  const std::optional<std::string> refused{std::string(kRefusal)};
  EXPECT_EQ(assess_patch({}, spaced, {"my file.py"}), refused);
  // The same file under its real name: octal 303 244 is C3 A4, the UTF-8 form of ä.
  EXPECT_EQ(assess_patch({}, quoted, {"\xc3\xa4.py"}), refused);
  // One code path is enough to demand verification, wherever it stands in the list.
  EXPECT_EQ(assess_patch({}, spaced, {"notes.md", "my file.py"}), refused);
  EXPECT_EQ(assess_patch({}, spaced, {"notes.md", "logo.svg"}), std::nullopt);
  // A blank patch passes even with a code path listed, because there is nothing to verify.
  EXPECT_EQ(assess_patch({}, " \n", {"a.rs"}), std::nullopt);
  // Listed paths change only what needs proof; the proof itself is the same as for the patch text.
  EXPECT_EQ(assess_patch(exec({{"cmd", "pytest"}}, kPassed), spaced, {"my file.py"}), std::nullopt);
  EXPECT_EQ(assess_patch({subagent("verify", "ok")}, spaced, {"my file.py"}), std::nullopt);
}

TEST(VerdictIsPass, ReadsTheFirstVerdictLine) {
  // The line must begin with the word Verdict, after optional list, heading or bold marks, and
  // PASS must be a whole word in capitals. Text may follow it, but the unfilled choice `PASS |
  // FAIL | PARTIAL` is refused. Within one text the first verdict line decides, so FAIL followed
  // by PASS stays a failure.
  const std::pair<std::string, bool> cases[] = {
      {"**Verdict**: PASS", true},
      {"**Verdict:** PASS", true},
      {"Verdict: **PASS** \u2014 12 tests passed", true},
      {"- **Verdict**: PASS", true},
      {"## Verdict: PASS", true},
      {"Intro line\n\n  **Verdict**: PASS  \n**Checked**: go test ./... (ok)", true},
      {"**Verdict**: FAIL", false},
      {"**Verdict**: PARTIAL", false},
      {"**Verdict**: PASS | FAIL | PARTIAL", false},
      {"**Verdict**: PASSED", false},
      {"**Verdict**: pass", false},
      {"**Verdict**: FAIL\n**Verdict**: PASS", false},
      {"PASS", false},
      {"", false},
      {"The verdict: PASS", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(verdict_is_pass(text), expected) << text;
}

}  // namespace
}  // namespace korvane::agents::verification_gate
