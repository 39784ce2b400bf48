#include "process/run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "process/signals.hpp"
#include "process_probe.hpp"
#include "temp_dir.hpp"

namespace korvane::process {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::process_alive;

Command shell(std::string script, std::optional<std::filesystem::path> cwd = std::nullopt) {
  return Command{"sh", {"-c", std::move(script)}, std::move(cwd)};
}

pid_t read_pid(const std::filesystem::path& file) {
  pid_t pid = -1;
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid);
  })) << file;
  return pid;
}

TEST(ProcessRun, ReportsExitStatusAndBothStreams) {
  struct Case {
    std::string script;
    std::string out, err;
    std::optional<int> code, signal;
  };
  const Case cases[] = {
      {"printf out; printf err >&2", "out", "err", 0, std::nullopt},
      {"printf 'a\\nb\\n'; exit 3", "a\nb\n", "", 3, std::nullopt},
      {"printf partial; kill -TERM $$", "partial", "", std::nullopt, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = run(shell(c.script));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_GT(result->pid, 0);
    EXPECT_EQ(result->out.bytes, c.out);
    EXPECT_EQ(result->err.bytes, c.err);
    EXPECT_EQ(result->out.total, c.out.size());
    EXPECT_EQ(result->status.code, c.code);
    EXPECT_EQ(result->status.signal, c.signal);
  }
}

TEST(ProcessRun, ReadsBothStreamsTogether) {
  // A reader that drained stdout first would block forever: the child fills stderr first.
  auto result = run(shell("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero"));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->err.bytes.size(), 3000000u);
  EXPECT_EQ(result->out.bytes.size(), 2000000u);
  EXPECT_EQ(result->status.code, 0);
}

TEST(ProcessRun, KeepsAtMostMaxCaptureAndCountsTheRest) {
  std::string all;
  for (int i = 1; i <= 5000; ++i) all += std::to_string(i) + "\n";
  RunOptions options;
  options.max_capture = 10;
  auto result = run(Command{"seq", {"1", "5000"}}, options);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->out.bytes, all.substr(0, 10));
  EXPECT_EQ(result->out.total, all.size());
}

TEST(ProcessRun, RunsInTheGivenDirectory) {
  test::TempDir dir;
  auto result = run(Command{"pwd", {}, dir.path()});
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->out.bytes, dir.path().string() + "\n");
}

TEST(ProcessRun, SpawnFailuresCarryTheSystemError) {
  test::TempDir dir;
  const Command commands[] = {
      Command{(dir / "no-such-program").string(), {}},
      Command{"true", {}, dir / "no-such-dir"},
  };
  for (const auto& command : commands) {
    auto result = run(command);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Error::Kind::kSpawn);
    EXPECT_EQ(result.error().to_string(), "No such file or directory (os error 2)");
  }
  // A NUL byte would end a text early and run something else: refused before anything starts.
  using namespace std::string_literals;
  const Command with_nul[] = {
      Command{"sh", {"-c", "touch ran-a\0; touch ran-b"s}, dir.path()},
      Command{"touch\0"s, {"ran-c"}, dir.path()},
      Command{"touch", {"ran-d"}, dir.path() / "sub\0"s},
  };
  for (const auto& command : with_nul) {
    auto result = run(command);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Error::Kind::kSpawn);
    EXPECT_EQ(result.error().to_string(), "Invalid argument (os error 22)");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A program without a slash is looked for as execvp does, in our own PATH: the first entry that
