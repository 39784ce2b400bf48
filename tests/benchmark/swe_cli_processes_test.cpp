// The real korvane-swe binary with commands whose processes leave their group or session
// (setsid, GNU timeout, job control, daemons): none of them outlives its command's time limit or
// the run, however many there are, and the orphans handed to the program do not pile up as
// zombies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.hpp"
#include "cli_turns.hpp"
#include "mock_provider.hpp"
#include "process/child.hpp"
#include "process_probe.hpp"

namespace korvane::benchmark::testing {
namespace {

using korvane::test::eventually;
using korvane::test::processes_with_argument;
using namespace std::chrono_literals;

// A sleep time no other process has, to find a test's processes wherever they went.
std::string marker(int n) {
  return "8888" + std::to_string(n) + "." + std::to_string(::getpid() % 1000 + 1);
}

std::string with_marker(std::string cmd, const std::string& mark) {
  for (auto at = cmd.find('M'); at != std::string::npos; at = cmd.find('M', at + mark.size())) {
    cmd.replace(at, 1, mark);
  }
  return cmd;
}

// A command that prints how many live processes have `mark` among their arguments (zombies have
// none); its own arguments hold the mark only in a form that does not match.
std::string count_command(const std::string& mark) {
  return "cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\\0' '\\n' | grep -c -x '[" +
         mark.substr(0, 1) + "]" + mark.substr(1) + "'";
}

// Waits until the process whose pid a command wrote to `file` has exited (a zombie has): on the
// pid it was given, with no limit of its own.
std::string wait_until_gone(const std::string& file) {
  return "(until [ -s " + file + " ]; do sleep 0.05; done; p=$(cat " + file +
         "); while [ -e /proc/$p ] && [ \"$(sed 's/.*) //' /proc/$p/stat | cut -c1)\" != Z ]; do "
         "sleep 0.05; done)";
}

// A loopback port nobody listens on now, or 0.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether `port` on loopback can be listened on again.
bool loopback_port_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// Whether `pid` is korvane-swe and has `sig` blocked, as it does once its watcher takes it.
bool program_blocks(pid_t pid, int sig) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(comm, name) || name != "korvane-swe") return false;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:")) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
  }
  return false;
}

// Commands that leave processes running in a group or session of their own; `M` stands for the
// marker, and `alive` is how many processes carry it.
struct Escape {
  const char* name;
  const char* cmd;
  int alive;
};
const Escape kEscapes[] = {
    {"setsid", "setsid sleep M > /dev/null 2>&1 &", 1},
    {"GNU timeout in the background", "timeout 600 sleep M > /dev/null 2>&1 &", 2},
    {"job control", "(set -m; sleep M > /dev/null 2>&1 &)", 1},
    {"setsid -f", "setsid -f sh -c 'sleep M' > /dev/null 2>&1", 1},
    {"double-fork daemon", "(setsid sh -c 'sleep M > /dev/null 2>&1 &' > /dev/null 2>&1 &)", 1},
};

