// The real korvane-swe binary as a newcomer first meets it: asked for help or its version, given
// the task file as an argument, started at a terminal, pointed at a wrong address or a row with
// no key, started in a work tree with edits of its own, and run for a debugger.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "cli_turns.hpp"
#include "mock_provider.hpp"
#include "process/child.hpp"
#include "process/run.hpp"

namespace korvane::benchmark::testing {
namespace {

using test_support::text_turn;

const std::string kBinary = std::string(KORVANE_BIN_DIR) + "/korvane-swe";
const std::string kUsage = "usage: korvane-swe < task.json\n";

TEST(SweCliCommandLine, HelpAndVersionAnswerAndOtherArgumentsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_start;  // the whole of standard output begins with this
    std::string err;        // all of standard error
  };
  const auto refused = [](const std::string& arg) {
    return "korvane-swe: unexpected argument '" + arg + "': the task is read on standard input\n" +
           kUsage + "korvane-swe --help tells more\n";
  };
  const Case cases[] = {
      {{"--help"}, 0, kUsage + "\nRuns one benchmark task", ""},
      {{"-h"}, 0, kUsage + "\nRuns one benchmark task", ""},
      {{"--version"}, 0, "korvane-swe 0.6.0\n", ""},
      {{"task.json"}, 2, "", refused("task.json")},
      {{"--help", "task.json"}, 2, "", refused("task.json")},
      {{"--verbose"}, 2, "", refused("--verbose")},
  };
  for (const auto& c : cases) {
    // Standard input is left open and empty: a run would wait on it, and fail once it ended.
    auto ran = process::run(process::Command{kBinary, c.args});
    ASSERT_TRUE(ran) << ran.error().to_string();
    EXPECT_EQ(ran->status.code, c.code) << c.args[0];
    EXPECT_TRUE(ran->out.bytes.starts_with(c.out_start)) << ran->out.bytes;
    EXPECT_EQ(ran->err.bytes, c.err) << c.args[0];
    if (c.args == std::vector<std::string>{"--help"}) {
      for (const char* told : {"KORVANE_DB_PATH", "KORVANE_BENCH_PROVIDER_TYPE",
                               "KORVANE_PLAIN_START", "Exit status:", "  2  the command line"}) {
        EXPECT_NE(ran->out.bytes.find(told), std::string::npos) << told;
      }
    }
  }
}

// At a terminal the program says where it reads the task before it waits for it; the end of
// the input (Ctrl-D) then ends the wait.
TEST(SweCliCommandLine, AtATerminalItSaysItReadsTheTaskOnStandardInput) {
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::string side = ::ptsname(terminal);
  process::Command command{"/bin/sh", {"-c", "exec \"$0\" < \"$1\"", kBinary, side}};
  auto child = process::Child::spawn(
      command,
      process::StdioSetup{process::Stdio::kNull, process::Stdio::kPipe, process::Stdio::kPipe});
  ASSERT_TRUE(child) << child.error().to_string();
  // The hint comes before the program waits: read its line, then end the input.
  std::string err;
  char c = 0;
  while (err.find('\n') == std::string::npos && ::read(child->stderr_pipe().get(), &c, 1) == 1) {
    err.push_back(c);
  }
  EXPECT_EQ(err,
            "korvane-swe reads the task on standard input (korvane-swe < task.json); type the "
            "JSON record and end it with Ctrl-D, or see korvane-swe --help\n");
  ASSERT_EQ(::write(terminal, "\x04", 1), 1);
  const auto status = child->reap();
  // An empty task, as any empty input.
  EXPECT_EQ(status.code, 1);
  ::close(terminal);
}

// Refusals that the provider row causes name the row, where its requests went and what to fix;
// so do a row the program cannot use and a database that is not there.
TEST_F(SweCli, MessagesNameTheRowAndWhatToFix) {
  MockProviderServer server({MockResponse::text(404, "404 page not found"),
                             MockResponse::text(401, "{\"error\":\"no such key\"}")});
  const std::string url = server.base_url();
  const std::string row = "the provider row of type `moonshotai` in " + db_.string();
  struct Case {
    std::string what;
    std::string base_url;
    bool null_key;
    std::string err;  // standard error after the language servers' lines
  };
  const std::vector<Case> cases = {
      {"a path that answers 404", url + "/wrong/v1", false,
       "agent turn failed: CompletionError: ProviderError: Invalid status code 404 Not Found "
       "with message: 404 page not found (the requests went to \"" +
           url + "/wrong/v1\" of " + row + ": check the row's base_url)\n"},
      // What a URL may carry of a secret is left out.
      {"a key refused, the address holding a password and a query",
       "http://user:secret@" + url.substr(7) + "/v1?key=secret", false,
       "agent turn failed: CompletionError: ProviderError: Invalid status code 401 Unauthorized "
       "with message: {\"error\":\"no such key\"} (the requests went to \"" +
           url + "/v1\" of " + row + ": check the row's api_key)\n"},
      {"an address without a scheme", url.substr(7) + "/v1", false,
       row + " has the base_url \"" + url.substr(7) +
           "/v1\", which does not begin with http:// or https://; write it as http://" +
           url.substr(7) + "/v1 or https://" + url.substr(7) + "/v1\n"},
      {"a NULL key", url, true,
       row + " cannot be read: Invalid column type Null at index: 3, name: api_key (a column "
             "without a value holds '' rather than NULL)\n"},
  };
  for (const auto& c : cases) {
    fs::remove(db_);
    make_database(db_, {{"p1", "moonshotai", "Mock Moonshot", "test-key", c.base_url}});
    if (c.null_key) {
      auto conn = db::Connection::open(db_);
      ASSERT_TRUE(conn.has_value());
      ASSERT_TRUE(conn->execute_batch("UPDATE providers SET api_key = NULL").has_value());
    }
    auto r = run_korvane_swe(task("m-1", "Hi."), env(), dir_.path());
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(after_lsp_lines(r.err), c.err) << c.what;
  }
  EXPECT_EQ(server.request_count(), 2u);
}

// Edits already in the work tree when the run starts will be in the patch: one line says how
// many tracked files they touch; a clean tree gets no such line.
TEST_F(SweCli, EditsThereAtTheStartAreNamedOnce) {
  struct Case {
    std::string what;
    std::string setup;  // run by sh in the repository first
    std::string line;   // expected on standard error, or none
  };
  // Notes, not code: the gate lets a patch of them through unverified.
  const std::string commit =
      "printf 'a\\n' > notes.md && printf 'b\\n' > guide.md && git add notes.md guide.md && "
      "git -c user.name=T -c user.email=t@example.invalid commit -qm notes && ";
  const std::vector<Case> cases = {
      {"clean", commit + "true", ""},
      {"one edited", commit + "echo more >> notes.md",
       "1 tracked file already differs from the start commit; its changes will be in the "
       "patch\n"},
      {"one staged and one deleted",
       commit + "echo more >> notes.md && git add notes.md && rm guide.md",
       "2 tracked files already differ from the start commit; their changes will be in the "
       "patch\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(repo_);
    make_git_repo(repo_, kSampleFiles);
    run_ok("sh", {"-c", c.setup}, repo_);
    MockProviderServer server(
        {tool_turn_text("c1", "read_file", R"({"path":"calc.py"})"), text_turn({"Done."})});
    fs::remove(db_);
    provider_for(server);
    auto r = run_korvane_swe(task("d-1", "Look."), env(), dir_.path());
    ASSERT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
    const std::string err = after_lsp_lines(r.err);
    if (c.line.empty()) {
      EXPECT_EQ(err.find("already differ"), std::string::npos) << c.what << ": " << err;
    } else {
      EXPECT_EQ(err, c.line) << c.what;
    }
  }
}

// KORVANE_PLAIN_START runs a command as the program's own child, with no reaper between them,
// which debuggers follow; the command runs and answers as ever.
TEST_F(SweCli, ThePlainStartRunsCommandsAsTheProgramsOwnChildren) {
  const fs::path parent = dir_.path() / "parent";
  for (const bool plain : {false, true}) {
    MockProviderServer server(
        {tool_turn_text("c1", "exec_command",
                        Json{{"cmd", "echo $PPID > '" + parent.string() + "'"}}.dump()),
         text_turn({"Done."})});
    fs::remove(db_);
    provider_for(server);
    auto e = env();
    if (plain) e["KORVANE_PLAIN_START"] = "1";
    auto ran = process::run(korvane_swe_command(task("p-1", "Run it."), e, dir_.path()));
    ASSERT_TRUE(ran) << ran.error().to_string();
    ASSERT_EQ(ran->status.code, 0) << ran->err.bytes;
    // The shell's parent: the program itself (whose process the wrappers became), or its reaper.
    const pid_t shell_parent = std::stoi(read_file(parent));
    EXPECT_EQ(shell_parent == ran->pid, plain) << shell_parent << " " << ran->pid;
  }
}

}  // namespace
}  // namespace korvane::benchmark::testing