// can run it wins, a file we may not run sends the search on (and is the error when nothing
// else is found), a file that is no program ends it, an empty entry is the command's directory.
TEST(ProcessRun, LooksTheProgramUpInPath) {
  test::TempDir dir;
  const std::string saved_path = ::getenv("PATH");
  namespace fs = std::filesystem;
  auto program = [&](const std::string& relative, const std::string& text, bool runnable) {
    fs::permissions(
        dir.write(relative, text),
        runnable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  };
  program("denied/tool", "#!/bin/sh\necho denied\n", false);
  program("runs/tool", "#!/bin/sh\necho runs\n", true);
  program("bare/tool", "echo bare\n", true);
  program("denied/alone", "#!/bin/sh\necho alone\n", false);
  struct Case {
    std::optional<std::string> path;  // none: unset
    std::string program;
    std::optional<fs::path> cwd;
    std::string out;    // when it runs
    std::string error;  // when it cannot
  };
  const std::string d = dir.path().string();
  const Case cases[] = {
      {d + "/denied:" + d + "/runs", "tool", std::nullopt, "runs\n", ""},
      {d + "/missing:" + d + "/runs", "tool", std::nullopt, "runs\n", ""},
      {d + "/denied:" + d + "/missing", "alone", std::nullopt, "",
       "Permission denied (os error 13)"},
      {d + "/bare:" + d + "/runs", "tool", std::nullopt, "", "Exec format error (os error 8)"},
      {"/nowhere::/nowhere", "tool", dir / "runs", "runs\n", ""},
      {d + "/runs", "no-such-tool", std::nullopt, "", "No such file or directory (os error 2)"},
      {std::nullopt, "true", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("(unset)") + " " + c.program);
    if (c.path) {
      ::setenv("PATH", c.path->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    auto result = run(Command{c.program, {}, c.cwd});
    ::setenv("PATH", saved_path.c_str(), 1);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(result->status.code, 0);
      EXPECT_EQ(result->out.bytes, c.out);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, Error::Kind::kSpawn);
      EXPECT_EQ(result.error().to_string(), c.error);
    }
  }
  // A child that could not start was reaped: none is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessRun, TimeOutKillsTheGroupAndReapsTheChild) {
  test::TempDir dir;
  RunOptions options;
  options.timeout = 1s;
  options.kill_grace = 50ms;
  // The background sleep shares the group; the foreground one ignores SIGTERM.
  auto result =
      run(shell("sleep 60 & echo $! > bg.pid; trap '' TERM; sleep 60", dir.path()), options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Error::Kind::kTimedOut);
  pid_t leader = result.error().pid;
  EXPECT_GT(leader, 0);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(leader)));  // reaped
  pid_t background = read_pid(dir / "bg.pid");
  EXPECT_TRUE(eventually([&] { return !process_alive(background); }));
}

TEST(ProcessRun, StopEndsTheRunAndTheGroup) {
  test::TempDir dir;
  std::stop_source stop;
  std::jthread stopper([&] {
    read_pid(dir / "sh.pid");
    stop.request_stop();
  });
  auto result =
      run(shell("echo $$ > sh.pid; trap '' TERM; sleep 60", dir.path()), {}, stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Error::Kind::kStopped);
  EXPECT_EQ(result.error().pid, read_pid(dir / "sh.pid"));
  EXPECT_FALSE(process_alive(result.error().pid));
}

// A command ended by its time limit or a stop takes with it what it started in a session
// (setsid) or a group (GNU timeout) of its own, and they are gone when run returns.
TEST(ProcessRun, EndingACommandEndsWhatLeftItsGroup) {
  test::TempDir dir;
  std::stop_source stop;
  pid_t in_session = -1, behind_timeout = -1;
  std::jthread stopper([&] {
    in_session = read_pid(dir / "session.pid");
    behind_timeout = read_pid(dir / "timeout.pid");
    stop.request_stop();
  });
  auto result = run(shell("setsid sh -c 'echo $$ > session.pid; exec sleep 60' & "
                          "timeout 600 sh -c 'echo $$ > timeout.pid; exec sleep 60' & wait",
                          dir.path()),
                    RunOptions{.kill_grace = 50ms}, stop.get_token());
  stopper.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Error::Kind::kStopped);
  ASSERT_GT(in_session, 0);
  ASSERT_GT(behind_timeout, 0);
  EXPECT_FALSE(process_alive(in_session));
  EXPECT_FALSE(process_alive(behind_timeout));
  for (pid_t pid : {in_session, behind_timeout}) {
    if (process_alive(pid)) ::kill(pid, SIGKILL);
  }
}