// Runs korvane-swe as korvane_swe_command would, but as the leader of a session whose
// controlling terminal is a new pseudo-terminal, as a user's shell runs it; standard output and
// error to files. None when no pseudo-terminal can be had.
std::optional<CliResult> run_korvane_swe_on_a_terminal(const std::string& stdin_text,
                                                       std::map<std::string, std::string> env,
                                                       const fs::path& scratch) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return std::nullopt;
  const std::string terminal = ::ptsname(master);
  const process::Command command = korvane_swe_command(stdin_text, std::move(env), scratch);
  std::vector<std::string> words = {command.program};
  words.insert(words.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string out = (scratch / "terminal.out").string();
  const std::string err = (scratch / "terminal.err").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int tty = ::open(terminal.c_str(), O_RDWR);  // becomes the controlling terminal
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (tty < 0 || o < 0 || e < 0 || ::dup2(tty, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
        ::chdir(scratch.c_str()) != 0) {
      ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(master);
  if (pid < 0) return std::nullopt;
  return CliResult{WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt,
                   read_file(out), read_file(err)};
}

enum class End { kAnswer, kError, kSignal };

class SweCliProcesses : public SweCli {
 protected:
  // Runs korvane-swe to its end; with kSignal, SIGTERM once the last request is in. The
  // environment is env() unless given; `shell_setup` as korvane_swe_command takes it.
  std::optional<process::ExitStatus> run_until_end(
      const MockProviderServer& server, std::size_t requests, End end,
      std::chrono::seconds limit = std::chrono::seconds(120),
      std::optional<std::map<std::string, std::string>> environment = std::nullopt,
      const std::string& shell_setup = "") {
    auto child = process::Child::spawn(
        korvane_swe_command(task("p-1", "Start."), environment.value_or(env()), dir_.path(),
                            shell_setup),
        process::StdioSetup{process::Stdio::kNull, process::Stdio::kPipe, process::Stdio::kNull});
    EXPECT_TRUE(child.has_value()) << child.error().to_string();
    if (!child) return std::nullopt;
    if (end == End::kSignal) {
      EXPECT_TRUE(eventually([&] { return server.request_count() == requests; }, limit));
      ::kill(child->pid(), SIGTERM);
    }
    auto status = child->wait_exit(std::chrono::steady_clock::now() + limit);
    child->reap();
    return status;
  }

  // The stdout of every command, in order, as the last request carried them.
  static std::vector<std::string> command_outputs(const MockProviderServer& server) {
    std::vector<std::string> outputs;
    const auto requests = server.requests();
    if (requests.empty()) return outputs;
    for (const auto& result : tool_results(Json::parse(requests.back().body))) {
      outputs.push_back(result.value("stdout", ""));
    }
    return outputs;
  }
};

// Processes that moved to a group or session of their own keep running through the next turn,
// and none outlives the run, whether it ends with its answer, an error or SIGTERM.
TEST_F(SweCliProcesses, NoProcessThatLeftItsGroupOutlivesTheRun) {
  int n = 0;
  for (const End end : {End::kAnswer, End::kError, End::kSignal}) {
    SCOPED_TRACE(end == End::kAnswer ? "answer" : end == End::kError ? "error" : "SIGTERM");
    std::vector<std::string> marks;
    std::vector<MockResponse> script;
    for (const auto& escape : kEscapes) {
      marks.push_back(marker(++n));
      script.push_back(tool_turn("call_" + std::to_string(n), "exec_command",
                                 {{"cmd", with_marker(escape.cmd, marks.back())}}));
    }
    for (const auto& mark : marks) {
      script.push_back(tool_turn("count_" + mark, "exec_command", {{"cmd", count_command(mark)}}));
    }
    const std::size_t requests = script.size() + 1;
    if (end == End::kAnswer) {
      script.push_back(text_turn({"Done."}));
    } else if (end == End::kError) {
      script.push_back(MockResponse::text(400, "bad request body"));
    } else {
      MockResponse last = MockResponse::event_stream({sse_data(chunk(Json{{"content", "Hal"}}))});
      last.hang = true;
      script.push_back(std::move(last));
    }
    MockProviderServer server(std::move(script));
    provider_for(server);

    const auto status = run_until_end(server, requests, end);
    ASSERT_TRUE(status.has_value()) << "korvane-swe did not end";
    if (end == End::kSignal) {
      EXPECT_EQ(status->signal, SIGTERM);
    } else {
      EXPECT_EQ(status->code, end == End::kAnswer ? 0 : 1);
    }
    ASSERT_EQ(server.request_count(), requests);

    const auto outputs = command_outputs(server);
    ASSERT_EQ(outputs.size(), 2 * marks.size());
    for (std::size_t i = 0; i < marks.size(); ++i) {
      SCOPED_TRACE(kEscapes[i].name);
      EXPECT_EQ(outputs[marks.size() + i], std::to_string(kEscapes[i].alive) + "\n")
          << "not running on the next turn";
      EXPECT_EQ(processes_with_argument(marks[i]), std::vector<pid_t>{}) << "outlived the run";
      for (pid_t pid : processes_with_argument(marks[i])) ::kill(pid, SIGKILL);
    }
    fs::remove(db_);
  }
}

// The parent of `pid` as /proc tells it, or 0.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  char state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The program killed (SIGKILL, or a crash) while a command runs, a detached daemon lives and a
// finished command's job runs on: the reapers and the keeper see it gone and end all three, as
// the run's end would, and then themselves; no process of the run, and none holding the
// program's memory, is left.
TEST_F(SweCliProcesses, NothingOutlivesTheProgramKilled) {
  // Each command writes its pid once it runs; the detached one and the foreground one ignore
  // SIGTERM, and a finished command left a background job behind.
  const std::string ignores_term =
      "trap '' TERM; echo $$ > PID.tmp && mv PID.tmp PID && while :; do sleep 0.2; done";
  auto writes = [&](const std::string& file) {
    std::string cmd = ignores_term;
    for (auto at = cmd.find("PID"); at != std::string::npos; at = cmd.find("PID", at)) {
      cmd.replace(at, 3, file);
    }
    return cmd;
  };
  const std::vector<std::string> pid_files = {"daemon.pid", "job.pid", "command.pid"};
  for (const int sig : {SIGKILL, SIGSEGV}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    for (const auto& file : pid_files) fs::remove(repo_ / file);
    MockProviderServer server({
        tool_turn("call_daemon", "exec_command",
                  {{"cmd", writes("daemon.pid")}, {"detach_mode", true}}),
        tool_turn(
            "call_job", "exec_command",
            {{"cmd",
              "nohup sh -c 'echo $$ > job.pid.tmp && mv job.pid.tmp job.pid && "
              "exec sleep 3303' > job.log 2>&1 & until [ -s job.pid ]; do sleep 0.05; done"}}),
        tool_turn("call_command", "exec_command", {{"cmd", writes("command.pid")}, {"ttl", 900}}),
        text_turn({"never"}),
    });
    provider_for(server);
    auto child = process::Child::spawn(
        korvane_swe_command(task("k-1", "Start."), env(), dir_.path()),
        process::StdioSetup{process::Stdio::kNull, process::Stdio::kPipe, process::Stdio::kNull});
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    // The detached one writes its pid when its shell gets to it, which may be after the others.
    ASSERT_TRUE(eventually(
        [&] {
          return std::all_of(pid_files.begin(), pid_files.end(),
                             [&](const std::string& file) { return fs::exists(repo_ / file); });
        },
        120s))
        << "the commands never started";
    std::vector<pid_t> run;
    for (const auto& file : pid_files) run.push_back(std::stoi(read_file(repo_ / file)));
    // The commands still running are below their reapers, the job of the finished one below
    // the keeper, the reapers' parent; the keeper is below the program.
    const auto name_of = [](pid_t pid) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      return name;
    };
    const pid_t keeper = parent_of(run[1]);
    ASSERT_GT(keeper, 1);
    EXPECT_EQ(name_of(keeper), "korvane-keeper");
    EXPECT_EQ(parent_of(keeper), child->pid());
    for (const pid_t command : {run[0], run[2]}) {
      const pid_t reaper = parent_of(command);
      ASSERT_GT(reaper, 1);
      EXPECT_EQ(name_of(reaper), "korvane-reaper") << command;
      EXPECT_EQ(parent_of(reaper), keeper);
      run.push_back(reaper);
    }
    run.push_back(keeper);
    ::kill(child->pid(), sig);
    child->reap();
    // Waited for on the pids themselves: the reapers end them after the grace of a run's end.
    for (const pid_t pid : run) {
      EXPECT_TRUE(eventually([&] { return !korvane::test::process_alive(pid); }, 60s))
          << pid << " outlived the program";
    }
    for (const pid_t pid : run) {
      if (korvane::test::process_alive(pid)) ::kill(pid, SIGKILL);
    }
    fs::remove(db_);
  }
}

// A command whose time limit runs out ends with everything it started, wherever its group or
// session is, with every job that keeps its output open, and with every daemon that left it
// before the limit (orphaned, in a session of its own, its output elsewhere), before the next
// turn; the run goes on without waiting for them. A command whose shell ended in time is not
// timed out by what it left holding its output: that runs on until the run ends. Two commands at
// once (sub-agents) each end only their own: the one beside a time limit keeps its daemon. Bash,
// whose job control gives `set -m` jobs groups of their own. A command whose last program bash runs
// in its own place
// (`script`, a program that waits for all its children) ends by itself with its output, its
// daemons running on, and that program's orphans are reaped at once.
TEST_F(SweCliProcesses, ATimeLimitEndsAllTheCommandStarted) {
  struct Case {
    const char* name;
    const char* cmd;  // SERVER stands for the mock provider's path
    int ttl = 2;
    // Ended by itself instead, with this output and this many of its processes running on.
    std::optional<std::string> out = std::nullopt;
    int alive = 0;
  };
  // Each of 50 children leaves a grandchild that exits at once; once all are gone, the count of
  // python's own zombie children.
  const char* const kOrphaner =
      "python3 -c 'import os\nr, w = os.pipe()\nfor _ in range(50):\n  if os.fork() == 0:\n"
      "    os.close(r)\n    if os.fork() == 0: os._exit(0)\n    os._exit(0)\n  os.wait()\n"
      "os.close(w)\nos.read(r, 1)\nkids = open(\"/proc/self/task/%d/children\" % os.getpid())"
      ".read().split()\nprint(sum(open(\"/proc/%s/stat\" % k).read().rsplit(\")\", 1)[1]"
      ".split()[0] == \"Z\" for k in kids))'";
  // Orphaned before the limit, in a session of its own, its output elsewhere; its pid in .M.pid.
  const char* const kDaemon =
      "(setsid sh -c 'echo $$ > .M.pid; exec sleep M' > /dev/null 2>&1 &); sleep 600";
  const Case cases[] = {
      {"GNU timeout behind the shell", "cd . && timeout 600 sleep M"},
      {"a session of its own", "setsid -w sleep M"},
      // A shell that ends in time ends the command, whatever it left holding the output: that
      // runs on until the run ends.
      {"GNU timeout in the background", "timeout 600 sleep M &", 2, "", 2},
      {"a session of its own in the background", "setsid sleep M &", 2, "", 1},
      {"job control", "(set -m; sleep M &)", 2, "", 1},
      {"a server in a session of its own", "echo '[]' > M && setsid SERVER M > /dev/null &", 2, "",
       1},
      {"an orphan in a session of its own", kDaemon},
      // A shell still running at its limit ends with what holds its output.
      {"a job holding the output while the shell runs", "setsid sleep M & sleep 600"},
      {"setsid -f", "setsid -f sleep M > /dev/null 2>&1; sleep 600"},
      // nohup: script's end hangs up its terminal, maybe before setsid has left it.
      {"script after setsid -f", "script -qc 'nohup setsid -f sleep M > /dev/null 2>&1' /dev/null",
       30, "", 1},
      {"script after an orphan",
       "(setsid sleep M > /dev/null 2>&1 &); script -qc 'echo hi' /dev/null", 30, "hi\r\n", 1},
      {"a program that waits for all its children",
       "setsid -f sleep M > /dev/null 2>&1; perl -e '1 while wait() != -1; print \"waited\\n\"'",
       30, "waited\n", 1},
      {"50 short-lived orphans of the last program", kOrphaner, 60, "0\n"},
  };
  std::vector<std::string> marks;
  std::vector<MockResponse> script;
  int n = 10;
  for (const Case& c : cases) {
    marks.push_back(marker(++n));
    std::string cmd = with_marker(c.cmd, marks.back());
    if (const auto at = cmd.find("SERVER"); at != std::string::npos) {
      cmd.replace(at, 6, std::string(KORVANE_BIN_DIR) + "/mock-provider");
    }
    script.push_back(
        tool_turn("call_" + std::to_string(n), "exec_command", {{"cmd", cmd}, {"ttl", c.ttl}}));
    script.push_back(tool_turn("count_" + std::to_string(n), "exec_command",
                               {{"cmd", count_command(marks.back())}}));
  }
  // Two sub-agents at once, each given one of these in either order: the first times out; the
  // second waits for the first's daemon to come (its pid file) and go (that pid), and ends well
  // before its own limit, which only a daemon that outlived the other's limit would reach.
  const std::string timed_out = marker(++n), kept = marker(++n);
  const std::string limited = with_marker(kDaemon, timed_out);
  const std::string beside = with_marker("(setsid sleep M > /dev/null 2>&1 &); ", kept) +
                             wait_until_gone("." + timed_out + ".pid") + " && echo met";
  const Json explore = {{"subagent_type", "explore"}, {"task", "Probe."}};
  script.push_back(
      tool_turn("dispatch", "agent", {{"dispatches", Json::array({explore, explore})}}));
  script.push_back(tool_turn("sub_1", "exec_command", {{"cmd", limited}, {"ttl", 2}}));
  script.push_back(tool_turn("sub_2", "exec_command", {{"cmd", beside}, {"ttl", 600}}));
  script.push_back(text_turn({"Probed."}));
  script.push_back(text_turn({"Probed."}));
  for (const auto& mark : {timed_out, kept}) {
    script.push_back(tool_turn("beside_" + mark, "exec_command", {{"cmd", count_command(mark)}}));
  }
  for (const auto& mark : marks) {
    script.push_back(tool_turn("again_" + mark, "exec_command", {{"cmd", count_command(mark)}}));
  }
  script.push_back(text_turn({"Done."}));
  const std::size_t requests = script.size();
  MockProviderServer server(std::move(script));
  provider_for(server);
  auto environment = env();
  environment["SHELL"] = "/bin/bash";
  const auto status = run_until_end(server, requests, End::kAnswer, 300s, environment);
  ASSERT_TRUE(status.has_value()) << "korvane-swe did not end";
  EXPECT_EQ(status->code, 0);
  ASSERT_EQ(server.request_count(), requests);

  // The main run's results: each case and its count, the dispatch, the two counts beside it,
  // then each case's count again.
  const auto results = tool_results(Json::parse(server.requests().back().body));
  ASSERT_EQ(results.size(), 3 * marks.size() + 3);
  for (std::size_t i = 0; i < marks.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(results[2 * i]["timed_out"], !cases[i].out) << results[2 * i].dump();
    if (cases[i].out) {
      EXPECT_EQ(results[2 * i].value("stdout", ""), *cases[i].out) << results[2 * i].dump();
    }
    EXPECT_EQ(results[2 * i + 1].value("stdout", ""), std::to_string(cases[i].alive) + "\n")
        << "on the next turn";
    EXPECT_EQ(results[2 * marks.size() + 3 + i].value("stdout", ""),
              std::to_string(cases[i].alive) + "\n")
        << "turns later";
    EXPECT_EQ(processes_with_argument(marks[i]), std::vector<pid_t>{}) << "outlived the run";
    for (pid_t pid : processes_with_argument(marks[i])) ::kill(pid, SIGKILL);
  }

  // The sub-agents' commands, from the requests that carried their results.
  std::map<std::string, Json> beside_results;
  for (const auto& request : server.requests()) {
    for (auto& result : tool_results(Json::parse(request.body))) {
      const std::string cmd = result.value("cmd", "");
      if (cmd == limited || cmd == beside) beside_results[cmd] = std::move(result);
    }
  }
  EXPECT_EQ(beside_results[limited]["timed_out"], true) << beside_results[limited].dump();
  EXPECT_EQ(beside_results[beside]["timed_out"], false) << beside_results[beside].dump();
  EXPECT_EQ(beside_results[beside].value("stdout", ""), "met\n")
      << "the other command's daemon did not come and go while this one ran";
  EXPECT_EQ(results[2 * marks.size() + 1].value("stdout", ""), "0\n")
      << "the timed-out command's daemon ran on";
  EXPECT_EQ(results[2 * marks.size() + 2].value("stdout", ""), "1\n")
      << "the command beside it lost its daemon";
  for (const auto& mark : {timed_out, kept}) {
    EXPECT_EQ(processes_with_argument(mark), std::vector<pid_t>{}) << "outlived the run";
    for (pid_t pid : processes_with_argument(mark)) ::kill(pid, SIGKILL);
  }
}

// However many processes there are, each is ended by the run's end, though the program may hold
// only some at a time: 150 sessions of their own under a limit of 64 open files. Commands get the
// limit the program was started with, whichever limit it raised for itself.
TEST_F(SweCliProcesses, TheEndReachesMoreProcessesThanItHasDescriptors) {
  struct Case {
    const char* name;
    const char* setup;
  };
  int n = 20;
  for (const Case& c :
       {Case{"soft and hard limit", "ulimit -n 64 && "}, Case{"soft limit", "ulimit -Sn 64 && "}}) {
    SCOPED_TRACE(c.name);
    const std::string mark = marker(++n);
    MockProviderServer server({
        tool_turn("call_start", "exec_command",
                  {{"cmd", with_marker("for i in $(seq 150); do setsid sleep M > /dev/null 2>&1 & "
                                       "echo $! >> .M.pids; done; ulimit -Sn",
                                       mark)}}),
        // Each of the pids it was given has become the sleep, then the count.
        tool_turn("call_count", "exec_command",
                  {{"cmd", with_marker("for p in $(cat .M.pids); do until [ \"$(tr '\\0' ' ' < "
                                       "/proc/$p/cmdline)\" = 'sleep M ' ]; do sleep 0.01; done; "
                                       "done; ",
                                       mark) +
                               count_command(mark)},
                   {"ttl", 600}}),
        text_turn({"Done."}),
    });
    provider_for(server);
    const auto status = run_until_end(server, 3, End::kAnswer, 120s, env(), c.setup);
    ASSERT_TRUE(status.has_value()) << "korvane-swe did not end";
    EXPECT_EQ(status->code, 0);
    ASSERT_EQ(server.request_count(), 3u);

    const auto results = tool_results(Json::parse(server.requests().back().body));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].value("stdout", ""), "64\n") << "the command's own limit";
    EXPECT_EQ(results[1].value("stdout", ""), "150\n") << "not all running on the next turn";
    EXPECT_EQ(processes_with_argument(mark).size(), 0u) << "outlived the run";
    for (pid_t pid : processes_with_argument(mark)) ::kill(pid, SIGKILL);
    fs::remove(db_);
  }
}

