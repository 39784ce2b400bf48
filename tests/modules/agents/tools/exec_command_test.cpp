#include "modules/agents/tools/exec_command.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "json/dump.hpp"
#include "json/write.hpp"
#include "process/child.hpp"
#include "process/groups.hpp"
#include "process_probe.hpp"
#include "temp_dir.hpp"

namespace korvane::agents::tools {
namespace {

using test::eventually;
using test::process_alive;

class ExecCommandTest : public ::testing::Test {
 protected:
  tl::expected<ExecCommandOutput, ExecCommandError> exec(std::string cmd,
                                                         std::optional<std::uint64_t> ttl = {},
                                                         bool detach = false) {
    return tool_.call(ExecCommandArgs{std::move(cmd), ttl, detach, false});
  }
  pid_t pid_in(const std::string& file) {
    pid_t pid = -1;
    EXPECT_TRUE(eventually([&] { return static_cast<bool>(std::ifstream(dir_ / file) >> pid); }));
    return pid;
  }

  test::TempDir dir_;
  // The login profile of the machine's own shell can take seconds; dash reads only /etc/profile.
  ExecCommand tool_{dir_.path().string(), "sh"};
};

TEST_F(ExecCommandTest, ReportsExitStatusAndOutput) {
  struct Case {
    std::string cmd;
    std::optional<int> exit_code;
    std::string out, err;
  };
  const Case cases[] = {
      {" echo hi ", 0, "hi\n", ""},
      {"echo oops >&2; exit 3", 3, "", "oops\n"},
      // A command a signal ended has no exit code; its stderr names the signal.
      {"kill -KILL $$", std::nullopt, "", "killed by signal 9 (SIGKILL)\n"},
      {"echo partial >&2; kill -TERM $$", std::nullopt, "",
       "partial\nkilled by signal 15 (SIGTERM)\n"},
      {"yes | head -n 1", 0, "y\n", ""},
      {"pwd", 0, dir_.path().string() + "\n", ""},
      {"printf 'caf\\351'", 0, "caf\xEF\xBF\xBD", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto out = exec(c.cmd);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->cmd, c.cmd);
    EXPECT_FALSE(out->detached);
    EXPECT_FALSE(out->timed_out);
    EXPECT_EQ(out->exit_code, c.exit_code);
    EXPECT_TRUE(out->pid.has_value());
    EXPECT_EQ(out->stdout_text, c.out);
    EXPECT_EQ(out->stderr_text, c.err);
  }
}

TEST_F(ExecCommandTest, RefusesCommandsItCannotRunAsWritten) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string cmd;
    bool detach;
    std::string error;
  };
  const Case cases[] = {
      {"blank", "   ", false, "cmd must not be empty"},
      {"NUL between commands", "touch ran-a\0; touch ran-b"s, false,
       "cmd must not contain a NUL byte"},
      {"NUL alone", "\0"s, false, "cmd must not contain a NUL byte"},
      {"NUL when detached", "touch ran-c\0; touch ran-d"s, true, "cmd must not contain a NUL byte"},
  };
  for (const auto& c : cases) {
    auto out = exec(c.cmd, std::nullopt, c.detach);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().to_string(), "exec_command error: " + c.error) << c.name;
  }
  // Nothing of a refused command ran, not even the part before the NUL.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(ExecCommandTest, CutsEachStreamAt64KiB) {
  auto big = exec("head -c 70000 /dev/zero | tr '\\0' a; head -c 65536 /dev/zero | tr '\\0' b >&2");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->stdout_text,
            std::string(65536, 'a') + "\n\u2026 [truncated; 65536 of 70000 bytes shown]");
  EXPECT_EQ(big->stderr_text, std::string(65536, 'b'));
}

