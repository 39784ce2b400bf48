// A command run as the agent runs it (exec_command's login shell below its reaper, the program
// the subreaper) beside the same command in a plain shell (fork, setpgid(0,0), the same login
// shell): what a user sees is the same, exit status or signal, output, `$$` leading its group,
// signals to the pid the result names, `kill -- -$$`, `script`, orphans and stdin.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "modules/agents/tools/exec_command.hpp"
#include "process/child.hpp"
#include "process/groups.hpp"
#include "process/run.hpp"
#include "process_probe.hpp"
#include "temp_dir.hpp"

namespace korvane::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until the process whose pid is in `file` has exited (a zombie has), on the pid itself:
// a process that survives keeps the command running into its time limit. It may be reaped
// between the look and the read: sed's complaint then is no output of the command.
const char* const kWaitGone =
    "p=$(cat FILE); while [ -e /proc/$p ] && "
    "[ \"$(sed 's/.*) //' /proc/$p/stat 2>/dev/null | cut -c1)\" != Z ]; do sleep 0.01; done; "
    "echo gone";

std::string wait_gone(const std::string& file) {
  std::string cmd = kWaitGone;
  cmd.replace(cmd.find("FILE"), 4, file);
  return cmd;
}

// Until the process in `file` is in state `state`.
std::string wait_state(const std::string& file, const std::string& state) {
  return "p=$(cat " + file + "); until [ \"$(sed 's/.*) //' /proc/$p/stat | cut -c1)\" = " + state +
         " ]; do sleep 0.01; done; echo " + state;
}

struct Row {
  const char* name;
  // Runs to its end; with `started`, after it, and `{pid}` in it names the started command.
  std::string cmd;
  // Left running (exec_command's detach mode), its pid the one a user is given.
  std::optional<std::string> started = std::nullopt;
};

std::vector<Row> rows() {
  return {
      {"exit code 0", "echo out; echo err >&2; exit 0"},
      {"exit code 255", "exit 255"},
      {"exit code 7 of the last program", "sh -c 'exit 7'"},
      {"death by SIGSEGV", "kill -SEGV $$"},
      {"death by SIGKILL", "kill -KILL $$"},
      {"death by SIGTERM of the last program", "exec sh -c 'kill -TERM $$'"},
      {"stdin at end of file", "cat; echo \"read=$?\""},
      {"$$ leads its group", "echo $(( $(cut -d' ' -f5 /proc/$$/stat) == $$ ))"},
      {"the last program leads the group",
       "python3 -c 'import os; print(os.getpgrp() == os.getpid())'"},
      // The background job holds the output: it must end with the group.
      {"kill -TERM -$$ ends the group", "sleep 3101 & kill -TERM -$$; echo after"},
      {"kill -- -$$ ends the group", "sleep 3102 & kill -- -$$"},
      // The helper says it runs: a signal that meets bash's child before its exec can be lost.
      {"trap 'kill -- -$$' EXIT ends the helper",
       "trap 'kill -- -$$' EXIT; sh -c ': > helper.up; exec sleep 3103' & "
       "until [ -e helper.up ]; do sleep 0.01; done; echo up"},
      {"script returns at once",
       "script -qc 'setsid -f sleep 3104 > /dev/null 2>&1; echo inner-done' /dev/null"},
      {"a program that waits for all its children",
       "setsid -f sleep 3105 > /dev/null 2>&1; perl -e '1 while wait() != -1; print "
       "\"waited\\n\"'"},
      {"50 short-lived orphans",
       "for i in $(seq 50); do (sleep 0.01 &); done; "
       "python3 -c 'import os\ntry:\n  os.wait()\nexcept ChildProcessError:\n  print(\"none\")'"},
      {"kill -9 of the named pid ends its program",
       "kill -9 {pid}; echo \"kill=$?\"; " + wait_gone("shell.pid"),
       "echo $$ > shell.pid; exec sleep 3106"},
      {"kill -STOP and -CONT of the named pid",
       "kill -STOP {pid}; " + wait_state("shell.pid", "T") + "; kill -CONT {pid}; " +
           wait_state("shell.pid", "S") + "; kill -9 {pid}; " + wait_gone("shell.pid"),
       "echo $$ > shell.pid; exec sleep 3107"},
      {"kill -TERM of the named pid ends a server that replaced the shell",
       "until [ -s srv.pid ]; do sleep 0.01; done; kill {pid}; " + wait_gone("srv.pid"),
       "echo $$ > shell.pid; exec sh -c 'echo $$ > srv.pid; exec sleep 3108'"},
  };
}