// The program stopped (SIGSTOP, or the SIGTSTP of Ctrl-Z) while a command runs longer than its
// limit: the time it spent stopped is not the command's, and the command, blocked meanwhile on
// output nobody read, finishes with all of it.
TEST_F(SweCliProcesses, AStoppedProgramsCommandKeepsItsResult) {
  for (const int sig : {SIGSTOP, SIGTSTP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    fs::remove(repo_ / "started.txt");
    MockProviderServer server({
        tool_turn("call_long", "exec_command",
                  {{"cmd",
                    "echo up > started.txt; sleep 1; seq 1 300000 | tail -c 100000; "
                    "echo finished >&2"},
                   {"ttl", 4}}),
        text_turn({"Done."}),
    });
    provider_for(server);
    auto child = process::Child::spawn(
        korvane_swe_command(task("s-1", "Start."), env(), dir_.path()),
        process::StdioSetup{process::Stdio::kNull, process::Stdio::kPipe, process::Stdio::kNull});
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    ASSERT_TRUE(eventually([&] { return fs::exists(repo_ / "started.txt"); }, 120s));
    ::kill(child->pid(), sig);
    // Stopped longer than the command's limit, as a user who left it would.
    std::this_thread::sleep_for(6s);
    ::kill(child->pid(), SIGCONT);
    const auto status = child->wait_exit(std::chrono::steady_clock::now() + 120s);
    child->reap();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    ASSERT_EQ(server.request_count(), 2u);
    const auto results = tool_results(Json::parse(server.requests().back().body));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].value("timed_out", false)) << results[0].dump();
    EXPECT_EQ(results[0].value("stderr", ""), "finished\n") << results[0].dump();
    fs::remove(db_);
  }
}