// The group, and a daemon that left it before the limit: orphaned, in a session of its own, its
// output elsewhere.
TEST_F(ExecCommandTest, TimeOutEndsAllTheCommandStarted) {
  for (std::uint64_t ttl : {0, 1}) {
    SCOPED_TRACE(ttl);
    std::filesystem::remove(dir_ / "bg.pid");
    std::filesystem::remove(dir_ / "daemon.pid");
    auto out = exec(
        "(setsid sh -c 'echo $$ > daemon.pid; exec sleep 30' > /dev/null 2>&1 &); "
        "sleep 30 & echo $! > bg.pid; echo started; sleep 5",
        ttl);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_TRUE(out->timed_out);
    EXPECT_FALSE(out->exit_code);
    EXPECT_EQ(out->stdout_text, "");
    EXPECT_EQ(out->stderr_text, "command timed out after 1s");
    ASSERT_TRUE(out->pid);
    EXPECT_FALSE(process_alive(static_cast<pid_t>(*out->pid)));
    for (const char* file : {"bg.pid", "daemon.pid"}) {
      const pid_t started = pid_in(file);
      EXPECT_TRUE(eventually([&] { return !process_alive(started); })) << file;
      if (process_alive(started)) ::kill(started, SIGKILL);
    }
  }
}

// A command whose shell has ended is finished: its status and output come back within a moment
// for what was still in flight, never as a time-out, whatever it left holding its output. What it
// left runs on, never blocked by the output it holds, and ends with the run.
TEST_F(ExecCommandTest, AFinishedCommandIsNotHeldByWhatItLeft) {
  const std::string held =
      "a process this command started still holds its output: it runs on until the run ends, and "
      "what it writes from now on is not kept\n";
  struct Case {
    std::string name;
    std::string cmd;
    std::optional<int> exit_code;
    std::optional<std::string> out;  // none: not looked at
    std::string err;
  };
  const Case cases[] = {
      {"a job holding the output", "echo before; sleep 30 & echo $! > job.pid; echo after; exit 3",
       3, "before\nafter\n", held},
      // Past the 64 KiB a pipe holds, after the moment: only a reader keeps the job going.
      {"a job that writes on after its command",
       "(sleep 2; head -c 300000 /dev/zero; : > wrote.all; exec sleep 30) & echo $! > job.pid", 0,
       std::nullopt, held},
      // What the job writes within the moment after the shell's end is part of the output.
      {"output in flight", "(sleep 0.1; echo late) & echo early", 0, "early\nlate\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = exec(c.cmd, 20);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_FALSE(out->timed_out);
    EXPECT_EQ(out->exit_code, c.exit_code);
    if (c.out) {
      EXPECT_EQ(out->stdout_text, *c.out);
    }
    EXPECT_EQ(out->stderr_text, c.err);
  }
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir_ / "wrote.all"); }))
      << "the job blocked on the output it held";
  const pid_t job = pid_in("job.pid");
  EXPECT_TRUE(process_alive(job));
  process::end_all_groups(process::kDefaultKillGrace);
  EXPECT_TRUE(eventually([&] { return !process_alive(job); }));
  if (process_alive(job)) ::kill(job, SIGKILL);
}

// Commands have no terminal, and nothing tells them they have one: git fails at once where it
// would start an editor for a terminal.
TEST_F(ExecCommandTest, CommandsAreToldTheyHaveNoTerminal) {
  ::setenv("TERM", "xterm-256color", 1);
  auto term = exec("echo $TERM");
  ASSERT_TRUE(term) << term.error().to_string();
  EXPECT_EQ(term->stdout_text, "dumb\n");
  auto commit = exec(
      "git init -q . && echo a > f && git add f && env -u EDITOR -u VISUAL -u GIT_EDITOR git -c "
      "user.name=t -c user.email=t@t -c core.editor= commit",
      20);
  ASSERT_TRUE(commit) << commit.error().to_string();
  EXPECT_FALSE(commit->timed_out);
  EXPECT_EQ(commit->exit_code, 1);
  EXPECT_NE(commit->stderr_text.find("-m"), std::string::npos) << commit->stderr_text;
}

TEST_F(ExecCommandTest, DetachedCommandsReturnAtOnceAndRunOn) {
  auto failing = exec("exit 7", {}, true);
  ASSERT_TRUE(failing) << failing.error().to_string();
  EXPECT_TRUE(failing->detached);
  EXPECT_FALSE(failing->exit_code);
  EXPECT_TRUE(failing->pid);

  auto server = exec("echo $$ > server.pid; exec sleep 30", {}, true);
  ASSERT_TRUE(server);
  EXPECT_EQ(quorl::json::dump(quorl::json::to_value(*server)),
            R"({"cmd":"echo $$ > server.pid; exec sleep 30","detached":true,"timed_out":false,)"
            R"("exit_code":null,"pid":)" +
                std::to_string(*server->pid) + R"(,"stdout":"","stderr":""})");
  pid_t pid = pid_in("server.pid");
  EXPECT_TRUE(process_alive(pid));
  // The pid given is the command's: another command's signal to it reaches the program the
  // command runs.
  const auto killed = exec("kill " + std::to_string(*server->pid));
  ASSERT_TRUE(killed) << killed.error().to_string();
  EXPECT_EQ(killed->exit_code, 0);
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
  if (process_alive(pid)) ::kill(pid, SIGKILL);
}