// A command that adopts its orphans keeps a daemon it started below it, wherever the daemon's
// session and output went, so its time limit ends the daemon; a command running beside it at the
// same time keeps its own.
TEST(ProcessRun, ATimeLimitEndsTheCommandsDaemonsAndNoOneElses) {
  test::TempDir dir;
  const auto adopting = [&](const std::string& script) {
    Command command = shell(script, dir.path());
    command.adopt_orphans = true;
    return command;
  };
  // In a session of its own, orphaned when the subshell exits.
  const Command limited = adopting(
      "(setsid sh -c 'echo $$ > limited.pid; exec sleep 60' > /dev/null 2>&1 &); "
      "sleep 60");
  // Orphaned by `setsid -f`; waits for the other daemon to come and go.
  const Command beside = adopting(
      "setsid -f sh -c 'echo $$ > beside.pid; exec sleep 60' > /dev/null 2>&1; "
      "until [ -s limited.pid ]; do sleep 0.05; done; d=/proc/$(cat limited.pid); "
      "while [ -e $d ] && ! grep -q '^State:[[:space:]]*Z' $d/status 2>/dev/null; do sleep 0.05; "
      "done");
  RunOptions beside_options, limited_options;
  beside_options.timeout = 30s;
  limited_options.timeout = 1s;
  limited_options.kill_grace = 50ms;
  tl::expected<RunOutput, Error> beside_result;
  std::jthread beside_thread([&] { beside_result = run(beside, beside_options); });
  const auto limited_result = run(limited, limited_options);
  beside_thread.join();
  ASSERT_FALSE(limited_result);
  EXPECT_EQ(limited_result.error().kind, Error::Kind::kTimedOut);
  ASSERT_TRUE(beside_result) << beside_result.error().to_string();
  EXPECT_EQ(beside_result->status.code, 0);
  const pid_t ended = read_pid(dir / "limited.pid"), kept = read_pid(dir / "beside.pid");
  EXPECT_FALSE(process_alive(ended));
  EXPECT_TRUE(process_alive(kept));
  for (pid_t pid : {ended, kept}) {
    if (process_alive(pid)) ::kill(pid, SIGKILL);
  }
}

TEST(ProcessRun, ChildStartsWithDefaultSigpipeAndNoBlockedSignals) {
  ignore_write_signals();
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  // Another signal we ignore stays ignored, as posix_spawn leaves it.
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGUSR2, &ignore, &before);
  auto status = run(Command{"grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}});
  sigaction(SIGUSR2, &before, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(status) << status.error().to_string();
  std::istringstream lines(status->out.bytes);
  std::string name, mask;
  int seen = 0;
  while (lines >> name >> mask) {
    auto bits = std::stoull(mask, nullptr, 16);
    if (name == "SigIgn:") {
      EXPECT_EQ(bits & ((1ull << (SIGPIPE - 1)) | (1ull << (SIGXFSZ - 1))), 0u) << mask;
      EXPECT_NE(bits & (1ull << (SIGUSR2 - 1)), 0u) << mask;
    } else {
      EXPECT_EQ(bits, 0u) << mask;
    }
    ++seen;
  }
  EXPECT_EQ(seen, 2);

  // With SIGPIPE ignored `yes` would complain about a broken pipe instead of dying quietly.
  auto pipeline = run(shell("yes | head -n 1"));
  ASSERT_TRUE(pipeline);
  EXPECT_EQ(pipeline->out.bytes, "y\n");
  EXPECT_EQ(pipeline->err.bytes, "");
}

TEST(ProcessRun, PipesOfOneChildDoNotLeakIntoAnother) {
  auto cat = Child::spawn(Command{"cat", {}}, StdioSetup{Stdio::kPipe, Stdio::kPipe, Stdio::kNull});
  ASSERT_TRUE(cat);
  auto sleeper = Child::spawn(Command{"sleep", {"60"}}, StdioSetup{});
  ASSERT_TRUE(sleeper);
  auto fds = run(Command{"ls", {"/proc/self/fd"}});
  ASSERT_TRUE(fds);
  std::istringstream listed(fds->out.bytes);
  for (std::string fd; listed >> fd;) {
    EXPECT_NE(fd, std::to_string(cat->stdin_pipe().get()));
    EXPECT_NE(fd, std::to_string(cat->stdout_pipe().get()));
  }
  // cat sees end of file although the sleeper is still running.
  cat->close_stdin();
  auto exit = cat->wait_exit(std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
}

}  // namespace
}  // namespace korvane::process