// Started with SIGHUP ignored (`nohup`, or a closed terminal's session under it), or SIGINT (a
// background job of a shell without job control), the program keeps them ignored: the signal
// mid-command changes nothing, and the run prints its result.
TEST_F(SweCliProcesses, ASignalIgnoredAtTheStartStaysIgnored) {
  for (const int sig : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    fs::remove(repo_ / "started.txt");
    MockProviderServer server({
        tool_turn("call_wait", "exec_command",
                  {{"cmd", "echo up > started.txt; sleep 1.5; echo done"}}),
        text_turn({"Done."}),
    });
    provider_for(server);
    auto child = process::Child::spawn(
        korvane_swe_command(task("h-1", "Start."), env(), dir_.path(),
                            std::string("trap '' ") + sigabbrev_np(sig) + "; "),
        process::StdioSetup{process::Stdio::kNull, process::Stdio::kPipe, process::Stdio::kNull});
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    ASSERT_TRUE(eventually([&] { return fs::exists(repo_ / "started.txt"); }, 120s));
    ::kill(child->pid(), sig);
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = child->read_stdout(buffer).value_or(0)) > 0;) out.append(buffer, n);
    const auto status = child->wait_exit(std::chrono::steady_clock::now() + 120s);
    child->reap();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    EXPECT_NE(out.find("\"final_text\":\"Done.\""), std::string::npos) << out;
    fs::remove(db_);
  }
}