TEST_F(ExecCommandTest, RunsTheGivenShellAsALoginShell) {
  ExecCommand dash(dir_.path().string(), "/bin/dash");
  auto out = dash.call(ExecCommandArgs{"echo $0"});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_text, "/bin/dash\n");
  EXPECT_EQ(dash.build("true").args, (std::vector<std::string>{"-l", "-c", "true"}));
}

// The program's own settings (the database path among them) do not reach the model's commands,
// waited for or detached; the rest of the environment does.
TEST_F(ExecCommandTest, CommandsDoNotSeeTheProgramsOwnSettings) {
  ::setenv("KORVANE_DB_PATH", "/secret/korvane.db", 1);
  ::setenv("KORVANE_BENCH_MODEL", "m", 1);
  ::setenv("OTHER_SETTING_FOR_TEST", "kept", 1);
  auto waited = exec("env");
  auto detached = exec("env > detached.env; mv detached.env detached.txt", std::nullopt, true);
  ::unsetenv("KORVANE_DB_PATH");
  ::unsetenv("KORVANE_BENCH_MODEL");
  ::unsetenv("OTHER_SETTING_FOR_TEST");
  ASSERT_TRUE(waited) << waited.error().message;
  ASSERT_TRUE(detached) << detached.error().message;
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir_ / "detached.txt"); }));
  for (const std::string& env : {waited->stdout_text, dir_.read("detached.txt")}) {
    EXPECT_EQ(env.find("KORVANE_"), std::string::npos) << env;
    EXPECT_NE(env.find("OTHER_SETTING_FOR_TEST=kept\n"), std::string::npos) << env;
  }
}

// How a command starts is the tool's own setting, given once; the environment is not read for it
// at each command.
TEST_F(ExecCommandTest, ThePlainStartIsGivenNotReadFromTheEnvironment) {
  const char* saved = std::getenv("KORVANE_PLAIN_START");
  const std::string restore = saved ? saved : "";
  ::setenv("KORVANE_PLAIN_START", "1", 1);
  const ExecCommand with_reaper(dir_.path().string(), "sh");
  const ExecCommand plain(dir_.path().string(), "sh", nullptr, CommandStart::Plain);
  const bool reaper_adopts = with_reaper.build("true").adopt_orphans;
  const bool plain_adopts = plain.build("true").adopt_orphans;
  ::unsetenv("KORVANE_PLAIN_START");
  if (saved) ::setenv("KORVANE_PLAIN_START", restore.c_str(), 1);
  EXPECT_TRUE(reaper_adopts);
  EXPECT_FALSE(plain_adopts);
}

TEST(ExecCommandShell, ComesFromShellElseSh) {
  const char* saved = std::getenv("SHELL");
  std::string restore = saved ? saved : "";
  ::setenv("SHELL", "/bin/zsh", 1);
  EXPECT_EQ(ExecCommand::shell_from_environment(), "/bin/zsh");
  ::setenv("SHELL", "/bin/\xFFsh", 1);
  EXPECT_EQ(ExecCommand::shell_from_environment(), "sh");
  ::unsetenv("SHELL");
  EXPECT_EQ(ExecCommand::shell_from_environment(), "sh");
  if (saved) ::setenv("SHELL", restore.c_str(), 1);
}

TEST(TruncateUtf8, CutsAtTheByteLimitAndMarksIt) {
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\n\u2026 [truncated; 3 of 4 bytes shown]"},
      {"h\xC3\xA9llo", 2, "h\xEF\xBF\xBD\n\u2026 [truncated; 2 of 6 bytes shown]"},
      {"a\xFF"
       "b",
       10,
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& [bytes, limit, expected] : cases) {
    EXPECT_EQ(truncate_utf8(bytes, limit), expected) << bytes;
  }
}

}  // namespace
}  // namespace korvane::agents::tools