std::string outcome(const tl::expected<RunOutput, Error>& ran) {
  if (!ran) {
    return ran.error().kind == Error::Kind::kTimedOut ? "timed out" : ran.error().to_string();
  }
  std::string text = ran->status.signal ? "signal " + std::to_string(*ran->status.signal)
                                        : "exit " + std::to_string(ran->status.code.value_or(-1));
  return text + "\nout: " + ran->out.bytes + "err: " + ran->err.bytes;
}

std::string with_pid(std::string cmd, pid_t pid) {
  for (auto at = cmd.find("{pid}"); at != std::string::npos; at = cmd.find("{pid}")) {
    cmd.replace(at, 5, std::to_string(pid));
  }
  return cmd;
}

// The outcome of every row, one way of running commands; written to `out`, one file per row.
int run_rows(bool as_program, const fs::path& work, const fs::path& out) {
  const agents::tools::ExecCommand exec(work.string(), "/bin/bash");
  RunOptions options;
  // Met only by a row whose process outlives what should end it.
  options.timeout = 60s;
  int index = 0;
  for (const Row& row : rows()) {
    fs::remove_all(work);
    fs::create_directories(work);
    Command plain{"/bin/bash", {"-l", "-c", ""}, work};
    std::optional<Child> started_plain;
    pid_t named = -1;
    if (row.started) {
      if (as_program) {
        auto pid = spawn_detached(exec.build(*row.started));
        if (!pid) return 2;
        named = *pid;
      } else {
        plain.args[2] = *row.started;
        auto child = Child::spawn(plain, StdioSetup{Stdio::kNull, Stdio::kNull, Stdio::kNull});
        if (!child) return 3;
        named = child->pid();
        started_plain = std::move(*child);
      }
      // The started command has run its first line.
      while (!fs::exists(work / "shell.pid") || fs::file_size(work / "shell.pid") == 0) {
        ::usleep(1000);
      }
    }
    const std::string cmd = with_pid(row.cmd, named);
    Command command = as_program ? exec.build(cmd) : plain;
    if (!as_program) command.args[2] = cmd;
    const auto ran = run(command, options);
    std::ofstream(out / std::to_string(index++)) << outcome(ran);
    started_plain.reset();
    end_all_groups(kDefaultKillGrace);
  }
  return 0;
}

TEST(CommandShell, RunsAsInAPlainShell) {
  // Each way runs in a process that starts this test afresh: the folder its outcomes go to is
  // handed to it, not made again.
  constexpr const char* kFolder = "COMMAND_SHELL_TEST_FOLDER";
  const char* given = std::getenv(kFolder);
  test::TempDir own;
  const fs::path dir = given != nullptr ? fs::path(given) : own.path();
  ::setenv(kFolder, dir.c_str(), 1);
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "program");
  fs::create_directories(dir / "plain");
  // Both ways first: each runs in a process of its own that starts this test afresh, which would
  // stop at a failed check in between.
  std::vector<int> codes;
  for (const bool as_program : {true, false}) {
    codes.push_back(test::as_subreaper([&] {
      ::setenv("HOME", (dir / "home").c_str(), 1);
      return run_rows(as_program, dir / "work", dir / (as_program ? "program" : "plain"));
    }));
  }
  ::unsetenv(kFolder);
  ASSERT_EQ(codes, (std::vector<int>{0, 0})) << "77: no subreaper here";
  const auto read = [&](const char* folder, int index) {
    std::ifstream in(dir / folder / std::to_string(index));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  int index = 0;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const std::string plain = read("plain", index);
    EXPECT_TRUE(plain.starts_with("exit ") || plain.starts_with("signal ")) << plain;
    EXPECT_EQ(read("program", index), plain);
    ++index;
  }
}

}  // namespace
}  // namespace korvane::process