// Run from a terminal, a command that asks the terminal (a password prompt) fails at once, as in
// a run without one, rather than waiting stopped until its limit; nothing tells a command it has a
// terminal, so git, asked to commit without a message, names -m at once instead of starting an
// editor for a terminal that is not there.
TEST_F(SweCliProcesses, ACommandNeverWaitsOnTheTerminal) {
  MockProviderServer server({
      tool_turn("call_tty", "exec_command",
                {{"cmd", "read answer < /dev/tty; echo \"read=$?\""}, {"ttl", 60}}),
      tool_turn("call_commit", "exec_command",
                {{"cmd",
                  "git -c user.name=t -c user.email=t@t commit --allow-empty; "
                  "echo \"commit=$? TERM=$TERM\""},
                 {"ttl", 60}}),
      text_turn({"Done."}),
  });
  provider_for(server);
  // The program in a session whose controlling terminal is a pseudo-terminal of ours, told so.
  auto environment = env();
  environment["TERM"] = "xterm-256color";
  const auto started = std::chrono::steady_clock::now();
  auto r = run_korvane_swe_on_a_terminal(task("t-1", "Start."), environment, dir_.path());
  ASSERT_TRUE(r.has_value()) << "no pseudo-terminal here";
  EXPECT_EQ(r->exit_code, 0) << r->err;
  ASSERT_EQ(server.request_count(), 3u);
  const auto results = tool_results(Json::parse(server.requests().back().body));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].value("timed_out", false)) << results[0].dump();
  EXPECT_NE(results[0].value("stdout", ""), "read=0\n") << results[0].dump();
  EXPECT_FALSE(results[1].value("timed_out", false)) << results[1].dump();
  EXPECT_EQ(results[1].value("stdout", ""), "commit=1 TERM=dumb\n") << results[1].dump();
  EXPECT_NE(results[1].value("stderr", "").find("-m"), std::string::npos) << results[1].dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);
}

