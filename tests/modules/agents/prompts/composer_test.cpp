/*
 * Pins the text of the system prompt and the order in which it is put together. fragments::select
 * returns the separate sections for a mode, a list of MCP tools and a list of skills, and compose
 * joins them, then adds the environment block, an optional conversation summary and the hard
 * output rules. Several sections are compared byte for byte and others by their opening words, so
 * a change in wording has to be made here too. The EnvInfo tests cover the values behind the
 * environment block: git detection, the UTC date and paths that are not valid UTF-8.
 */
#include "modules/agents/prompts/composer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace korvane::agents::prompts {
namespace {

namespace fs = std::filesystem;

// Expected text of the first fragment, with the single newline that ends it. Its byte length is
// checked separately, so an edit must change the text and the 895 in the default test together.
const char* const kRole =
    "<role>\n"
    "You are a coding agent working inside the user's project. You have direct filesystem and "
    "shell access through the provided tools. Your job: understand the code, make precise "
    "changes, verify them, and report back briefly.\n"
    "\n"
    "Assist with authorized security testing, defensive security, CTF challenges, and "
    "educational contexts. Refuse requests for destructive techniques, DoS attacks, mass "
    "targeting, supply chain compromise, or detection evasion for malicious purposes. Dual-use "
    "security tools (credential testing, exploit development, offensive tooling) require clear "
    "authorization context: pentesting engagements, CTF competitions, security research, or "
    "defensive use cases.\n"
    "\n"
    "Never generate or guess URLs unless you are confident the URL helps the user with "
    "programming. You may use URLs the user gave you in their messages or that appear in local "
    "files; do not fabricate others.\n"
    "</role>\n";

// The full list for a normal run. Plan mode keeps only the notes_query entry, whose wording is
// repeated in the plan mode test.
const char* const kNotesTools =
    "<notes_tools>\n"
    "- `notes_query(action, note_id?, title?, query?, tag?)` — read-only access to notes, "
    "folders, tags, and backlinks.\n"
    "- `notes_write(action, note_id?, title?, content?, folder_id?, name?, parent_id?)` — create "
    "or update notes/folders, but only when the user explicitly asked for that note action.\n"
    "- `notes_delete(target, id)` — delete a note or folder, but only when the user directly "
    "asked to delete it.\n"
    "</notes_tools>\n";

// Used in normal runs right after the tool list. The byte count of 444 is checked as well.
const char* const kNotesPolicy =
    "<notes_policy>\n"
    "- Notes are opt-in. They are not the default sink for summaries, drafts, plans, or "
    "outputs.\n"
    "- Do not suggest saving something to notes unless the user explicitly asked to work with "
    "notes.\n"
    "- Do not offer note edits, moves, renames, or deletions as proactive suggestions.\n"
    "- Only perform note create/edit/move/rename/delete actions when the user explicitly asked "
    "for that kind of note action in the current request.\n"
    "</notes_policy>\n";

// In plan mode the tasks_write entry is dropped and the tasks_query entry stays as it is here.
const char* const kTaskTools =
    "<task_tools>\n"
    "- `tasks_query(action, task_project_id?, task_id?, status?, priority?, title_contains?)` — "
    "read-only access to task projects and tasks, with basic task filters.\n"
    "- `tasks_write(action, task_project_id?, task_id?, name?, color?, title?, content?, status?, "
    "priority?, due_date?, sort_order?)` — create task projects and create or edit tasks, but "
    "only when the user explicitly asked for that task action.\n"
    "</task_tools>\n";

const char* const kTaskPolicy =
    "<task_policy>\n"
    "- Tasks are opt-in. They are not the default sink for plans, reminders, or follow-up "
    "work.\n"
    "- Do not suggest creating task projects or tasks unless the user explicitly asked to work "
    "with tasks.\n"
    "- Do not offer task status, priority, content, or due-date changes as proactive "
    "suggestions.\n"
    "- Only perform task-project creation or task create/edit actions when the user explicitly "
    "asked for that kind of task action in the current request.\n"
    "</task_policy>\n";

// These rules close every composed prompt, after the environment and any summary. Unlike the texts
// above, this one has no final newline, since compose adds it. Its length of 472 is in bytes, and
// each of the three long dashes takes three bytes in UTF-8.
const char* const kHardOutputRules =
    "<hard_output_rules>\n"
    "NEVER use markdown tables in any response. This rule is absolute and overrides any "
    "conflicting guidance from the conversation summary or earlier instructions. For field "
    "lists, schemas, comparisons, endpoint lists, or any structured data, use bullet lists "
    "instead — e.g.\n"
    "- `fieldName` (Type) — description\n"
    "- `otherField` (Type?) — description\n"
    "If you catch yourself writing `|` and `---` separators, stop and rewrite as a list.\n"
    "</hard_output_rules>";

// Fixed values keep the rendered block the same on every machine. additional_dirs stays empty, so
// the block ends with the model line.
EnvInfo sample_env() {
  EnvInfo env;
  env.today = "2026-12-13";
  env.working_dir = "/repo";
  env.is_git_repo = true;
  env.os = "linux";
  env.arch = "x86_64";
  env.provider = "moonshotai";
  env.model = "kimi-k2";
  return env;
}

// Removes newlines at the end only. Blank lines inside a fragment stay.
std::string strip_newlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(PromptComposer, DefaultRunHasTheFragmentsInOrderWithEnvironmentLast) {
  const EnvInfo env = sample_env();
  // The date is passed separately from the environment, so it must be the one in env for the
  // comparison with compose below to hold.
  auto frags = fragments::select(PromptComposer{}, {}, {}, env.today);
  ASSERT_EQ(frags.size(), 11u);
  EXPECT_EQ(frags[0], kRole);
  EXPECT_EQ(frags[0].size(), 895u);
  EXPECT_TRUE(frags[1].starts_with("<operating_principles>\n- Honor context wrappers."));
  EXPECT_TRUE(frags[2].starts_with("<workflow>\n1. Explore first."));
  // Tool selection has no fragment of its own but is part of the workflow one. The safety fragment
  // likewise carries the style and image sections.
  EXPECT_NE(frags[2].find("<tool_selection>"), std::string::npos);
  EXPECT_TRUE(frags[3].starts_with("<verification>"));
  EXPECT_TRUE(frags[4].starts_with("<tools>\n- `read_file(path, offset?, limit?)`"));
  EXPECT_EQ(frags[5], kNotesTools);
  EXPECT_EQ(frags[6], kNotesPolicy);
  EXPECT_EQ(frags[6].size(), 444u);
  EXPECT_EQ(frags[7], kTaskTools);
  EXPECT_EQ(frags[8], kTaskPolicy);
  EXPECT_EQ(frags[8].size(), 464u);
  EXPECT_TRUE(frags[9].starts_with("<safety>"));
  EXPECT_NE(frags[9].find("</style>\n\n<images>"), std::string::npos);
  EXPECT_TRUE(frags[10].starts_with("<reporting>\nKeep final answers short and direct.\n"));
  for (const auto& f : frags) EXPECT_TRUE(f.ends_with("\n"));

  std::string expected;
  // Each fragment loses its own final newlines and gets exactly one blank line after it, so
  // "</role>\n" becomes "</role>\n\n" however many newlines it had.
  for (const auto& f : frags) expected += strip_newlines(f) + "\n\n";
  expected += env.render_block() + "\n\n" + kHardOutputRules + "\n";
  // No summary is given, so the rules follow the environment directly and the prompt ends with one
  // newline.
  EXPECT_EQ(PromptComposer{}.compose({}, {}, env, std::nullopt), expected);
  EXPECT_EQ(std::string_view(kHardOutputRules).size(), 472u);
}

TEST(PromptComposer, PlanModeSwapsWorkflowForPlanAndShortensToolLists) {
  // The first flag turns on plan mode and the second allows the MCP section.
  auto frags = fragments::select(PromptComposer{true, false}, {}, {}, "2031-01-02");
  // The count stays at eleven because the plan text takes the workflow's place instead of being
  // added, so later positions do not move.
  ASSERT_EQ(frags.size(), 11u);
  EXPECT_TRUE(frags[2].starts_with("You are in plan mode. Today's date is 2031-01-02 — use it"));
  // The date must have replaced the placeholder everywhere in the text.
  EXPECT_EQ(frags[2].find("{TODAY}"), std::string::npos);
  for (const auto& f : frags) EXPECT_EQ(f.find("<workflow>"), std::string::npos);
  // Only the reading tool is offered, so the writing and deleting entries are gone.
  EXPECT_EQ(frags[5],
            "<notes_tools>\n- `notes_query(action, note_id?, title?, query?, tag?)` — read-only "
            "access to notes, folders, tags, and backlinks.\n</notes_tools>\n");
  EXPECT_EQ(frags[7],
            "<task_tools>\n- `tasks_query(action, task_project_id?, task_id?, status?, priority?, "
            "title_contains?)` — read-only access to task projects and tasks, with basic task "
            "filters.\n</task_tools>\n");
}

TEST(PromptComposer, McpFragmentNeedsTheFlagAndAtLeastOneTool) {
  // The flag without a tool and a tool without the flag both give the normal eleven fragments, so
  // no empty tool list reaches the model.
  EXPECT_EQ(fragments::select(PromptComposer{false, true}, {}, {}, "d").size(), 11u);
  EXPECT_EQ(fragments::select(PromptComposer{false, false}, {"db_query"}, {}, "d").size(), 11u);
  auto frags = fragments::select(PromptComposer{false, true}, {"db_query", "web"}, {}, "d");
  ASSERT_EQ(frags.size(), 12u);
  // The section takes position 9, right after the task policy, and lists the tools one per line in
  // the order given.
  EXPECT_EQ(frags[9],
            "<mcp_tools>\nThe following MCP (Model Context Protocol) tools are registered for this "
            "session in addition to the core tools above:\n\n- `db_query`\n- `web`\n\nCall them by "
            "name like any other tool. Their schemas are provided by the MCP server; invoke them "
            "when the user's task matches the server's domain (e.g. a database MCP server for SQL "
            "work, a search MCP server for web queries). Do not invent MCP tools that are not in "
            "this list.\n</mcp_tools>\n");
  // The template's own length, "{TOOLS}" included.
  EXPECT_EQ(frags[9].size() - std::string("- `db_query`\n- `web`").size() + 7, 430u);
}

TEST(PromptComposer, SkillsFragmentAfterMcpAndBeforeSafety) {
  std::vector<SkillEntry> skills{{"pdf", "Read PDFs", "/s/pdf"}, {"x", "y", "z"}};
  auto frags = fragments::select(PromptComposer{false, true}, {"m"}, skills, "d");
  // Eleven normal fragments plus the MCP and the skills ones.
  ASSERT_EQ(frags.size(), 13u);
  EXPECT_TRUE(frags[9].starts_with("<mcp_tools>"));
  // Each skill becomes one block, in the order given. This fragment ends without a newline, unlike
  // the default ones, which makes no difference once compose has trimmed and spaced it.
  EXPECT_EQ(frags[10],
            "<available_skills>\n<skill>\n<name>pdf</name>\n<description>Read "
            "PDFs</description>\n<path>/s/pdf</path>\n</skill>\n<skill>\n<name>x</name>\n"
            "<description>y</description>\n<path>z</path>\n</skill>\n</available_skills>");
  EXPECT_TRUE(frags[11].starts_with("<safety>"));
}

TEST(PromptComposer, SummaryIsTrimmedAndBlankSummaryIsLeftOut) {
  const EnvInfo env = sample_env();
  // What must follow whatever comes before the rules: one blank line, the rules and the final
  // newline.
  const std::string tail = std::string("\n\n") + kHardOutputRules + "\n";
  const std::string block = env.render_block();
  std::string blank = PromptComposer{}.compose({}, {}, env, std::string(" \n\t\n"));
  // With only white space in the summary its heading must vanish too, so the rules come straight
  // after the environment.
  EXPECT_TRUE(blank.ends_with(block + tail));
  std::string with = PromptComposer{}.compose({}, {}, env, std::string("\n\n  earlier work\n\n"));
  // Spaces and newlines are trimmed at both ends of the summary. It stands between the environment
  // and the rules, so the rules keep the last word.
  EXPECT_TRUE(with.ends_with(block + "\n\n# Conversation summary so far\nearlier work" + tail));
}

TEST(EnvInfo, RenderBlock) {
  EnvInfo env = sample_env();
  // The closing tag follows the last value directly, without a newline.
  EXPECT_EQ(env.render_block(),
            "<environment>\nToday's date (UTC): 2026-12-13\nWorking directory: /repo\nIs a git "
            "repo: yes\nOS: linux (x86_64)\nProvider: moonshotai\nModel: kimi-k2</environment>");
  env.is_git_repo = false;
  env.additional_dirs = {"/ref/a", "/ref/b"};
  // The heading for extra directories appears only when there are some, one indented line for
  // each.
  EXPECT_EQ(env.render_block(),
            "<environment>\nToday's date (UTC): 2026-12-13\nWorking directory: /repo\nIs a git "
            "repo: no\nOS: linux (x86_64)\nProvider: moonshotai\nModel: kimi-k2\nAdditional "
            "reference directories:\n  - /ref/a\n  - /ref/b</environment>");
}

TEST(EnvInfo, GitDetectionAcceptsAFileAndTheDateIsUtc) {
  // The process id keeps test runs that overlap in separate directories.
  const fs::path root = fs::temp_directory_path() / ("env-info-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "plain");
  fs::create_directories(root / "worktree");
  fs::create_directories(root / "repo" / ".git");
  // In a linked work tree, git keeps .git as a file that points elsewhere. The target does not
  // exist here, so finding the entry has to be enough.
  std::ofstream(root / "worktree" / ".git") << "gitdir: /elsewhere\n";
  using namespace std::chrono;
  // The time is passed in, so the date does not depend on the clock. A leap day is used because it
  // is easy to get wrong.
  const auto when = system_clock::time_point(seconds(951782400));  // 2000-02-29T00:00:00Z
  EnvInfo plain = compute_env_info(root / "plain", "p", "m", {}, when);
  EXPECT_FALSE(plain.is_git_repo);
  EXPECT_EQ(plain.today, "2000-02-29");
  EXPECT_EQ(plain.working_dir, (root / "plain").string());
  EXPECT_TRUE(compute_env_info(root / "worktree", "p", "m", {}, when).is_git_repo);
  EXPECT_TRUE(compute_env_info(root / "repo", "p", "m", {}, when).is_git_repo);
  fs::remove_all(root);
}

TEST(EnvInfo, UtcDates) {
  using namespace std::chrono;
  struct Case {
    std::int64_t seconds;
    const char* date;
  };
  // Times before 1970 give the first day instead of an earlier date. Other rows sit on the edge of
  // a day: 951868799 is the last second of 29 February 2000 and one more second gives 1 March. The
  // last row needs more than 32 bits, and in nanoseconds it is 9.0e18, just under the 9.22e18 that
  // a signed 64-bit count can hold.
  const Case cases[] = {
      {0, "1970-01-01"},          {-86400 * 3, "1970-01-01"}, {86399, "1970-01-01"},
      {951868799, "2000-02-29"},  {951868800, "2000-03-01"},  {1798761599, "2026-12-31"},
      {4102444799, "2099-12-31"}, {9000000000, "2255-03-14"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utc_date(system_clock::time_point(seconds(c.seconds))), c.date) << c.seconds;
  }
}

TEST(EnvInfo, InvalidUtf8InThePathIsReplaced) {
  // The byte E9 alone is not valid UTF-8 and becomes the replacement character, whose three bytes
  // are EF BF BD. The directory need not exist, and the time is left to its default because only
  // the path is checked.
  EnvInfo env = compute_env_info(fs::path("/tmp/caf\xE9"), "p", "m", {});
  EXPECT_EQ(env.working_dir, "/tmp/caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace korvane::agents::prompts
