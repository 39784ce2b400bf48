#include <gtest/gtest.h>

#include <sstream>

#include "process/run.hpp"
#include "temp_dir.hpp"
#include "test_database.hpp"
#include "test_paths.hpp"

namespace korvane::agents::tools {
namespace {

// Runs the tool-call command as a real process; its stdout lines.
std::vector<std::string> tool_call(std::vector<std::string> args, bool keep_shell = true) {
  std::vector<std::string> argv;
  if (!keep_shell) argv = {"-u", "SHELL"};
  argv.push_back(std::string(KORVANE_BIN_DIR) + "/tool-call");
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = process::run(process::Command{"env", argv});
  EXPECT_TRUE(ran) << ran.error().to_string();
  EXPECT_EQ(ran->status.code, 0) << ran->err.bytes;
  std::vector<std::string> lines;
  std::istringstream in(ran->out.bytes);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ToolCallCommand, RunsCommandsUnderShWhenShellIsUnset) {
  test::TempDir dir;
  auto lines = tool_call({dir.path().string(), "exec_command", R"({"cmd":"echo $0"})"}, false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("exit_code":0)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("stdout":"sh\n")"), std::string::npos) << lines[0];
}

TEST(ToolCallCommand, EditsUnderTheReadRuleAndRecordsTheChange) {
  test::TempDir dir;
  testing::TestDatabase database;
  dir.write("a.txt", "one\ntwo\n");
  auto lines = tool_call({"--db", database.path().string(), "--session", "s1", dir.path().string(),
                          "patch_file", R"({"path":"a.txt","old_string":"two","new_string":"2"})",
                          "read_file", R"({"path":"a.txt"})", "patch_file",
                          R"({"path":"a.txt","old_string":"two","new_string":"2"})", "write_file",
                          R"({"path":1})"});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "patch_file error: File has not been read yet. Read it first before editing it.");
  EXPECT_EQ(lines[1],
            R"({"path":"a.txt","total_lines":2,"start_line":1,"end_line":2,"truncated":false,)"
            R"("remaining_lines":0,"content":"one\ntwo\n"})");
  EXPECT_EQ(lines[2], R"({"path":"a.txt","replacements":1})");
  EXPECT_EQ(lines[3].rfind("invalid arguments: invalid type: integer `1`, expected a string", 0),
            0u)
      << lines[3];
  EXPECT_EQ(dir.read("a.txt"), "one\n2\n");

  auto conn = database.connect();
  auto stmt = conn.prepare("SELECT tool, diff FROM file_changes WHERE session_id = 's1'");
  ASSERT_TRUE(stmt);
  auto row = stmt->query_row([](const db::Row& r) -> tl::expected<std::string, db::Error> {
    return *r.text(0) + "|" + *r.text(1);
  });
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, "patch_file|--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+2\n");
}

}  // namespace
}  // namespace korvane::agents::tools