// A finished command's result comes back at once, whatever it left running with its output
// (unredirected background jobs, a server as agents start one): the exit status and both lines,
// not a time-out. What it left runs on through later turns, never blocked by its output (a
// server that logs every request serves past 64 KiB of log), costs no process of its own and no
// descriptor of the program's, and is gone with the run, its port free.
TEST_F(SweCliProcesses, AFinishedCommandsJobsRunOnAtNoCostPerJob) {
  const std::string mark = marker(40), quiet = marker(41);
  const int port = free_loopback_port();
  ASSERT_GT(port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // The program's descriptors and the reapers and keepers below it, seen from a command: the
  // shell's parent is its reaper, whose parent is the keeper, whose parent is the program.
  const std::string census =
      "k=$(cut -d' ' -f4 /proc/$PPID/stat); p=$(cut -d' ' -f4 /proc/$k/stat); "
      "echo fds=$(ls /proc/$p/fd | wc -l) reapers=$(grep -l korvane-reaper /proc/[0-9]*/comm "
      "2>/dev/null | while read f; do d=${f%/comm}; [ \"$(cut -d' ' -f4 $d/stat)\" = $k ] && echo; "
      "done | wc -l) keepers=$(grep -l korvane-keeper /proc/[0-9]*/comm 2>/dev/null | while read "
      "f; do d=${f%/comm}; [ \"$(cut -d' ' -f4 $d/stat)\" = $p ] && echo; done | wc -l)";
  // 1,500 requests, each a line of the server's log on the output it holds.
  const std::string client =
      "python3 -c 'import http.client, time\nok = 0\nfor i in range(1500):\n  for _ in "
      "range(300):\n"
      "    try:\n      c = http.client.HTTPConnection(\"" +
      address +
      "\", timeout=10); c.request(\"GET\", \"/\"); ok += c.getresponse().status == 200; "
      "c.close(); break\n    except OSError:\n      time.sleep(0.1)\nprint(ok)'";
  std::vector<MockResponse> script = {
      tool_turn(
          "call_job", "exec_command",
          {{"cmd", with_marker("echo before; sleep M & echo after; exit 3", mark)}, {"ttl", 30}}),
      tool_turn(
          "call_server", "exec_command",
          {{"cmd", "python3 -m http.server " + std::to_string(port) + " --bind 127.0.0.1 &"}}),
      tool_turn("call_client", "exec_command", {{"cmd", client}, {"ttl", 300}}),
      tool_turn("call_before", "exec_command", {{"cmd", census}}),
  };
  for (int k = 0; k < 20; ++k) {
    script.push_back(tool_turn("call_quiet_" + std::to_string(k), "exec_command",
                               {{"cmd", with_marker("sleep M > /dev/null 2>&1 &", quiet)}}));
  }
  script.push_back(tool_turn("call_after", "exec_command", {{"cmd", census}}));
  script.push_back(tool_turn("call_count", "exec_command",
                             {{"cmd", count_command(mark) + "; " + count_command(quiet)}}));
  script.push_back(text_turn({"Done."}));
  const std::size_t requests = script.size();
  MockProviderServer server(std::move(script));
  provider_for(server);
  const auto status = run_until_end(server, requests, End::kAnswer, 600s);
  ASSERT_TRUE(status.has_value()) << "korvane-swe did not end";
  EXPECT_EQ(status->code, 0);
  ASSERT_EQ(server.request_count(), requests);

  const auto results = tool_results(Json::parse(server.requests().back().body));
  ASSERT_EQ(results.size(), requests - 1);
  EXPECT_EQ(results[0]["timed_out"], false) << results[0].dump();
  EXPECT_EQ(results[0]["exit_code"], 3) << results[0].dump();
  EXPECT_EQ(results[0].value("stdout", ""), "before\nafter\n");
  EXPECT_EQ(results[1]["timed_out"], false) << results[1].dump();
  EXPECT_EQ(results[2].value("stdout", ""), "1500\n") << results[2].dump();
  // Twenty jobs later: no descriptor of the program's and no reaper more; one keeper.
  const auto census_of = [](const Json& result) {
    std::map<std::string, int> seen;
    std::istringstream words(result.value("stdout", ""));
    for (std::string word; words >> word;) {
      const auto eq = word.find('=');
      if (eq != std::string::npos) seen[word.substr(0, eq)] = std::stoi(word.substr(eq + 1));
    }
    return seen;
  };
  auto before = census_of(results[3]), after = census_of(results[24]);
  EXPECT_LE(after["fds"], before["fds"] + 1) << results[3].dump() << results[24].dump();
  EXPECT_EQ(after["reapers"], 1) << results[24].dump();
  EXPECT_EQ(after["keepers"], 1) << results[24].dump();
  EXPECT_EQ(results[25].value("stdout", ""), "1\n20\n") << results[25].dump();
  // Nothing of it outlives the run.
  for (const auto& m : {mark, quiet, std::to_string(port)}) {
    EXPECT_EQ(processes_with_argument(m), std::vector<pid_t>{}) << m << " outlived the run";
    for (pid_t pid : processes_with_argument(m)) ::kill(pid, SIGKILL);
  }
  EXPECT_TRUE(loopback_port_free(port));
}

// Under a hard limit of 64 open files, 71 commands that each leave a job behind all run: what
// they leave holds no descriptor of the program's.
TEST_F(SweCliProcesses, JobsLeftBehindHoldNoDescriptorOfTheProgram) {
  constexpr int kJobs = 71;
  const std::string mark = marker(42);
  std::vector<MockResponse> script;
  for (int k = 0; k < kJobs; ++k) {
    script.push_back(tool_turn("call_" + std::to_string(k), "exec_command",
                               {{"cmd", with_marker("sleep M > /dev/null 2>&1 &", mark)}}));
  }
  script.push_back(tool_turn("call_count", "exec_command", {{"cmd", count_command(mark)}}));
  script.push_back(text_turn({"Done."}));
  const std::size_t requests = script.size();
  MockProviderServer server(std::move(script));
  provider_for(server);
  const auto status =
      run_until_end(server, requests, End::kAnswer, 600s, env(), "ulimit -n 64 && ");
  ASSERT_TRUE(status.has_value()) << "korvane-swe did not end";
  EXPECT_EQ(status->code, 0);
  ASSERT_EQ(server.request_count(), requests);
  const auto outputs = command_outputs(server);
  ASSERT_EQ(outputs.size(), static_cast<std::size_t>(kJobs + 1));
  EXPECT_EQ(outputs.back(), std::to_string(kJobs) + "\n");
  EXPECT_EQ(processes_with_argument(mark), std::vector<pid_t>{}) << "outlived the run";
  for (pid_t pid : processes_with_argument(mark)) ::kill(pid, SIGKILL);
}

// SIGTERM or SIGINT while the program still waits for its task ends it at once, by the same
// signal, though standard input stays open.
TEST_F(SweCliProcesses, ASignalWhileTheTaskIsReadEndsTheProgramAtOnce) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    auto child = process::Child::spawn(
        korvane_swe_command(std::nullopt, env(), dir_.path()),
        process::StdioSetup{process::Stdio::kPipe, process::Stdio::kNull, process::Stdio::kNull});
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    ASSERT_TRUE(eventually([&] { return program_blocks(child->pid(), sig); }))
        << "the program never took over the signal";
    ::kill(child->pid(), sig);
    // Well before the 10 s the program allows a run to wind down.
    const auto status = child->wait_exit(std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(status.has_value()) << "still running 5 s after the signal";
    if (!status) continue;
    EXPECT_EQ(status->signal, sig);
    EXPECT_FALSE(status->code.has_value());
  }
}

