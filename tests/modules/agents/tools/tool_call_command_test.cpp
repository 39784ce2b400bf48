/*
 * Runs the built tool-call program as a real process and checks its output lines, exit code and
 * effects on files, database, processes and memory. The command line names a directory, then pairs
 * of tool name and JSON arguments, and the answers come back one per line in the same order. Calls
 * of one run share state, so a later call can build on an earlier one. A failed tool call is still
 * an answer line with exit code 0. `tool_call` waits for the run, while `start_tool_call` and
 * `finish` split it for parallel runs and memory figures.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "compressed.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "page_server.hpp"
#include "process/run.hpp"
#include "process_probe.hpp"
#include "temp_dir.hpp"
#include "test_database.hpp"
#include "test_paths.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the child gets
// the test's environment.
extern char** environ;

namespace korvane::agents::tools {
namespace {

// The tool-call command started with its stdout in `out`; `finish` reaps it with its resource
// use, which process::run does not report.
struct Child {
  // -1 stands for no process. `finish` must not pass it on, since wait4 takes -1 to mean any
  // child.
  pid_t pid = -1;
  std::filesystem::path out;
};

// Starts the program and returns without waiting. Its output goes to a file and not a pipe, so it
// can write any amount while nobody reads, and several children can run at once.
Child start_tool_call(const std::vector<std::string>& args, const std::filesystem::path& out) {
  std::vector<std::string> argv{std::string(KORVANE_BIN_DIR) + "/tool-call"};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers refer into the strings of `argv`, which must stay unchanged until the spawn.
  // The list ends with a null pointer because posix_spawn takes no count.
  std::vector<char*> raw;
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  Child child{-1, out};
  const int rc = posix_spawn(&child.pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "posix_spawn: " << rc;
  return child;
}

// The defaults are what a failed wait leaves behind, so a caller that expects exit code 0 fails on
// -1.
struct Finished {
  int exit_code = -1;
  std::vector<std::string> lines;
  long max_rss_kib = 0;
};

Finished finish(const Child& child) {
  Finished done;
  int status = 0;
  rusage usage{};
  // wait4 reaps exactly this child and fills in its own usage, so other children do not blur the
  // peak memory. Linux gives `ru_maxrss` in KiB.
  if (child.pid <= 0 || ::wait4(child.pid, &status, 0, &usage) != child.pid) return done;
  // A death by signal is mapped as shells do it: SIGKILL, number 9, gives 137.
  done.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  done.max_rss_kib = usage.ru_maxrss;
  // The file is read only after the child has ended, so its output is complete.
  std::ifstream in(child.out);
  for (std::string line; std::getline(in, line);) done.lines.push_back(line);
  return done;
}

// Runs the tool-call command as a real process; its stdout lines.
std::vector<std::string> tool_call(std::vector<std::string> args, bool keep_shell = true) {
  std::vector<std::string> argv;
  // The program is started through `env`, so dropping the variable is a matter of leading
  // arguments: `env -u SHELL .../tool-call ...`. The test's own environment stays as it is.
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
  // `$0` is the name the shell was started under, so the echoed "sh" shows which shell ran the
  // command.
  auto lines = tool_call({dir.path().string(), "exec_command", R"({"cmd":"echo $0"})"}, false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("exit_code":0)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("stdout":"sh\n")"), std::string::npos) << lines[0];
}

// Commands run below tool-call as below korvane-swe: a job that left its command's session and
// outlived it falls to the keeper, which stays below tool-call, not init, and ends with
// tool-call's last call.
TEST(ToolCallCommand, StartsAndEndsCommandsAsTheProgramDoes) {
  test::TempDir dir;
  // The mark doubles as the sleep's length and as the argument to find it by. Process 1234567
  // gives "3109.568", so test processes running side by side will rarely share one.
  const std::string mark = "3109." + std::to_string(::getpid() % 1000 + 1);
  // `setsid -f` forks the job into a session of its own, so the first command returns at once.
  // `exec` keeps the process id, so job.pid names the sleep itself. The second command waits until
  // that file has content, then follows parent ids, the fourth field of /proc/PID/stat, from the
  // job to the keeper and from the keeper to tool-call.
  auto lines = tool_call(
      {dir.path().string(), "exec_command",
       R"({"cmd":"setsid -f sh -c 'echo $$ > job.pid; exec sleep )" + mark +
           R"(' > /dev/null 2>&1"})",
       "exec_command",
       // The job's parent, the keeper, is this command's reaper's parent too, below the program.
       R"({"cmd":"until [ -s job.pid ]; do sleep 0.01; done; keeper=$(cut -d' ' -f4 /proc/$(cat job.pid)/stat); [ \"$(cat /proc/$keeper/comm)\" = korvane-keeper ] && [ $(cut -d' ' -f4 /proc/$PPID/stat) = $keeper ] && [ \"$(cat /proc/$(cut -d' ' -f4 /proc/$keeper/stat)/comm)\" = tool-call ] && echo ours || echo elsewhere"})"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("stdout":"ours\n")"), std::string::npos) << lines[1];
  const auto left = test::processes_with_argument(mark);
  EXPECT_EQ(left, std::vector<pid_t>{}) << "outlived tool-call";
  // If the check failed, the leftovers are killed here; otherwise each would sleep on for most of
  // an hour.
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
}

TEST(ToolCallCommand, EditsUnderTheReadRuleAndRecordsTheChange) {
  test::TempDir dir;
  testing::TestDatabase database;
  dir.write("a.txt", "one\ntwo\n");
  // The same patch is sent twice around a read: the first is refused because the file has not been
  // read, the second is applied. The last call has a number for a path, which shows that bad
  // arguments cost one line and do not end the run.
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
  // `rfind` with position 0 tests for a prefix, so whatever follows the message is left open.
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
  // The first test is whether the query worked, the second whether it found a row.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, "patch_file|--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+2\n");
}

TEST(ToolCallCommand, RunsTheStoreAndPlanToolsOfTheRunsSets) {
  test::TempDir dir;
  testing::TestDatabase database;
  auto lines = tool_call(
      {"--db", database.path().string(), dir.path().string(), "notes_write",
       R"({"action":"create_note","title":"Shell","content":"from #cli"})", "notes_query",
       R"({"action":"search_notes","query":"from"})", "tasks_write",
       R"({"action":"create_task_project","name":"Inbox"})", "tasks_query",
       R"({"action":"list_task_projects"})", "todo_write",
       R"({"todos":[{"id":"1","content":"Try it","active_form":"Trying it","status":"pending"}]})",
       "todo_update_status", R"({"id":"1","status":"completed"})", "write_plan",
       R"({"title":"Plan A","content":"# Steps\n"})"});
  ASSERT_EQ(lines.size(), 7u);
  const auto note = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(note["kind"], "note") << lines[0];
  EXPECT_EQ(note["data"]["title"], "Shell");
  EXPECT_NE(lines[1].find(R"("title":"Shell")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("kind":"task_project")"), std::string::npos) << lines[2];
  const auto projects = nlohmann::json::parse(lines[3]);
  ASSERT_EQ(projects["data"].size(), 1u) << lines[3];
  EXPECT_EQ(projects["data"][0]["name"], "Inbox");
  EXPECT_NE(lines[4].find(R"("status":"pending")"), std::string::npos) << lines[4];
  EXPECT_NE(lines[5].find(R"("status":"completed")"), std::string::npos) << lines[5];
  const auto plan = nlohmann::json::parse(lines[6]);
  EXPECT_EQ(plan["title"], "Plan A") << lines[6];
  // The answer's path is resolved against the directory given on the command line.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / plan["path"].get<std::string>())) << lines[6];
}

TEST(ToolCallCommand, AskQuestionAndUnknownNamesAreUsageErrors) {
  test::TempDir dir;
  for (const std::string name : {"ask_question", "no_such_tool"}) {
    // `process::run` is used directly because `tool_call` expects exit code 0, and these runs must
    // end with 2.
    auto ran = process::run(process::Command{std::string(KORVANE_BIN_DIR) + "/tool-call",
                                             {dir.path().string(), name, "{}"}});
    ASSERT_TRUE(ran) << ran.error().to_string();
    EXPECT_EQ(ran->status.code, 2) << name;
    EXPECT_NE(ran->err.bytes.find("unknown tool: " + name), std::string::npos) << ran->err.bytes;
  }
}

TEST(ToolCallCommand, SearchesSymbolsWithTheLanguageServerOnPath) {
  lsp::ServerSearch search = lsp::ServerSearch::from_environment();
  // The server is an outside program, so a machine without it skips the test and does not fail it.
  if (!lsp::find_server_executable("pyright-langserver", search)) {
    GTEST_SKIP() << "pyright-langserver is not on PATH (scripts/setup.sh installs it)";
  }
  test::TempDir dir;
  dir.write("pyproject.toml", "[project]\nname = \"greet\"\n");
  dir.write("greeter.py",
            "class Greeter:\n    def greet(self, name):\n        return 'hello ' + name\n");
  // This file only uses the class. The search must still name greeter.py, where it is defined.
  dir.write("main.py", "from greeter import Greeter\nprint(Greeter().greet('x'))\n");
  auto lines = tool_call({dir.path().string(), "search_symbol", R"({"query":"Greeter"})"});
  ASSERT_EQ(lines.size(), 1u);
  const auto found = nlohmann::json::parse(lines[0]);
  ASSERT_TRUE(found.contains("symbols")) << lines[0];
  // The answer may hold other symbols in any order, so one match on both name and path is enough.
  bool greeter = false;
  for (const auto& symbol : found["symbols"]) {
    if (symbol["name"] == "Greeter" && symbol["path"] == "greeter.py") greeter = true;
  }
  EXPECT_TRUE(greeter) << lines[0];
}

TEST(ToolCallCommand, FetchSendsEncodedUrlsAndDecodesBodies) {
  test_support::PageServer server;
  server.routes().Get(R"(/any/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(test_support::gzip("<html><body><h1>Packed</h1></body></html>"), "text/html");
  });
  server.routes().Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
    // The byte 0xE9 is é in ISO-8859-1 but not valid UTF-8 on its own. The expected "Café"
    // therefore shows that the charset in the header was used.
    res.set_content("<p>Caf\xe9</p>", "text/html; charset=iso-8859-1");
  });
  server.start();
  test::TempDir dir;
  auto lines = tool_call({dir.path().string(), "fetch",
                          R"({"url":")" + server.url("/any/a b?q=caf\u00e9 au lait") + R"("})",
                          "fetch", R"({"url":")" + server.url("/latin1") + R"("})"});
  ASSERT_EQ(lines.size(), 2u);
  // The heading repeats the URL as it was given, with its spaces and é; only the request on the
  // wire is percent-encoded.
  EXPECT_EQ(nlohmann::json::parse(lines[0]).get<std::string>(),
            "[fetch " + server.url("/any/a b?q=caf\u00e9 au lait") +
                " -> 200 OK (html\u2192text)]\n\nPacked\n");
  EXPECT_EQ(nlohmann::json::parse(lines[1]).get<std::string>(),
            "[fetch " + server.url("/latin1") + " -> 200 OK (html\u2192text)]\n\nCaf\u00e9\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string target = requests[0].target;
  // Hex digits in percent escapes may be of either case, so the target is raised to upper case
  // before comparing. The é becomes its two UTF-8 bytes, C3 and A9.
  for (char& c : target) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(target, "/ANY/A%20B?Q=CAF%C3%A9%20AU%20LAIT");
}

TEST(ToolCallCommand, GzipBombStopsAtTheCapWithSmallPeakMemory) {
  // 1 GiB of zeros in about 1 MiB of gzip.
  const std::string bomb = test_support::gzip_of_zeros(std::size_t{1} << 30);
  test_support::PageServer server;
  // The handler refers to `bomb` without copying it. The string is declared before the server and
  // so outlives it.
  server.routes().Get("/bomb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(bomb, "text/html");
  });
  server.routes().Get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>small</p>", "text/html");
  });
  server.start();
  test::TempDir dir;
  // The sanitizers make the command's own footprint large; the bomb is measured beside it.
  const auto small = finish(start_tool_call(
      {dir.path().string(), "fetch", R"({"url":")" + server.url("/small") + R"("})"},
      dir.path() / "small.txt"));
  ASSERT_EQ(small.exit_code, 0);
  const auto done = finish(
      start_tool_call({dir.path().string(), "fetch", R"({"url":")" + server.url("/bomb") + R"("})"},
                      dir.path() / "out.txt"));
  ASSERT_EQ(done.exit_code, 0);
  ASSERT_EQ(done.lines.size(), 1u);
  const std::string prefix = "fetch error: response too large: ";
  ASSERT_TRUE(done.lines[0].starts_with(prefix)) << done.lines[0];
  EXPECT_TRUE(done.lines[0].ends_with(" bytes (cap 5242880)")) << done.lines[0];
  // `stoull` stops at the space before "bytes". The count must lie above the cap of 5242880 and at
  // most 1048576 beyond it, so at 6291456 or less, which shows that inflating stopped soon after
  // the cap and nowhere near 1073741824 bytes.
  const std::uint64_t counted = std::stoull(done.lines[0].substr(prefix.size()));
  EXPECT_GT(counted, 5242880u);
  EXPECT_LE(counted, 5242880u + (1u << 20));
  // Stopping at the cap holds a few copies of 5 MiB at most, far below the inflated gibibyte.
  EXPECT_LT(done.max_rss_kib - small.max_rss_kib, 64 * 1024)
      << "peak RSS " << done.max_rss_kib << " KiB beside " << small.max_rss_kib << " KiB";
  std::cout << "tool-call fetch peak RSS: gzip bomb " << done.max_rss_kib << " KiB, small page "
            << small.max_rss_kib << " KiB\n";
}

TEST(ToolCallCommand, TwoProcessesWritingNotesLoseNothing) {
  test::TempDir dir;
  testing::TestDatabase database;
  constexpr int kWrites = 300;
  std::vector<Child> children;
  // Both children are started before either is waited for, so that their writes can overlap in the
  // one database.
  for (int p = 0; p < 2; ++p) {
    std::vector<std::string> args{"--db", database.path().string(), dir.path().string()};
    for (int i = 0; i < kWrites; ++i) {
      args.push_back("notes_write");
      // Process 1 at step 7 writes the title "p1-7" and the content "note #shared [[p1]]". Titles
      // are unique across both processes, while the tag is common to all notes, so both writers
      // touch it.
      args.push_back(R"({"action":"create_note","title":"p)" + std::to_string(p) + "-" +
                     std::to_string(i) + R"(","content":"note #shared [[p)" + std::to_string(p) +
                     R"(]]"})");
    }
    children.push_back(
        start_tool_call(args, database.dir() / ("out" + std::to_string(p) + ".txt")));
  }
  // Waiting in order is fine: the second child goes on writing to its own file while the first is
  // reaped.
  for (const auto& child : children) {
    const auto done = finish(child);
    ASSERT_EQ(done.exit_code, 0);
    ASSERT_EQ(done.lines.size(), static_cast<std::size_t>(kWrites));
    for (const auto& line : done.lines) {
      ASSERT_TRUE(line.starts_with(R"({"kind":"note","data":{)")) << line;
    }
  }
  auto conn = database.connect();
  auto stmt = conn.prepare("SELECT COUNT(*), COUNT(DISTINCT title) FROM notes");
  ASSERT_TRUE(stmt);
  auto counts = stmt->query_row([](const db::Row& r) -> tl::expected<std::string, db::Error> {
    return std::to_string(*r.int64(0)) + "/" + std::to_string(*r.int64(1));
  });
  ASSERT_TRUE(counts && *counts);
  // Two processes with 300 notes each make 600. The first number would drop if a note were lost,
  // the second if one were stored twice in place of another.
  EXPECT_EQ(**counts, "600/600");
}

}  // namespace
}  // namespace korvane::agents::tools