// A long run whose every command leaves a short background job to exit after its shell: each job
// falls to the keeper and is reaped, so the keeper's children do not pile up as zombies.
TEST_F(SweCliProcesses, OrphansOfALongRunAreReaped) {
  constexpr int kTurns = 200;
  std::vector<MockResponse> script;
  // Orphans that exit while their command still runs are reaped then by the command's reaper:
  // its zombies, counted from inside the command, are soon none.
  script.push_back(tool_turn(
      "call_zombies", "exec_command",
      {{"cmd",
        "for i in $(seq 300); do (true &); done; n=0; while :; do z=$(cat $(for p in $(cat "
        "/proc/$PPID/task/*/children); do echo /proc/$p/stat; done) 2>/dev/null | sed 's/.*) //' "
        "| grep -c '^Z'); [ \"$z\" -eq 0 ] || [ $n -ge 150 ] && break; n=$((n+1)); sleep 0.1; "
        "done; echo $z"},
       {"ttl", 120}}));
  for (int i = 0; i < kTurns; ++i) {
    // The count first: the shell ends right after starting the job, which then exits at once
    // and falls to the keeper, the parent of the command's reaper.
    script.push_back(tool_turn(
        "call_" + std::to_string(i), "exec_command",
        {{"cmd", "cat /proc/$(cut -d' ' -f4 /proc/$PPID/stat)/task/*/children | wc -w; true &"}}));
  }
  script.push_back(text_turn({"Done."}));
  MockProviderServer server(std::move(script));
  provider_for(server);
  const auto status = run_until_end(server, kTurns + 2, End::kAnswer, std::chrono::seconds(600));
  ASSERT_TRUE(status.has_value()) << "korvane-swe did not end";
  EXPECT_EQ(status->code, 0);

  auto outputs = command_outputs(server);
  ASSERT_EQ(outputs.size(), static_cast<std::size_t>(kTurns + 1));
  EXPECT_EQ(outputs.front(), "0\n") << "zombies left while the command ran";
  outputs.erase(outputs.begin());
  std::vector<int> counts;
  for (const auto& out : outputs) counts.push_back(std::stoi(out));
  const int most = *std::max_element(counts.begin(), counts.end());
  const int least = *std::min_element(counts.begin(), counts.end());
  // Zombies that pile up grow with the turns; a few jobs not reaped yet on a loaded machine, or a
  // language server started meanwhile, come and go. So the typical count of the last turns is
  // held to that of the first ones, and no turn may see many more.
  const auto typical = [&](std::size_t from) {
    std::vector<int> window(counts.begin() + from, counts.begin() + from + 50);
    std::nth_element(window.begin(), window.begin() + 25, window.end());
    return window[25];
  };
  std::string seen;
  for (const int count : counts) seen += std::to_string(count) + " ";
  EXPECT_LE(typical(counts.size() - 50), typical(0) + 1) << "children per turn: " << seen;
  EXPECT_LE(most - least, 8) << "children per turn: " << seen;
  RecordProperty("children_first", counts.front());
  RecordProperty("children_last", counts.back());
  RecordProperty("children_most", most);
}

}  // namespace
}  // namespace korvane::benchmark::testing
